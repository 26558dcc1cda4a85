/*
 * Writes JSON text, compact or indented, straight into a string the caller supplies. Writer keeps
 * a stack with one flag per open container, telling whether it already has a member, and a flag
 * for a key still waiting for its value; from these it places commas, line breaks and indents.
 * Values pass through before_value first, then append their text, with strings and floats going
 * through the free functions. The caller must pair each begin with its end and follow each key
 * with one value.
 */
#include "ledger_core/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace ledger_core::json {

// Bytes that need no escape are copied in runs: `run` marks the first byte not yet written, and a
// run is flushed when an escape interrupts it and once more at the end. Bytes of 0x80 and above
// pass through unchanged, so UTF-8 text stays as it is and its validity is not checked.
void append_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(value.data() + run, value.size() - run);
  out.push_back('"');
}

std::size_t string_size(std::string_view value) {
  std::size_t size = value.size() + 2;
  auto escaped = [&](unsigned char c) {
    if (c >= 0x20 && c != '"' && c != '\\') return;
    const bool short_escape =
        c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    size += short_escape ? 1 : 5;
  };
  // Eight bytes at a time: a word with no control character, quote or backslash adds nothing.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t w;
    // XOR with a repeated character turns a matching byte into zero, which has_zero then finds.
    // Only whether `hit` is zero matters, not which bits are set, so byte order plays no part.
    std::memcpy(&w, value.data() + i, 8);
    // Bytes below 0x20 (a byte of 0x80 or more cannot borrow below it), '"' and '\\'.
    const std::uint64_t hit = ((w - kOnes * 0x20) & ~w & kHighs) | has_zero(w ^ (kOnes * '"')) |
                              has_zero(w ^ (kOnes * '\\'));
    if (hit == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) escaped(static_cast<unsigned char>(value[j]));
  }
  // The last zero to seven bytes, too few for a whole word.
  for (; i < value.size(); ++i) escaped(static_cast<unsigned char>(value[i]));
  return size;
}

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars does not accept a leading plus sign, which std::to_chars writes for exponents
  // of zero and above.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // digits * 10^k with kk = length + k: the layout of the shortest round-trip form.
  auto length = static_cast<int>(digits.size());
  int kk = exponent + 1;
  int k = kk - length;
  // 1e15 has one digit and kk = 16, so k = 15 zeros follow and then ".0"; 1e16 has kk = 17 and
  // falls to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(has_member_.size() * 2, ' ');
}

// After a key the comma and line break are already written, so only the flag is cleared. Otherwise
// the value is an array item, or stands at the top level and needs no separator.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) out_.push_back(',');
  has_member_.back() = true;
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
  // Must come before the push: the separator belongs to the enclosing container, not to the new
  // one.
  before_value();
  out_.push_back('{');
  has_member_.push_back(false);
}

void Writer::key(std::string_view name) {
  if (!has_member_.empty()) {
    if (has_member_.back()) out_.push_back(',');
    has_member_.back() = true;
  }
  if (pretty_) newline_indent();
  append_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  // The flag is read before the pop and the line break written after it, so the closing brace
  // lines up with the line that opened the object, and an empty object stays {}.
  bool had = !has_member_.empty() && has_member_.back();
  if (!has_member_.empty()) has_member_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_member_.push_back(false);
}

void Writer::end_array() {
  bool had = !has_member_.empty() && has_member_.back();
  if (!has_member_.empty()) has_member_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back(']');
}

// Writes the separator due and hands over the output itself; the caller must append exactly one
// complete JSON value, which is not checked.
std::string& Writer::raw_value() {
  before_value();
  return out_;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::number(double value) {
  before_value();
  append_float(out_, value);
}

void Writer::string(std::string_view value) {
  before_value();
  append_string(out_, value);
}

template <class J>
void Writer::write_json(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      null();
      break;
    case J::value_t::boolean:
      boolean(v.template get<bool>());
      break;
    case J::value_t::number_unsigned:
      number(v.template get<std::uint64_t>());
      break;
    case J::value_t::number_integer:
      number(v.template get<std::int64_t>());
      break;
    case J::value_t::number_float:
      number(v.template get<double>());
      break;
    case J::value_t::string:
      string(v.template get_ref<const typename J::string_t&>());
      break;
    case J::value_t::array:
      begin_array();
      for (const auto& item : v) write_json(item);
      end_array();
      break;
    case J::value_t::object:
      begin_object();
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        key(it.key());
        write_json(it.value());
      }
      end_object();
      break;
    case J::value_t::binary:
      begin_array();
      for (auto byte : v.get_binary()) number(static_cast<std::uint64_t>(byte));
      end_array();
      break;
  }
}

// nlohmann::json iterates its keys in sorted order, ordered_json in insertion order, and the text
// follows.
void Writer::value(const nlohmann::json& v) { write_json(v); }
void Writer::value(const nlohmann::ordered_json& v) { write_json(v); }

std::string to_text(const nlohmann::json& value) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  w.value(value);
  return out;
}

std::string to_text(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  w.value(value);
  return out;
}

std::string to_pretty_text(const nlohmann::json& value) {
  std::string out;
  Writer w(out, true);
  w.value(value);
  return out;
}

}  // namespace ledger_core::json
