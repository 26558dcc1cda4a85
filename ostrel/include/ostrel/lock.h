#pragma once

#include <filesystem>

#include "ledger_core/result.h"
#include "ostrel/error.h"

namespace ostrel::lock {

// The host's exclusive hold on "host.lock" of a state folder. Dropping it releases the lock and
// closes the file, which stays on disk.
class HostLock {
 public:
  // Creates the state folder (mode 0700) when missing, opens "host.lock" (mode 0600, links
  // refused) without truncating it, takes the lock without waiting and writes "<pid>\n" into it.
  // A lock held elsewhere (this process included) is LedgerLocked with the file's path; every
  // other failure is an I/O error.
  static ledger_core::Result<HostLock, error::HostError> acquire(
      const std::filesystem::path& state_dir);

  HostLock(HostLock&& other) noexcept;
  HostLock& operator=(HostLock&& other) noexcept;
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  ~HostLock();

 private:
  explicit HostLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
};

}  // namespace ostrel::lock
