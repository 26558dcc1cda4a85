/*
 * Reads regular files whole into a string, up to a byte limit, without following a link in the
 * last path component. Opening and reading are separate: read and read_below each open a
 * descriptor in their own way and pass it to read_opened, which checks the file type on the open
 * descriptor, so what was checked is what is read. Errors travel through errno until last_error
 * turns them into an error code.
 */
#include "ledger_core/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "ledger_core/fd.h"

namespace ledger_core::plain_file {

namespace fs = std::filesystem;

namespace {

std::error_code errc(std::errc e) { return std::make_error_code(e); }

std::error_code last_error() {
  // O_NOFOLLOW refuses a link with ELOOP: to the caller a link is simply not there.
  if (errno == ELOOP) return errc(std::errc::no_such_file_or_directory);
  return {errno, std::generic_category()};
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; read_opened then refuses it as
// not regular.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

}  // namespace

// For a descriptor that failed to open, errno must still be that of the open.
Result<std::string, std::error_code> read_opened(const Fd& fd, std::uint64_t limit) {
  if (!fd.ok()) return make_unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return make_unexpected(errc(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return make_unexpected(errc(std::errc::invalid_argument));
  // One byte past the limit is read so the caller can tell a longer file: with limit 10, a 25-byte
  // file gives 11 bytes. The largest limit is kept as it is, since adding one would wrap to 0.
  const std::uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
  std::string bytes;
  try {
    // Only a first guess at the room; the loop reads to the end even if the file has grown.
    bytes.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), want)));
    char buf[65536];
    while (bytes.size() < want) {
      const auto chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, want - bytes.size()));
      const ssize_t got = ::read(fd.get(), buf, chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        return make_unexpected(last_error());
      }
      if (got == 0) break;
      bytes.append(buf, static_cast<std::size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    return make_unexpected(errc(std::errc::not_enough_memory));
  } catch (const std::length_error&) {
    return make_unexpected(errc(std::errc::not_enough_memory));
  }
  return bytes;
}

Result<std::string, std::error_code> read(const fs::path& path, std::uint64_t limit) {
  return read_opened(Fd(::open(path.c_str(), kFileFlags)), limit);
}

// Links in `base` are followed, those below it are not: each folder is opened relative to the one
// before. Any ".." is refused by its text, even in "a/../b".
Result<std::string, std::error_code> read_below(const fs::path& base, const fs::path& rel,
                                                std::uint64_t limit) {
  if (rel.is_absolute()) return make_unexpected(errc(std::errc::invalid_argument));
  std::vector<std::string> names;
  for (const auto& part : rel) {
    const std::string& name = part.native();
    // A trailing slash yields an empty last part, so "a/b/" reads as "a/b".
    if (name.empty() || name == ".") continue;
    if (name == "..") return make_unexpected(errc(std::errc::invalid_argument));
    names.push_back(name);
  }
  if (names.empty()) return make_unexpected(errc(std::errc::is_a_directory));
  Fd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return make_unexpected(last_error());
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Fd next(::openat(dir.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      const int err = errno;
      // With O_PATH a link fails as "not a directory", like a file does; the link is missing.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return make_unexpected(errc(std::errc::no_such_file_or_directory));
      // fstatat may have changed errno, which last_error reads.
      errno = err;
      return make_unexpected(last_error());
    }
    dir = std::move(next);
  }
  return read_opened(Fd(::openat(dir.get(), names.back().c_str(), kFileFlags)), limit);
}

}  // namespace ledger_core::plain_file
