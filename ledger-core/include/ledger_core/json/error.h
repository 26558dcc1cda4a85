#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ledger_core::json {

// A failure of the JSON reader or of a record decoder. `line` is 0 when the failure has no
// position (decoding from a JSON value); errors found while reading text carry the 1-based line
// and the column counted in bytes.
struct Error {
  // What a caller may answer differently: a value nested deeper than the reader takes.
  enum class Kind { Invalid, TooDeep };

  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  Kind kind = Kind::Invalid;

  // The message, followed by " at line L column C" when the error has a position.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// Texts that describe a value found where something else was expected: "null",
// "boolean `true`", "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string describe_bool(bool value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_signed(std::int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view value);

// "unknown variant `x`, expected one of `a`, `b`, `c`" ("`a`" for one name, "`a` or `b`" for two).
std::string unknown_variant_text(std::string_view variant, const std::string_view* names, std::size_t count);

}  // namespace ledger_core::json
