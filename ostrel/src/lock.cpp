#include "ostrel/lock.h"

#include <fcntl.h>
#include <sys/file.h>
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

Result<HostLock, HostError> HostLock::acquire(const std::filesystem::path& state_dir) {
  if (auto made = transport::create_private_dirs(state_dir); !made) {
    return make_unexpected(HostError(made.error()));
  }
  const auto path = endpoint::lock_path(state_dir);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_unexpected(HostError(OsError::from_errno(errno)));
  HostLock lock(fd);
  // flock, not fcntl locks: those would let a second acquire in this same process succeed.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(lock.fd_);
    lock.fd_ = -1;
    // Only "would block" means another holder; anything else is a real I/O failure.
    if (err == EWOULDBLOCK) return make_unexpected(HostError(HostError::LedgerLocked{path}));
    return make_unexpected(HostError(OsError::from_errno(err)));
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
