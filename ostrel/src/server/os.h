#pragma once

// The server's few operating-system facilities: a wake-up descriptor, waiting on several
// descriptors at once, and the termination signals as a descriptor.

#include <chrono>
#include <vector>

#include "ledger_core/result.h"
#include "ostrel/error.h"

namespace ostrel::server::os {

using error::OsError;
using ledger_core::Result;

// A counter descriptor: wake() makes it readable until drain().
class WakeFd {
 public:
  static Result<WakeFd, OsError> create();
  WakeFd(WakeFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  WakeFd& operator=(WakeFd&&) = delete;
  WakeFd(const WakeFd&) = delete;
  ~WakeFd();
  void wake() const;
  void drain() const;
  int fd() const { return fd_; }

 private:
  explicit WakeFd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Blocks SIGINT and SIGTERM in the calling thread (and every thread started after it) and
// returns a descriptor that becomes readable when one arrives.
Result<int, OsError> block_stop_signals();
// Consumes one pending signal from a descriptor of block_stop_signals.
void read_signal(int fd);

// Waits until one of `fds` is readable (or hung up) or `timeout` passes (negative: no limit).
// Returns one flag per descriptor.
Result<std::vector<bool>, OsError> wait_readable(const std::vector<int>& fds,
                                                 std::chrono::milliseconds timeout);

}  // namespace ostrel::server::os
