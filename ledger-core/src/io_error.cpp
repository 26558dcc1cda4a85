#include "ledger_core/io_error.h"

#include <cerrno>
#include <cstring>

namespace ledger_core {

IoError IoError::from_errno(int err, std::string_view what) {
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return not_found(std::move(msg));
    case EACCES:
    case EPERM:
      return permission_denied(std::move(msg));
    // Not a refusal of the path: the folder is where it should be, it just takes no writes.
    case EROFS:
      return read_only_filesystem(std::move(msg));
    case EINVAL:
      return invalid_input(std::move(msg));
    default:
      return other(std::move(msg));
  }
}

}  // namespace ledger_core
