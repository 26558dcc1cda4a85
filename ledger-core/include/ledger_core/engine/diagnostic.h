#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ledger_core::engine::model {

// The stable codes of findings and failures, seen by every client as their snake_case text.
// Usable like an enum (ErrorCode::ParseError, switch, ==) and carrying its text conversions.
class ErrorCode {
 public:
  enum Value : uint8_t {
    IoError,
    IncludeNotFound,
    ParseError,
    UnsupportedDirective,
    AccountNotFound,
    TransactionNotBalanced,
    BalanceFailed,
    UnusedPad,
    DuplicateBalance,
    DuplicateClose,
    AccountClosed,
    AccountNotClosed,
    LedgerNotWritable,
    LedgerEncodingError,
    LedgerChangedExternally,
    LedgerExists,
    LedgerNotEmpty,
    LedgerLayoutUnsupported,
    AccountExists,
    CurrencyMismatch,
    PadNotFound,
    InvalidArgument,
    PathOutsideLedger,
    ReadUnavailable,
    ParserFailed,
  };
  static constexpr size_t kCount = 25;

  constexpr ErrorCode(Value v) : value_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }

  // The code's fixed text, e.g. "parse_error".
  std::string_view to_string() const;
  // The code whose text equals `text` byte for byte; none for anything else (other letter
  // case, blanks, the empty text).
  static std::optional<ErrorCode> parse(std::string_view text);
  // Every code, in order.
  static std::array<ErrorCode, kCount> all();

 private:
  Value value_;
};

inline std::string_view to_string(ErrorCode code) { return code.to_string(); }

// One finding about the ledger. Findings are collected and never stop a load.
struct Diagnostic {
  ErrorCode code = ErrorCode::IoError;
  std::string message;
  std::optional<std::filesystem::path> file;  // full path of the journal file concerned
  std::optional<uint32_t> line;               // 1-based

  bool operator==(const Diagnostic&) const = default;
};

}  // namespace ledger_core::engine::model
