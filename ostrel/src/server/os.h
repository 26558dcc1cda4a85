#pragma once

// The server's few operating-system facilities: a wake-up descriptor, waiting on several
// descriptors at once, a readiness poller over many, the termination signals as a descriptor, and
// the process's descriptor limit.

#include <chrono>
#include <cstdint>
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

// The signals that stop the host as Ctrl-C does: SIGINT, SIGTERM and SIGHUP (the terminal went).
// Blocks them in the calling thread (and every thread started after it).
void block_stop_signal_mask();
// block_stop_signal_mask, then a descriptor that becomes readable when one of them arrives.
Result<int, OsError> block_stop_signals();
// Consumes one pending signal from a descriptor of block_stop_signals.
void read_signal(int fd);

// Raises the soft limit of open descriptors to the hard limit; a failure leaves it as it was.
void raise_descriptor_limit();

// Readiness of many descriptors at once (level-triggered): each watched descriptor carries a
// number of the caller's choosing, which comes back with its readiness.
class Poller {
 public:
  struct Ready {
    std::uint64_t key = 0;
    bool readable = false;  // also set on a hang-up or an error, which a read then reports
    bool writable = false;
  };

  static Result<Poller, OsError> create();
  Poller(Poller&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Poller& operator=(Poller&&) = delete;
  Poller(const Poller&) = delete;
  ~Poller();

  // Starts, changes or stops watching `fd`. Neither flag set stops watching it.
  Result<void, OsError> watch(int fd, std::uint64_t key, bool read, bool write);
  void forget(int fd);
  // Waits at most `timeout` (negative: no limit) and fills `out` with what is ready.
  Result<void, OsError> wait(std::vector<Ready>& out, std::chrono::milliseconds timeout);

 private:
  explicit Poller(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ostrel::server::os
