#include "ostrel/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ostrel/endpoint.h"
#include "ostrel/transport.h"

namespace ostrel::lock {

using error::HostError;
using error::OsError;
using ledger_core::make_unexpected;
using ledger_core::Result;

namespace {

// Takes the exclusive lock without waiting: true when taken, false when another holder has it.
Result<bool, OsError> lock_now(int fd) {
  // flock, not fcntl locks: those would let a second acquire in this same process succeed.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  // Only "would block" means another holder; anything else is a real I/O failure.
  if (errno == EWOULDBLOCK) return false;
  return make_unexpected(OsError::from_errno(errno));
}

}  // namespace

Result<HostLock, HostError> HostLock::acquire(const std::filesystem::path& state_dir) {
  if (auto made = transport::create_private_dirs(state_dir); !made) {
    return make_unexpected(HostError(made.error()));
  }
  const auto path = endpoint::lock_path(state_dir);
  // O_NONBLOCK: a FIFO planted in place of the file must not hang the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return make_unexpected(HostError(OsError::from_errno(errno)));
  HostLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_unexpected(HostError(OsError::from_errno(errno)));
  if (!S_ISREG(st.st_mode)) return make_unexpected(HostError(OsError::from_errno(EINVAL)));
  auto taken = lock_now(fd);
  if (!taken) return make_unexpected(HostError(taken.error()));
  if (!*taken) return make_unexpected(HostError(HostError::LedgerLocked{path}));
  // The creation mode applies only to a new file; one left behind with a wider mode is narrowed.
  if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    return make_unexpected(HostError(OsError::from_errno(errno)));
  }
  const std::string content = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    return make_unexpected(HostError(OsError::from_errno(errno)));
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(HostError(OsError::from_errno(errno)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return lock;
}

Result<std::optional<HostLock>, HostError> HostLock::hold_folder(
    const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::optional<HostLock>();
  HostLock lock(fd);
  auto taken = lock_now(fd);
  // A file system without such locks (some network ones) leaves the state folder's lock alone
  // guarding the ledger, as before.
  if (!taken) return std::optional<HostLock>();
  if (!*taken) return make_unexpected(HostError(HostError::LedgerLocked{folder}));
  return std::optional<HostLock>(std::move(lock));
}

HostLock::HostLock(HostLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

HostLock& HostLock::operator=(HostLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

HostLock::~HostLock() { release(); }

void HostLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace ostrel::lock
