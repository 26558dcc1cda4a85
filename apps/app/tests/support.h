/*
 * Gives the app tests shared file helpers and an opener that starts nothing: it logs the requests
 * and answers with success or a preset error.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick_testing/files.h"

namespace corvane_app_lib::testing {

using tarnwick::testing::EnvGuard;
using tarnwick::testing::read_file;
using tarnwick::testing::TempDir;

// Replaces the file's bytes, making its folders first.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  // The qualified name matters: a bare write_file would call this function again without end.
  tarnwick::testing::write_file(p, bytes);
}

}  // namespace corvane_app_lib::testing

#include "corvane_app_lib/platform/opener.h"

namespace corvane_app_lib::testing {

// Records what would have been opened; fails when told to.
class RecordingOpener final : public platform::Opener {
 public:
  ledger_core::Result<void, std::string> open_uri(std::string_view uri) override {
    uris.emplace_back(uri);
    // The request is logged before this check, so failed attempts are in the lists too.
    if (failure) return ledger_core::make_unexpected(*failure);
    return {};
  }
  ledger_core::Result<void, std::string> open_folder(const std::filesystem::path& folder) override {
    folders.push_back(folder);
    if (failure) return ledger_core::make_unexpected(*failure);
    return {};
  }
  std::vector<std::string> uris;
  std::vector<std::filesystem::path> folders;
  // Once set, it makes both methods fail with this text until it is reset.
  std::optional<std::string> failure;
};

}  // namespace corvane_app_lib::testing
