#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "ledger_commands/error.h"

namespace ostrel::error {

// What went wrong in an operating-system I/O call. The connection kinds stay distinct so that a
// caller can tell a lost connection (reset, aborted, not connected, broken pipe, unexpected end)
// from other failures.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  UnexpectedEof,
  TimedOut,
  Interrupted,
  Other,
};

// An operating-system input/output error: its kind, the errno value (0 for errors raised by this
// code itself) and its display text.
struct OsError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;
  std::string text;

  // The error of an errno value; the text is the system's description and the number.
  static OsError from_errno(int err);
  // An error raised by this code, shown by `text` alone.
  static OsError custom(IoErrorKind kind, std::string text);

  // True for the kinds that mean the peer went away.
  bool is_connection_loss() const;

  bool operator==(const OsError&) const = default;
};

// The one error type of the host's own machinery (lock, endpoint, client). Command failures never
// become a HostError; they travel as a command error inside a response.
class HostError {
 public:
  struct Io {
    OsError error;
  };
  struct LedgerLocked {
    std::filesystem::path lock_file;
  };
  struct InvalidToken {};
  struct Unavailable {
    std::string text;
  };
  struct Protocol {
    std::string text;
  };

  // In the order of the code table; the position is the kind's index.
  enum class Kind { Io, LedgerLocked, InvalidToken, Unavailable, Protocol };

  HostError(Io v) : v_(std::move(v)) {}
  HostError(LedgerLocked v) : v_(std::move(v)) {}
  HostError(InvalidToken v) : v_(v) {}
  HostError(Unavailable v) : v_(std::move(v)) {}
  HostError(Protocol v) : v_(std::move(v)) {}
  HostError(OsError e) : v_(Io{std::move(e)}) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The carried I/O error, or null for the other kinds.
  const OsError* io_error() const;
  // The carried text of Unavailable and Protocol, empty for the other kinds.
  std::string_view carried_text() const;

  // The display text, e.g. "宿主不可用：宿主连接已关闭".
  std::string message() const;
  // The stable code: "host_unavailable", "ledger_locked" or "invalid_token".
  std::string_view code() const;
  // The command error with this code and display text, without details.
  ledger_commands::error::CommandError to_command_error() const;

 private:
  std::variant<Io, LedgerLocked, InvalidToken, Unavailable, Protocol> v_;
};

}  // namespace ostrel::error
