#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger_core/json/error.h"

namespace ledger_core::json {

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// One value of a JSON text as it was written: object members stay in text order, repeated keys
// included, and every value knows where it lies in the text.
struct TextNode {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  std::string string_value;
  std::vector<TextNode> children;      // array elements, or object member values
  std::vector<std::string> keys;       // object member keys, parallel to `children`
  std::vector<std::size_t> key_ends;   // byte index after each key and the blanks that follow it
  std::size_t begin = 0;               // byte index of the value's first character
  std::size_t end = 0;                 // byte index after the value's last character
};

// A parsed JSON text: the source (for line and column numbers) and its one root value.
struct TextDocument {
  std::string text;
  TextNode root;

  // 1-based line and byte column of the character just before `index`, as the reader reports.
  Error error_at(std::string message, std::size_t index) const;
};

// Read-only view of one value, either inside a JSON value (objects sorted by key, no positions)
// or inside a parsed text (members in text order, positions on errors). Record decoders read
// through it so one table serves both sources.
class Node {
 public:
  explicit Node(const nlohmann::json& value) : value_(&value) {}
  Node(const TextDocument& doc, const TextNode& node) : doc_(&doc), text_(&node) {}

  bool from_text() const { return text_ != nullptr; }
  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }

  bool boolean() const;
  std::uint64_t unsigned_value() const;
  std::int64_t signed_value() const;
  double float_value() const;
  const std::string& string_value() const;

  // Arrays: element count and element i. Objects: member count, key and value of member i, in
  // visiting order (sorted for a JSON value, text order for a parsed text).
  std::size_t size() const;
  Node element(std::size_t i) const;
  const std::string& key(std::size_t i) const;
  Node member(std::size_t i) const;

  // Calls f(i, key, value) for each object member in visiting order until f returns false;
  // cheaper than key(i) / member(i) for a whole pass.
  template <class F>
  void each_member(F&& f) const {
    if (text_) {
      for (std::size_t i = 0; i < text_->children.size(); ++i) {
        if (!f(i, text_->keys[i], Node(*doc_, text_->children[i]))) return;
      }
      return;
    }
    if (!value_->is_object()) return;
    std::size_t i = 0;
    for (const auto& [k, v] : value_->get_ref<const nlohmann::json::object_t&>()) {
      if (!f(i++, k, Node(v))) return;
    }
  }

  // The value as a JSON value (a parsed text's repeated keys keep their last value).
  nlohmann::json to_value() const;

  // "null", "boolean `true`", "integer `5`", "floating point `1.0`", "string \"x\"",
  // "sequence" or "map".
  std::string describe() const;

  // Errors placed where the streaming reader would stand: after the value, or at its first
  // character for an array or object met where something else was expected.
  Error invalid_type(std::string_view expected) const;
  Error invalid_value(std::string_view expected) const;
  Error error_after(std::string message) const;
  // After member i's key (a repeated key is reported there).
  Error error_after_key(std::size_t i, std::string message) const;
  // On the first character of the value ("trailing characters", "expected value").
  Error error_on(std::string message) const;
  // Just before the first character of the value.
  Error error_before(std::string message) const;

 private:
  const nlohmann::json* value_ = nullptr;
  const TextDocument* doc_ = nullptr;
  const TextNode* text_ = nullptr;
  // For a JSON object, member iteration is cached on demand.
  mutable std::shared_ptr<std::vector<nlohmann::json::const_iterator>> members_;
  const std::vector<nlohmann::json::const_iterator>& object_members() const;
};

}  // namespace ledger_core::json
