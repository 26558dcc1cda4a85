#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "ledger_core/date.h"
#include "ledger_core/engine/diagnostic.h"
#include "ledger_core/io_error.h"

namespace ledger_core::engine::error {

// The one error type of the engine and the writer: one of 21 kinds, each carrying its values,
// with a fixed English message template and a fixed code.
class EngineError {
 public:
  using Path = std::filesystem::path;

  struct Io {  // "cannot read {path}: {error}"
    Path path;
    IoError error;
    bool operator==(const Io&) const = default;
  };
  struct MainNotFound {  // "no main.bean found in {root}"
    Path root;
    bool operator==(const MainNotFound&) const = default;
  };
  struct InvalidUtf8 {  // "invalid UTF-8 in {path}"
    Path path;
    bool operator==(const InvalidUtf8&) const = default;
  };
  struct AccountNotFound {  // "account not found: {account}"
    std::string account;
    bool operator==(const AccountNotFound&) const = default;
  };
  struct CurrencyMismatch {  // "currency mismatch for account {account}"
    std::string account;
    bool operator==(const CurrencyMismatch&) const = default;
  };
  struct AccountExists {  // "account already exists: {account}"
    std::string account;
    bool operator==(const AccountExists&) const = default;
  };
  struct AccountClosed {  // "account is closed: {account}"
    std::string account;
    bool operator==(const AccountClosed&) const = default;
  };
  struct AccountNotClosed {  // "account is not closed: {account}"
    std::string account;
    bool operator==(const AccountNotClosed&) const = default;
  };
  struct PadNotFound {  // "pad not found for {account} before {date}"
    std::string account;
    Date date;
    bool operator==(const PadNotFound&) const = default;
  };
  struct ChangedExternally {  // "ledger changed externally: {path}"
    Path path;
    bool operator==(const ChangedExternally&) const = default;
  };
  struct LedgerExists {  // "ledger already exists: {path}"
    Path path;
    bool operator==(const LedgerExists&) const = default;
  };
  struct LedgerNotEmpty {  // "ledger directory is not empty: {path}"
    Path path;
    bool operator==(const LedgerNotEmpty&) const = default;
  };
  struct LayoutUnsupported {  // "ledger layout does not include: {path}"
    Path path;
    bool operator==(const LayoutUnsupported&) const = default;
  };
  struct NotWritable {  // "ledger not writable: {path}"
    Path path;
    bool operator==(const NotWritable&) const = default;
  };
  struct InvalidArgument {  // "invalid argument: {message}"
    std::string message;
    bool operator==(const InvalidArgument&) const = default;
  };
  struct PathOutsideRoot {  // "path outside ledger root: {path}"
    Path path;
    bool operator==(const PathOutsideRoot&) const = default;
  };
  struct ParserFailed {  // "parser failed: {message}"
    std::string message;
    bool operator==(const ParserFailed&) const = default;
  };
  struct ReadUnavailable {  // "ledger read unavailable: {message}"
    std::string message;
    bool operator==(const ReadUnavailable&) const = default;
  };
  struct UnsupportedDirective {  // "unsupported directive at {path}:{line}"
    Path path;
    uint32_t line = 0;
    bool operator==(const UnsupportedDirective&) const = default;
  };
  struct Parse {  // "parse error at {path}:{line}: {message}"
    Path path;
    uint32_t line = 0;
    std::string message;
    bool operator==(const Parse&) const = default;
  };
  struct SplitMismatch {  // "split amounts {splits} do not equal difference {difference}"
    std::string splits;
    std::string difference;
    bool operator==(const SplitMismatch&) const = default;
  };

  // The alternatives in kind order: index() of the variant is the Kind.
  using Variant =
      std::variant<Io, MainNotFound, InvalidUtf8, AccountNotFound, CurrencyMismatch, AccountExists,
                   AccountClosed, AccountNotClosed, PadNotFound, ChangedExternally, LedgerExists,
                   LedgerNotEmpty, LayoutUnsupported, NotWritable, InvalidArgument, PathOutsideRoot,
                   ParserFailed, ReadUnavailable, UnsupportedDirective, Parse, SplitMismatch>;

  enum class Kind : uint8_t {
    Io,
    MainNotFound,
    InvalidUtf8,
    AccountNotFound,
    CurrencyMismatch,
    AccountExists,
    AccountClosed,
    AccountNotClosed,
    PadNotFound,
    ChangedExternally,
    LedgerExists,
    LedgerNotEmpty,
    LayoutUnsupported,
    NotWritable,
    InvalidArgument,
    PathOutsideRoot,
    ParserFailed,
    ReadUnavailable,
    UnsupportedDirective,
    Parse,
    SplitMismatch,
  };
  static constexpr size_t kKindCount = std::variant_size_v<Variant>;

  // Whether T is one of the kinds. Tested by type identity, not by constructibility, so that
  // wrappers such as Result<void, EngineError> can be moved without a self-referencing check.
  template <class T>
  static constexpr bool is_kind_v = []<class... Ks>(std::variant<Ks...>*) {
    return (std::is_same_v<T, Ks> || ...);
  }(static_cast<Variant*>(nullptr));

  // Built from any one kind: EngineError e = EngineError::AccountNotFound{"Assets:Cash"};
  template <class T>
  requires(is_kind_v<std::decay_t<T>>)
      EngineError(T&& alternative)  // NOLINT: implicit by design
      : value_(std::in_place_type<std::decay_t<T>>, std::forward<T>(alternative)) {}

  static EngineError invalid_argument(std::string message) {
    return InvalidArgument{std::move(message)};
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The kind's fixed code; Io and MainNotFound share "io_error".
  model::ErrorCode code() const;
  // The kind's template with the carried values in place of the markers.
  std::string message() const;

  const Variant& variant() const { return value_; }
  // The carried values when the error is of kind T, else null.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  bool operator==(const EngineError&) const = default;

 private:
  Variant value_;
};

}  // namespace ledger_core::engine::error
