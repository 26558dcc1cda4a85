#include "os.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ostrel::server::os {

using ledger_core::make_unexpected;

Result<WakeFd, OsError> WakeFd::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return make_unexpected(OsError::from_errno(errno));
  return WakeFd(fd);
}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::wake() const {
  const std::uint64_t one = 1;
  // A full counter is still readable, so a failed write loses nothing.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void WakeFd::drain() const {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
}

Result<int, OsError> block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return make_unexpected(OsError::from_errno(rc));
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return make_unexpected(OsError::from_errno(errno));
  return fd;
}

void read_signal(int fd) {
  signalfd_siginfo info{};
  [[maybe_unused]] auto n = ::read(fd, &info, sizeof info);
}

Result<std::vector<bool>, OsError> wait_readable(const std::vector<int>& fds,
                                                 std::chrono::milliseconds timeout) {
  std::vector<pollfd> polls;
  polls.reserve(fds.size());
  for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
  for (;;) {
    const int rc = ::poll(polls.data(), polls.size(),
                          timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(OsError::from_errno(errno));
    }
    std::vector<bool> ready;
    ready.reserve(fds.size());
    for (const auto& p : polls) ready.push_back((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0);
    return ready;
  }
}

}  // namespace ostrel::server::os
