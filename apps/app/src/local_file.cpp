/*
 * Reads and writes whole files through POSIX descriptors and hands failures back as error codes.
 * read_all and write_all check the type on the open descriptor, so the file checked is the file
 * used even if the path changes meanwhile. Both writers share write_fd and then close explicitly.
 * When write_all fails after its open, what it did to the file stays; write_new takes its file
 * away again.
 */
#include "local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane_app_lib::local_file {

using ledger_core::make_unexpected;

namespace {

// Must run before another call can change errno. In `return make_unexpected(last_error())` the
// value is taken before Fd's destructor calls close.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting what close reports (a failed write-back shows here).
  int close() {
    const int rc = ::close(fd_);
    // Cleared even when close failed: the number may already belong to another open file, which
    // the destructor would then close.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

ledger_core::Result<std::string, std::error_code> read_all(const std::filesystem::path& path,
                                                           std::optional<std::uint64_t> limit) {
  // O_NONBLOCK: a FIFO in place of the file must not hang the open; only a regular file is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return make_unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_unexpected(last_error());
  // Opening a folder read-only succeeds, so open alone does not report it.
  if (S_ISDIR(st.st_mode)) return make_unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) {
    return make_unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // With a limit of 10, 10 bytes pass and 11 fail; with 0, an empty file still passes, as it
    // leaves the loop before this test.
    if (limit && out.size() > *limit)
      return make_unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return out;
}

namespace {

ledger_core::Result<void, std::error_code> write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(last_error());
    }
    // write may take fewer bytes than offered: if 4 of 10 go out, the loop continues with the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

ledger_core::Result<void, std::error_code> write_all(const std::filesystem::path& path,
                                                     std::string_view bytes, bool no_follow) {
  // O_NONBLOCK: a FIFO in place of the file must not hang the open either.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK;
  if (no_follow) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags, 0666));
  if (fd.get() < 0) return make_unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_unexpected(last_error());
  if (!S_ISREG(st.st_mode)) {
    return make_unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (auto written = write_fd(fd.get(), bytes); !written) return written;
  if (fd.close() != 0) return make_unexpected(last_error());
  return {};
}

ledger_core::Result<void, std::error_code> write_new(const std::filesystem::path& path,
                                                     std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return make_unexpected(last_error());
  auto written = write_fd(fd.get(), bytes);
  // On disk before it is renamed over the file it replaces.
  if (written && ::fsync(fd.get()) != 0) written = make_unexpected(last_error());
  // close runs whether or not the writing succeeded, and the first error is the one kept.
  if (fd.close() != 0 && written) written = make_unexpected(last_error());
  // An existing file already failed at the O_EXCL open, so this removes only the file created
  // here.
  if (!written) ::unlink(path.c_str());
  return written;
}

}  // namespace corvane_app_lib::local_file
