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
// included, and every value knows where it lies in the text. Nodes live in their document: the
// children of an array or object are `count` consecutive nodes from `first`, texts are slices of
// the document's string buffer.
struct TextNode {
  Kind kind = Kind::Null;
  bool boolean = false;
  union {
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value;
    double float_value;
  };
  std::uint32_t first = 0;       // first child (array elements, object member values)
  std::uint32_t count = 0;       // number of children
  std::uint32_t text_at = 0;     // string value: offset and length in the string buffer
  std::uint32_t text_size = 0;
  std::uint32_t key_at = 0;      // as an object member: its key in the string buffer
  std::uint32_t key_size = 0;
  std::uint32_t key_end = 0;     // as an object member: byte index after its key and the blanks after it
  std::uint32_t begin = 0;       // byte index of the value's first character
  std::uint32_t end = 0;         // byte index after the value's last character
};

// A parsed JSON text: the source (for line and column numbers), its nodes and its one root.
struct TextDocument {
  std::string text;
  std::vector<TextNode> nodes;
  std::string strings;
  std::size_t root = 0;

  std::string_view string_of(const TextNode& n) const { return {strings.data() + n.text_at, n.text_size}; }
  std::string_view key_of(const TextNode& n) const { return {strings.data() + n.key_at, n.key_size}; }
  const TextNode& root_node() const { return nodes[root]; }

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
  // The root value of a parsed text.
  explicit Node(const TextDocument& doc) : doc_(&doc), text_(&doc.root_node()) {}

  bool from_text() const { return text_ != nullptr; }
  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }

  bool boolean() const;
  std::uint64_t unsigned_value() const;
  std::int64_t signed_value() const;
  double float_value() const;
  std::string_view string_value() const;

  // Arrays: element count and element i. Objects: member count, key and value of member i, in
  // visiting order (sorted for a JSON value, text order for a parsed text).
  std::size_t size() const;
  Node element(std::size_t i) const;
  std::string_view key(std::size_t i) const;
  Node member(std::size_t i) const;

  // Calls f(i, key, value) for each object member in visiting order until f returns false;
  // cheaper than key(i) / member(i) for a whole pass.
  template <class F>
  void each_member(F&& f) const {
    if (text_) {
      for (std::size_t i = 0; i < text_->count; ++i) {
        const TextNode& child = doc_->nodes[text_->first + i];
        if (!f(i, doc_->key_of(child), Node(*doc_, child))) return;
      }
      return;
    }
    if (!value_->is_object()) return;
    std::size_t i = 0;
    for (const auto& [k, v] : value_->get_ref<const nlohmann::json::object_t&>()) {
      if (!f(i++, std::string_view(k), Node(v))) return;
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
