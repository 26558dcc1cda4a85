#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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
// like a string_view of its text; as small as a view, for a list of findings as long as the
// journal.
class DiagnosticMessage {
 public:
  DiagnosticMessage() = default;
  DiagnosticMessage(std::string_view text) { own(text); }  // NOLINT: implicit by design, a copy
  DiagnosticMessage(const std::string& text)
      : DiagnosticMessage(std::string_view(text)) {}                                  // NOLINT
  DiagnosticMessage(const char* text) : DiagnosticMessage(std::string_view(text)) {}  // NOLINT
  // `text` (a literal) stays as long as the program: it is referred to, not copied.
  static DiagnosticMessage fixed(std::string_view text) {
    DiagnosticMessage m;
    if (text.size() > kMostBytes) throw std::length_error("a message is too long");
    if (!text.empty()) m.data_ = text.data();
    m.size_ = static_cast<std::uint32_t>(text.size());
    return m;
  }

  DiagnosticMessage(const DiagnosticMessage& other) {
    if (other.owned_) {
      own(other.view());
    } else {
      data_ = other.data_;
      size_ = other.size_;
    }
  }
  DiagnosticMessage(DiagnosticMessage&& other) noexcept
      : data_(other.data_), size_(other.size_), owned_(other.owned_) {
    other.data_ = "";
    other.size_ = 0;
    other.owned_ = false;
  }
  DiagnosticMessage& operator=(DiagnosticMessage other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(owned_, other.owned_);
    return *this;
  }
  ~DiagnosticMessage() {
    if (owned_) free_text(data_);
  }

  std::string_view view() const { return std::string_view(data_, size_); }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  std::string str() const { return std::string(view()); }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const char* data() const { return data_; }

  friend bool operator==(const DiagnosticMessage& a, const DiagnosticMessage& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const DiagnosticMessage& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const DiagnosticMessage& a, const std::string& b) { return a.view() == b; }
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
  static constexpr std::size_t kMostBytes = std::numeric_limits<std::uint32_t>::max();

  static void free_text(const char* text);  // of own()

  void own(std::string_view text) {
    if (text.size() > kMostBytes) throw std::length_error("a message is too long");
    if (text.empty()) return;
    char* copy = new char[text.size()];
    std::memcpy(copy, text.data(), text.size());
    data_ = copy;
    size_ = static_cast<std::uint32_t>(text.size());
    owned_ = true;
  }

  const char* data_ = "";  // the program's text, or new[] when owned_
  std::uint32_t size_ = 0;
  bool owned_ = false;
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
