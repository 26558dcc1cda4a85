#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ledger_core/json/error.h"
#include "ledger_core/json/node.h"
#include "ledger_core/result.h"

namespace ledger_core::json {

// Arrays and objects nested this deep are refused; one level less is accepted.
inline constexpr std::size_t kDepthLimit = 128;

// The most levels of arrays and objects a value can have and still be read back when it is
// written inside `enclosing` levels of a file or message.
constexpr std::size_t max_nesting(std::size_t enclosing) {
  return enclosing < kDepthLimit ? kDepthLimit - 1 - enclosing : 0;
}

// The levels of arrays and objects in `value` (0 for a scalar, 1 for [1], 2 for [[1]]), counted
// without recursion, so that a value of any depth can be measured.
std::size_t nesting_depth(const nlohmann::json& value);

// Parses exactly one JSON value from `text` (blanks around it allowed) keeping positions, text
// member order and repeated keys. Errors carry " at line L column C". Never throws.
Result<TextDocument, Error> parse_document(std::string_view text);

// Parses exactly one JSON value into a JSON value: objects sorted by key, a repeated key keeps
// its last value, integers as u64 / i64, other numbers as f64. Never throws.
Result<nlohmann::json, Error> parse(std::string_view text);

// Checks that `bytes` is UTF-8. On failure returns "invalid utf-8 sequence of N bytes from index
// I" or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace ledger_core::json
