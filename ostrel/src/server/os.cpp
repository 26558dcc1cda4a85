/*
 * Wraps the Linux descriptors a serving loop sleeps on: an eventfd that other threads use to wake
 * it, a signalfd that turns stop signals into readable input, and an epoll set that reports which
 * descriptors are ready. Failures to create or watch come back as OsError.
 */
#include "os.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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
  // One read resets the counter, so three wakes before it cost a single drain. Callers drain
  // before they collect the posted work; the other way round, a wake in between would be lost.
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
}

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_stop_signal_mask() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Call it before other threads start: they inherit the mask, and a thread without it could still
// be ended by the signal's default action.
Result<int, OsError> block_stop_signals() {
  const sigset_t set = stop_signals();
  // pthread_sigmask returns its error code and does not set errno.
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

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // Raises the soft limit to the hard one, which needs no privilege: 1024 of 4096 becomes 4096.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

Result<Poller, OsError> Poller::create() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return make_unexpected(OsError::from_errno(errno));
  return Poller(fd);
}

Poller::~Poller() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, OsError> Poller::watch(int fd, std::uint64_t key, bool read, bool write) {
  // epoll reports errors and hang-ups even for an empty event mask, so a quiet descriptor has to
  // leave the set or it could wake the loop again and again.
  if (!read && !write) {
    forget(fd);
    return {};
  }
  epoll_event ev{};
  ev.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  ev.data.u64 = key;
  if (::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) == 0) return {};
  // ENOENT means the descriptor is not in the set yet, or was taken out while quiet.
  if (errno == ENOENT && ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0) return {};
  return make_unexpected(OsError::from_errno(errno));
}

void Poller::forget(int fd) {
  // Not watched is no error: the caller only wants it quiet.
  ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

Result<void, OsError> Poller::wait(std::vector<Ready>& out, std::chrono::milliseconds timeout) {
  // Caps one round, not the total: with 300 ready, 256 come now and the rest stay ready for the
  // next call.
  epoll_event events[256];
  out.clear();
  for (;;) {
    const int n = ::epoll_wait(fd_, events, 256,
                               timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(OsError::from_errno(errno));
    }
    for (int i = 0; i < n; ++i) {
      const auto flags = events[i].events;
      // A hang-up counts as readable so that the next read meets the end of the stream; an error
      // counts as both, whichever direction is waited for.
      out.push_back(Ready{events[i].data.u64, (flags & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
                          (flags & (EPOLLOUT | EPOLLERR)) != 0});
    }
    return {};
  }
}

}  // namespace ostrel::server::os
