#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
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

// The journal file a finding is about, or none. Used like an optional path; copies share one
// path, so that the many findings about one file do not each hold their own.
class DiagnosticFile {
 public:
  DiagnosticFile() = default;
  DiagnosticFile(std::nullopt_t) {}           // NOLINT: implicit by design
  DiagnosticFile(std::filesystem::path path)  // NOLINT: implicit by design
      : path_(std::make_shared<const std::filesystem::path>(std::move(path))) {}
  DiagnosticFile(const std::optional<std::filesystem::path>& path) {  // NOLINT: implicit
    if (path) path_ = std::make_shared<const std::filesystem::path>(*path);
  }
  DiagnosticFile(const char* path) : DiagnosticFile(std::filesystem::path(path)) {}  // NOLINT

  bool has_value() const { return path_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::filesystem::path& operator*() const { return *path_; }
  const std::filesystem::path* operator->() const { return path_.get(); }
  std::filesystem::path value_or(const std::filesystem::path& other) const {
    return path_ ? *path_ : other;
  }

  friend bool operator==(const DiagnosticFile& a, const DiagnosticFile& b) {
    if (!a.path_ || !b.path_) return a.path_ == b.path_;
    return a.path_ == b.path_ || *a.path_ == *b.path_;
  }
  friend bool operator==(const DiagnosticFile& a, const std::filesystem::path& b) {
    return a.path_ && *a.path_ == b;
  }

 private:
  std::shared_ptr<const std::filesystem::path> path_;
};

// A finding's message: a text of its own, or one of the program's fixed texts, held without a
// copy: a large ledger may have a finding a line, most of them with one of a few messages. Used
// like a string_view of its text.
class DiagnosticMessage {
 public:
  DiagnosticMessage() = default;
  DiagnosticMessage(std::string text) : owned_(std::move(text)) {}  // NOLINT: implicit by design
  DiagnosticMessage(const char* text) : owned_(text) {}              // NOLINT: a copy
  // `text` (a literal) stays as long as the program: it is referred to, not copied.
  static DiagnosticMessage fixed(std::string_view text) {
    DiagnosticMessage m;
    m.fixed_ = text.data() != nullptr ? text : std::string_view("");
    return m;
  }

  std::string_view view() const {
    return fixed_.data() != nullptr ? fixed_ : std::string_view(owned_);
  }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  std::string str() const& { return std::string(view()); }
  std::string str() && { return fixed_.data() == nullptr ? std::move(owned_) : str(); }
  bool empty() const { return view().empty(); }
  std::size_t size() const { return view().size(); }
  const char* data() const { return view().data(); }

  friend bool operator==(const DiagnosticMessage& a, const DiagnosticMessage& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const DiagnosticMessage& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const DiagnosticMessage& a, const std::string& b) {
    return a.view() == b;
  }
  friend bool operator==(const DiagnosticMessage& a, const char* b) { return a.view() == b; }
  friend std::string operator+(std::string text, const DiagnosticMessage& m) {
    return text.append(m.view());
  }
  friend std::string operator+(const char* text, const DiagnosticMessage& m) {
    return std::string(text).append(m.view());
  }
  friend std::string operator+(const DiagnosticMessage& m, std::string_view text) {
    return m.str().append(text);
  }
  friend std::ostream& operator<<(std::ostream& out, const DiagnosticMessage& m) {
    return out << m.view();
  }

 private:
  std::string owned_;
  std::string_view fixed_;  // a fixed text where its data is not null
};

// One finding about the ledger. Findings are collected and never stop a load.
struct Diagnostic {
  ErrorCode code = ErrorCode::IoError;
  DiagnosticMessage message;
  DiagnosticFile file;           // full path of the journal file concerned
  std::optional<uint32_t> line;  // 1-based

  bool operator==(const Diagnostic&) const = default;
};

}  // namespace ledger_core::engine::model
