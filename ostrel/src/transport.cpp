#include "ostrel/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ostrel/endpoint.h"

namespace ostrel::transport {

namespace fs = std::filesystem;
using ledger_core::make_unexpected;

namespace {

auto last_error() { return make_unexpected(OsError::from_errno(errno)); }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

Result<sockaddr_un, OsError> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path)
    return make_unexpected(OsError::from_errno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

}  // namespace

Stream::Stream(Stream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Stream::~Stream() { close_fd(fd_); }

namespace {

// Connects a local stream socket to `path`. Without `wait_in_queue` the connect itself does not
// block: a local socket connects at once or, with the server's queue full, fails with EAGAIN.
Result<Stream, OsError> connect_socket(const fs::path& path, bool wait_in_queue) {
  auto addr = socket_address(path);
  if (!addr) return make_unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait_in_queue ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return last_error();
  Stream stream(fd);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  if (!wait_in_queue && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    return last_error();
  }
  return stream;
}

}  // namespace

Result<Stream, OsError> Stream::connect(const fs::path& path) { return connect_socket(path, true); }

Result<Stream, OsError> Stream::try_connect(const fs::path& path) {
  return connect_socket(path, false);
}

Result<std::pair<Stream, Stream>, OsError> Stream::pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return last_error();
  return std::pair<Stream, Stream>(Stream(fds[0]), Stream(fds[1]));
}

Result<std::size_t, OsError> Stream::read_some(char* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<void, OsError> Stream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a vanished peer must be an EPIPE error even where SIGPIPE is not ignored.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::optional<std::size_t>, OsError> Stream::try_read(char* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    if (errno != EINTR) return last_error();
  }
}

Result<std::size_t, OsError> Stream::try_write(std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    if (errno != EINTR) return last_error();
  }
}

Result<Stream, OsError> Stream::try_clone() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return last_error();
  return Stream(fd);
}

void Stream::shutdown() const {
  if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

Result<bool, OsError> Stream::wait_until(bool for_read,
                                         std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // poll takes an int of milliseconds: a longer wait is taken in steps.
    const int step = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    pollfd p{fd_, static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
    const int rc = ::poll(&p, 1, step);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Readable, writable, or an error or hang-up that the next read or write reports.
    if (rc > 0) return true;
  }
}

Result<unsigned, OsError> Stream::peer_uid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return last_error();
  return static_cast<unsigned>(cred.uid);
}

Result<bool, OsError> Stream::peer_is_same_user() const {
  auto uid = peer_uid();
  if (!uid) return make_unexpected(uid.error());
  return *uid == static_cast<unsigned>(::geteuid());
}

bool admit_peer(const Result<unsigned, OsError>& peer_uid, unsigned own_uid) {
  return peer_uid.has_value() && *peer_uid == own_uid;
}

namespace platform {

namespace {

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

bool accept_failure_passes(const OsError& error) {
  switch (error.os_code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

Listener::Listener(int fd, std::string endpoint)
    : fd_(fd), spare_fd_(open_spare()), endpoint_(std::move(endpoint)) {}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      spare_fd_(std::exchange(other.spare_fd_, -1)),
      endpoint_(std::move(other.endpoint_)) {
  other.endpoint_.clear();
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    spare_fd_ = std::exchange(other.spare_fd_, -1);
    endpoint_ = std::move(other.endpoint_);
    other.endpoint_.clear();
  }
  return *this;
}

Listener::~Listener() { release(); }

void Listener::release() {
  if (fd_ >= 0) {
    ::unlink(endpoint_.c_str());
    close_fd(fd_);
  }
  close_fd(spare_fd_);
}

Result<Listener, OsError> Listener::bind(const fs::path& runtime_dir, std::string_view identity) {
  const fs::path path = endpoint::socket_path(runtime_dir, identity);
  auto addr = socket_address(path);
  if (!addr) return make_unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  // Only a leftover socket is removed; any other file at that path is left alone and the bind
  // below fails on it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    // A socket that still answers belongs to a live server: never pull it from under it.
    if (Stream::connect(path)) {
      ::close(fd);
      return make_unexpected(OsError::from_errno(EADDRINUSE));
    }
    ::unlink(path.c_str());
  }
  // The socket file (mode 0600) must never be reachable by other users, not even for a moment.
  const mode_t old_mask = ::umask(0177);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) {
    ::close(fd);
    return make_unexpected(OsError::from_errno(bind_errno));
  }
  // Non-blocking: the accept loop waits on the descriptor and takes clients with accept_ready;
  // the blocking accept() waits for readiness itself.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    ::close(fd);
    return make_unexpected(OsError::from_errno(err));
  }
  return Listener(fd, path.native());
}

