/*
 * Turns errno values and host failures into errors that callers can classify, print and pass on.
 * from_errno maps a number to a kind and keeps the number with the system's text, while custom
 * builds an error with no errno behind it. HostError holds one of five alternatives in v_, from
 * which message() and code() derive the two parts that to_command_error joins.
 */
#include "ostrel/error.h"

#include <cerrno>
#include <cstring>

#include "ledger_core/json/reader.h"
#include "ledger_core/unicode.h"

namespace ostrel::error {

namespace {

IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    // On Linux EAGAIN has the same value, so this label covers both; adding the other would be a
    // duplicate case.
    case EWOULDBLOCK:
      return IoErrorKind::WouldBlock;
    case EINVAL:
    case ENAMETOOLONG:
      return IoErrorKind::InvalidInput;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    default:
      return IoErrorKind::Other;
  }
}

}  // namespace

OsError OsError::from_errno(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* desc = strerror_r(err, buf, sizeof buf);
  // ENOENT gives "No such file or directory (os error 2)".
  return OsError{kind_of_errno(err), err,
                 std::string(desc) + " (os error " + std::to_string(err) + ")"};
}

OsError OsError::custom(IoErrorKind kind, std::string text) {
  // Code 0 stands for no errno.
  return OsError{kind, 0, std::move(text)};
}

bool OsError::is_connection_loss() const {
  switch (kind) {
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::BrokenPipe:
    // No errno maps to this kind above; whoever builds the error must choose it.
    case IoErrorKind::UnexpectedEof:
      return true;
    default:
      return false;
  }
}

const OsError* HostError::io_error() const {
  if (const auto* io = std::get_if<Io>(&v_)) return &io->error;
  return nullptr;
}

// The view points into this error's own string and must not outlive it. It is empty for the kinds
// that carry no text.
std::string_view HostError::carried_text() const {
  if (const auto* u = std::get_if<Unavailable>(&v_)) return u->text;
  if (const auto* p = std::get_if<Protocol>(&v_)) return p->text;
  return {};
}

std::string HostError::message() const {
  switch (kind()) {
    case Kind::Io:
      return "宿主 IO 错误：" + std::get<Io>(v_).error.text;
    case Kind::LedgerLocked:
      return "账本已被其他宿主锁定：" +
             ledger_core::unicode::to_utf8_lossy(std::get<LedgerLocked>(v_).lock_file.native());
    case Kind::InvalidToken:
      return "认证失败：token 不匹配";
    case Kind::Unavailable:
      return "宿主不可用：" + std::get<Unavailable>(v_).text;
    case Kind::Protocol:
      return "协议错误：" + std::get<Protocol>(v_).text;
  }
  return {};
}

std::string_view HostError::code() const {
  // Indexed by position in the variant, so the entries must keep the order of its alternatives.
  static constexpr std::string_view kCodes[] = {
      "host_unavailable", "ledger_locked", "invalid_token", "host_unavailable", "host_unavailable"};
  return kCodes[v_.index()];
}

ledger_commands::error::CommandError HostError::to_command_error() const {
  return ledger_commands::error::CommandError::make(std::string(code()), message());
}

}  // namespace ostrel::error
