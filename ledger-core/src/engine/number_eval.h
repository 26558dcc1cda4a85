#pragma once

#include <string>
#include <string_view>

#include "ledger_core/decimal.h"
#include "ledger_core/result.h"

namespace ledger_core::engine::journal {

// The exact value of a number as the reader returns it: a literal with optional thousands
// separators, or an expression of + - * / and parentheses. Fails with a readable reason when the
// text is malformed or the exact result cannot be held (overflow, a division that does not end).
Result<Decimal, std::string> evaluate_number(std::string_view text, bool is_literal);

}  // namespace ledger_core::engine::journal