Result<Stream, OsError> Listener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return last_error();
        continue;
      }
      return last_error();
    }
    Stream stream(fd);
    if (admit_peer(stream.peer_uid(), static_cast<unsigned>(::geteuid()))) return stream;
    // A peer of another user, or one whose credentials cannot be read, is dropped.
  }
}

Result<std::optional<Stream>, OsError> Listener::accept_ready(
    const std::function<std::string(const OsError&)>& refusal) {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return std::optional<Stream>();
      if ((err == EMFILE || err == ENFILE) && spare_fd_ >= 0) {
        // Out of descriptors: the client at the head of the queue is refused rather than left to
        // make the socket readable again and again, and told why rather than just cut off.
        close_fd(spare_fd_);
        const int refused = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (refused >= 0) {
          Stream peer(refused);
          if (admit_peer(peer.peer_uid(), static_cast<unsigned>(::geteuid()))) {
            // A fresh socket's buffer takes one short line at once; what does not fit is lost.
            const std::string line = refusal(OsError::from_errno(err));
            (void)::send(refused, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          }
        }
        spare_fd_ = open_spare();
        if (refused >= 0) return std::optional<Stream>();
      }
      return make_unexpected(OsError::from_errno(err));
    }
    Stream stream(fd);
    if (admit_peer(stream.peer_uid(), static_cast<unsigned>(::geteuid())))
      return std::optional<Stream>(std::move(stream));
    return std::optional<Stream>();
  }
}

}  // namespace platform

Result<bool, OsError> LineReader::fill() {
  auto n = source_->read_some(buf_.data(), buf_.size());
  if (!n) return make_unexpected(n.error());
  pos_ = 0;
  end_ = *n;
  return *n != 0;
}

Result<std::size_t, OsError> LineReader::read_line(std::string& out, std::size_t max) {
  std::size_t total = 0;
  while (total < max) {
    if (pos_ == end_) {
      auto more = fill();
      if (!more) return make_unexpected(more.error());
      if (!*more) break;
    }
    const std::size_t avail = std::min(end_ - pos_, max - total);
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', avail);
    const std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : avail;
    out.append(start, take);
    pos_ += take;
    total += take;
    if (nl) break;
  }
  return total;
}

Result<void, OsError> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return make_unexpected(OsError::from_errno(ENOTDIR));
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    auto made = create_private_dirs(parent);
    if (!made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

Result<void, OsError> write_private_file(const fs::path& file, std::string_view content) {
  // O_NONBLOCK: a FIFO in place of the file must not hang the writer; it is refused below.
  const int fd = ::open(file.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  Stream owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return make_unexpected(OsError::from_errno(EINVAL));
  // The creation mode applies only to a new file; one left behind with a wider mode is narrowed
  // before the secret goes in.
  if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) return last_error();
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string, OsError> read_private_file(const fs::path& file) {
  // O_NONBLOCK: opening a FIFO planted in place of the file must not hang the reader.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  Stream owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return make_unexpected(OsError::from_errno(EINVAL));
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = owner.read_some(buf, sizeof buf);
    if (!n) return make_unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<void, OsError> append_whole(int fd, std::string_view bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // What went in of the line comes out again; if even that fails the error stands.
      if (rest.size() != bytes.size()) (void)::ftruncate(fd, st.st_size);
      return make_unexpected(OsError::from_errno(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace ostrel::transport
