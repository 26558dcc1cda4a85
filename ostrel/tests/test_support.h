/*
 * Gives tests a byte source backed by a string, so that reading code can be fed input in small
 * pieces.
 */
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/transport.h"
#include "tarnwick_testing/files.h"

namespace ostrel::testing {

using tarnwick::testing::EnvGuard;
using tarnwick::testing::TempDir;

// Bytes from memory, handed out in pieces of at most `chunk` bytes.
class StringSource : public transport::ByteSource {
 public:
  explicit StringSource(std::string data, std::size_t chunk = 4096)
      : data_(std::move(data)), chunk_(chunk) {}
  ledger_core::Result<std::size_t, error::OsError> read_some(char* buf, std::size_t len) override {
    // At the end of the data n is 0. Ten bytes with a chunk of 4 give reads of 4, 4, 2 and then 0.
    const std::size_t n = std::min({len, chunk_, data_.size() - pos_});
    data_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace ostrel::testing
