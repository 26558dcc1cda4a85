#pragma once

#include <filesystem>
#include <optional>

#include "ledger_core/result.h"
#include "ostrel/error.h"

namespace ostrel::lock {

// The host's exclusive hold on "host.lock" of a state folder, or on the ledger folder itself.
// Dropping it releases the lock and closes the file, which stays on disk.
class HostLock {
 public:
  // Creates the state folder (mode 0700) when missing, opens "host.lock" (a regular file, mode
  // 0600 even when it was made wider, links refused) without truncating it, takes the lock
  // without waiting and writes "<pid>\n" into it. A lock held elsewhere (this process included)
  // is LedgerLocked with the file's path; every other failure is an I/O error.
  static ledger_core::Result<HostLock, error::HostError> acquire(
      const std::filesystem::path& state_dir);
  // Locks the ledger folder itself, without waiting and without creating anything in it, so
  // one folder has one host whatever path names it (a link, a bind mount, /proc/self/cwd/...).
  // LedgerLocked with the folder's path when another host holds it; none when the folder cannot
  // be opened now (it does not exist yet) or its file system takes no such lock.
  static ledger_core::Result<std::optional<HostLock>, error::HostError> hold_folder(
      const std::filesystem::path& folder);

  HostLock(HostLock&& other) noexcept;
  HostLock& operator=(HostLock&& other) noexcept;
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  ~HostLock();

  // The descriptor of the locked file or folder.
  int native_handle() const { return fd_; }

 private:
  explicit HostLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
};

}  // namespace ostrel::lock
