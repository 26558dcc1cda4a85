#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ledger_core::json {

// Streams JSON text into a string: compact (no blanks) or pretty (two-space indentation, "key":
// value, "[]" and "{}" for empty containers). Strings are UTF-8 with only the quotation mark, the
// backslash and control characters escaped; floats in shortest round-trip form ("1.0", "1e20",
// non-finite as null). The caller keeps the nesting balanced.
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  bool pretty() const { return pretty_; }

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool value);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(double value);
  // Any other integer type (int, unsigned, long long, ...).
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, std::uint64_t> &&
           !std::is_same_v<I, std::int64_t>) void number(I value) {
    if constexpr (std::is_signed_v<I>) {
      number(static_cast<std::int64_t>(value));
    } else {
      number(static_cast<std::uint64_t>(value));
    }
  }
  void string(std::string_view value);
  // A whole JSON value, objects in the value's own member order.
  void value(const nlohmann::json& value);
  void value(const nlohmann::ordered_json& value);
  // Starts a value whose JSON text the caller appends to the returned text itself.
  std::string& raw_value();

  // While `marks` is set, value writers that offer it note where parts of their text begin and
  // end (`mark`), so that a caller may copy those bytes instead of writing them again.
  void set_marks(std::vector<std::size_t>* marks) { marks_ = marks; }
  void mark() { mark_at(out_.size()); }
  // A mark at `position` of the text, past the marks made before.
  void mark_at(std::size_t position) {
    if (marks_) marks_->push_back(position);
  }

 private:
  void before_value();
  void newline_indent();
  template <class J>
  void write_json(const J& value);

  std::string& out_;
  bool pretty_;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
  std::vector<std::size_t>* marks_ = nullptr;
};

// Compact text of a JSON value.
std::string to_text(const nlohmann::json& value);
std::string to_text(const nlohmann::ordered_json& value);
// Pretty text of a JSON value, without a final line feed.
std::string to_pretty_text(const nlohmann::json& value);

// Appends `value` as a JSON string literal (quotes included).
void append_string(std::string& out, std::string_view value);
// The number of bytes append_string appends for `value`.
std::size_t string_size(std::string_view value);
// Appends a float as written in JSON text: "0.0", "1.5", "1e20", "1.234e-7"; null when not finite.
void append_float(std::string& out, double value);

}  // namespace ledger_core::json
