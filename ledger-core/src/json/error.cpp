/*
 * Builds the wording of JSON error messages. The describe functions render an offending value by
 * its type, and unknown_variant_text() lists the names that would have been accepted. Floats pass
 * through positional_float(), which rearranges the digits of the shortest scientific form by hand.
 */
#include "ledger_core/json/error.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace ledger_core::json {

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

namespace {

// Positional (never exponent) shortest round-trip form, as people read a number: "1", "0.5",
// "100000000000000000000".
std::string positional_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest scientific form of a double takes well under 64 characters, so the conversion
  // cannot run out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  std::size_t pos = 0;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    pos = 1;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  // The exponent carries a sign, as in "e+20" or "e-02"; stoi accepts both.
  int exponent = std::stoi(sci.substr(e + 1));
  // value = 0.digits * 10^(exponent + 1)
  int point = exponent + 1;
  auto n = static_cast<int>(digits.size());
  std::string out = sign;
  // 0.05 arrives as "5e-02": digits "5", point -1, so one zero goes between "0." and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // 1e20 has one digit and point 21, so 20 zeros follow it.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    // 12.5 arrives as "1.25e+01": digits "125" and point 2 give "12", the dot and "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string describe_float(double value) {
  std::string text = positional_float(value);
  // A whole number gets ".0" so that it does not read like an integer: 1.0 shows as `1.0`. NaN and
  // the infinities stay as they are.
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

std::string describe_string(std::string_view value) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Unsigned, as a byte of 0x80 or more could otherwise be negative and pass for a control
    // character below.
    auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
          out += hex;
        } else if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(value[i + 1]) <= 0x9f) {
          // C1 control characters are shown escaped as well.
          char hex[16];
          // In UTF-8, U+0080 to U+009F are the byte 0xC2 followed by a byte equal to the code
          // point, so the second byte is printed as it stands.
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(value[i + 1])));
          out += hex;
          // The second byte is already part of the escape.
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// The wording depends on the count: one name gives "expected `a`", two give "expected `a` or `b`",
// and more give "expected one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view variant, const std::string_view* names, std::size_t count) {
  std::string out = "unknown variant `" + std::string(variant) + "`, ";
  if (count == 0) return out + "there are no variants";
  out += "expected ";
  // Built by appending: prepending to a temporary ("`" + text) draws a false -Wrestrict warning
  // from GCC 12's optimiser.
  auto tick = [](std::string_view n) {
    std::string quoted = "`";
    quoted.append(n).push_back('`');
    return quoted;
  };
  if (count == 1) return out + tick(names[0]);
  if (count == 2) return out + tick(names[0]) + " or " + tick(names[1]);
  out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

}  // namespace ledger_core::json
