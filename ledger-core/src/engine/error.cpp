/*
 * Gives an engine error its two outward forms: a code for programs and an English sentence for
 * people. Both start from the variant held in the error. The code is looked up by the position of
 * the alternative, the sentence is chosen by its type. A new kind of error therefore needs an
 * entry in the table at the right position and an overload in the visitor.
 */
#include "ledger_core/engine/error.h"

namespace ledger_core::engine::error {
namespace {

using model::ErrorCode;
using E = EngineError;

// Shared by the messages that name a path, so they all write paths the same way.
std::string text(const EngineError::Path& p) { return p.string(); }

// std::visit needs an overload for each alternative, all with the same return type; a kind without
// one does not compile. The code table has no such check on its order.
struct Describe {
  std::string operator()(const E::Io& e) const {
    return "cannot read " + text(e.path) + ": " + e.error.message;
  }
  // Shares its code with Io, so only the message tells a missing main file from a failed read.
  std::string operator()(const E::MainNotFound& e) const {
    return "no main.bean found in " + text(e.root);
  }
  std::string operator()(const E::InvalidUtf8& e) const {
    return "invalid UTF-8 in " + text(e.path);
  }
  std::string operator()(const E::AccountNotFound& e) const {
    return "account not found: " + e.account;
  }
  std::string operator()(const E::CurrencyMismatch& e) const {
    // Names the account but not the refused currency, which the error does not carry from
    // ensure_currency_allowed.
    return "currency mismatch for account " + e.account;
  }
  std::string operator()(const E::AccountExists& e) const {
    return "account already exists: " + e.account;
  }
  std::string operator()(const E::AccountClosed& e) const {
    return "account is closed: " + e.account;
  }
  std::string operator()(const E::AccountNotClosed& e) const {
    return "account is not closed: " + e.account;
  }
  std::string operator()(const E::PadNotFound& e) const {
    return "pad not found for " + e.account + " before " + e.date.to_string();
  }
  std::string operator()(const E::ChangedExternally& e) const {
    return "ledger changed externally: " + text(e.path);
  }
  std::string operator()(const E::LedgerExists& e) const {
    return "ledger already exists: " + text(e.path);
  }
  std::string operator()(const E::LedgerNotEmpty& e) const {
    return "ledger directory is not empty: " + text(e.path);
  }
  std::string operator()(const E::LayoutUnsupported& e) const {
    return "ledger layout does not include: " + text(e.path);
  }
  std::string operator()(const E::NotWritable& e) const {
    return "ledger not writable: " + text(e.path);
  }
  std::string operator()(const E::InvalidArgument& e) const {
    // The text after the prefix comes from where the error was made. The engine's balance checks
    // supply Chinese text, so a message can hold both languages.
    return "invalid argument: " + e.message;
  }
  std::string operator()(const E::PathOutsideRoot& e) const {
    return "path outside ledger root: " + text(e.path);
  }
  std::string operator()(const E::ParserFailed& e) const { return "parser failed: " + e.message; }
  std::string operator()(const E::ReadUnavailable& e) const {
    return "ledger read unavailable: " + e.message;
  }
  std::string operator()(const E::UnsupportedDirective& e) const {
    // Path and line are joined as "main.bean:12", the same form the parse error below uses.
    return "unsupported directive at " + text(e.path) + ":" + std::to_string(e.line);
  }
  std::string operator()(const E::Parse& e) const {
    return "parse error at " + text(e.path) + ":" + std::to_string(e.line) + ": " + e.message;
  }
  std::string operator()(const E::SplitMismatch& e) const {
    // Both amounts arrive as ready text and are printed as given; nothing is compared or rounded
    // here.
    return "split amounts " + e.splits + " do not equal difference " + e.difference;
  }
};

// Indexed by Kind.
constexpr ErrorCode::Value kCodes[EngineError::kKindCount] = {
    ErrorCode::IoError,                  // Io
    ErrorCode::IoError,                  // MainNotFound
    ErrorCode::LedgerEncodingError,      // InvalidUtf8
    ErrorCode::AccountNotFound,          // AccountNotFound
    ErrorCode::CurrencyMismatch,         // CurrencyMismatch
    ErrorCode::AccountExists,            // AccountExists
    ErrorCode::AccountClosed,            // AccountClosed
    ErrorCode::AccountNotClosed,         // AccountNotClosed
    ErrorCode::PadNotFound,              // PadNotFound
    ErrorCode::LedgerChangedExternally,  // ChangedExternally
    ErrorCode::LedgerExists,             // LedgerExists
    ErrorCode::LedgerNotEmpty,           // LedgerNotEmpty
    ErrorCode::LedgerLayoutUnsupported,  // LayoutUnsupported
    ErrorCode::LedgerNotWritable,        // NotWritable
    ErrorCode::InvalidArgument,          // InvalidArgument
    ErrorCode::PathOutsideLedger,        // PathOutsideRoot
    ErrorCode::ParserFailed,             // ParserFailed
    ErrorCode::ReadUnavailable,          // ReadUnavailable
    ErrorCode::UnsupportedDirective,     // UnsupportedDirective
    ErrorCode::ParseError,               // Parse
    ErrorCode::BalanceFailed,            // SplitMismatch
};

}  // namespace

// The index counts alternatives from 0: InvalidUtf8 is at 2 and gives LedgerEncodingError.
// Swapping two alternatives without swapping their table rows would compile and return wrong
// codes. The mapping cannot be reversed, since Io and MainNotFound both give IoError.
model::ErrorCode EngineError::code() const { return kCodes[value_.index()]; }

std::string EngineError::message() const { return std::visit(Describe{}, value_); }

}  // namespace ledger_core::engine::error
