/*
 * Converts error codes to their text names and back through one table, and releases the text of
 * diagnostic messages. A code's numeric value is its position in the table, so the enum and the
 * table must change together. A name left out at the end still compiles and leaves an empty text.
 */
#include "ledger_core/engine/diagnostic.h"

#include <utility>

namespace ledger_core::engine::model {

// The array form of delete requires text that was allocated with new[].
void DiagnosticMessage::free_text(const char* text) { delete[] text; }

namespace {

// Indexed by ErrorCode::Value.
constexpr std::string_view kTexts[ErrorCode::kCount] = {
    "io_error",
    "include_not_found",
    "parse_error",
    "unsupported_directive",
    "account_not_found",
    "transaction_not_balanced",
    "balance_failed",
    "unused_pad",
    "duplicate_balance",
    "duplicate_close",
    "account_closed",
    "account_not_closed",
    "ledger_not_writable",
    "ledger_encoding_error",
    "ledger_changed_externally",
    "ledger_exists",
    "ledger_not_empty",
    "ledger_layout_unsupported",
    "account_exists",
    "currency_mismatch",
    "pad_not_found",
    "invalid_argument",
    "path_outside_ledger",
    "read_unavailable",
    "parser_failed",
};

}  // namespace

std::string_view ErrorCode::to_string() const { return kTexts[value_]; }

// An exact, case-sensitive search; unknown text gives nullopt.
std::optional<ErrorCode> ErrorCode::parse(std::string_view text) {
  for (size_t i = 0; i < kCount; ++i) {
    if (kTexts[i] == text) return ErrorCode(static_cast<Value>(i));
  }
  return std::nullopt;
}

// Expands the indices 0 to kCount - 1 into the initialiser, so the codes come out in table order.
std::array<ErrorCode, ErrorCode::kCount> ErrorCode::all() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return std::array<ErrorCode, kCount>{ErrorCode(static_cast<Value>(I))...};
  }
  (std::make_index_sequence<kCount>());
}

}  // namespace ledger_core::engine::model
