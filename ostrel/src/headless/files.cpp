#include "headless/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ostrel::headless {

std::string system_text(int err) { return std::generic_category().message(err); }

ledger_core::Result<std::string, std::string> read_file(const std::filesystem::path& path,
                                                        std::size_t limit) {
  // O_NONBLOCK keeps a FIFO planted in place of a file from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ledger_core::make_unexpected(system_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return ledger_core::make_unexpected(system_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ledger_core::make_unexpected(system_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  std::string bytes;
  const std::size_t want = limit + 1;
  bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), want));
  char buf[65536];
  while (bytes.size() < want) {
    std::size_t chunk = std::min(sizeof buf, want - bytes.size());
    ssize_t got = ::read(fd, buf, chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ledger_core::make_unexpected(system_text(err));
    }
    if (got == 0) break;
    bytes.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

}  // namespace ostrel::headless
