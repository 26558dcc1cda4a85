/*
 * Lets callers read JSON through one interface, whether it is a parsed text or an nlohmann value.
 * A Node with text_ set reads the flat node array of its document, where the children of a
 * container lie side by side from `first` on; otherwise it reads value_. Only the text form knows
 * offsets, so only its errors get a line and column, which error_at() works out from the offset.
 * Nodes point at their document or value, which must outlive them and stay unchanged.
 */
#include "ledger_core/json/node.h"

#include <algorithm>

namespace ledger_core::json {

Error TextDocument::error_at(std::string message, std::size_t index) const {
  index = std::min(index, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{std::move(message), line, index - line_start};
}

namespace {

// Recurses once per nesting level; the parser's depth limit keeps that bounded for documents it
// made.
nlohmann::json convert(const TextDocument& doc, const TextNode& n) {
  switch (n.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return n.boolean;
    case Kind::Unsigned: return n.unsigned_value;
    case Kind::Signed: return n.signed_value;
    case Kind::Float: return n.float_value;
    case Kind::String: return std::string(doc.string_of(n));
    case Kind::Array: {
      nlohmann::json arr = nlohmann::json::array();
      // The underlying vector is taken so that room for all items can be reserved before they are
      // added.
      auto& items = arr.get_ref<nlohmann::json::array_t&>();
      items.reserve(n.count);
      for (std::size_t i = 0; i < n.count; ++i) items.push_back(convert(doc, doc.nodes[n.first + i]));
      return arr;
    }
    case Kind::Object: {
      nlohmann::json obj = nlohmann::json::object();
      auto& members = obj.get_ref<nlohmann::json::object_t&>();
      for (std::size_t i = 0; i < n.count; ++i) {
        const TextNode& child = doc.nodes[n.first + i];
        // A repeated key keeps its last value: {"a":1,"a":2} becomes {"a":2}. The text form itself
        // still holds both members.
        members.insert_or_assign(std::string(doc.key_of(child)), convert(doc, child));
      }
      return obj;
    }
  }
  // Reached only with a kind outside the enumeration.
  return nullptr;
}

}  // namespace

Kind Node::kind() const {
  if (text_) return text_->kind;
  switch (value_->type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return Kind::Null;
    case nlohmann::json::value_t::boolean: return Kind::Bool;
    case nlohmann::json::value_t::number_unsigned: return Kind::Unsigned;
    case nlohmann::json::value_t::number_integer:
      // Values built in code hold non-negative integers as signed; they read as unsigned.
      return value_->get_ref<const nlohmann::json::number_integer_t&>() < 0 ? Kind::Signed : Kind::Unsigned;
    case nlohmann::json::value_t::number_float: return Kind::Float;
    case nlohmann::json::value_t::string: return Kind::String;
    // Binary data reports itself as an array, though size() gives 0 for it, so it reads as an
    // empty one.
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary: return Kind::Array;
    case nlohmann::json::value_t::object: return Kind::Object;
  }
  return Kind::Null;
}

bool Node::boolean() const {
  if (text_) return text_->boolean;
  return value_->is_boolean() && value_->get<bool>();
}

std::uint64_t Node::unsigned_value() const {
  if (text_) return text_->unsigned_value;
  if (value_->is_number_unsigned()) return value_->get<std::uint64_t>();
  // A negative number would wrap to a huge one here. kind() calls such a value Signed, so ask it
  // first, as describe() does.
  if (value_->is_number_integer()) return static_cast<std::uint64_t>(value_->get<std::int64_t>());
  return 0;
}

std::int64_t Node::signed_value() const {
  if (text_) return text_->signed_value;
  if (value_->is_number_integer()) return value_->get<std::int64_t>();
  return 0;
}

double Node::float_value() const {
  if (text_) return text_->float_value;
  if (value_->is_number_float()) return value_->get<double>();
  return 0.0;
}

std::string_view Node::string_value() const {
  if (text_) return doc_->string_of(*text_);
  // The view points into the string held by the value and lives no longer than that string.
  if (value_->is_string()) return value_->get_ref<const std::string&>();
  return {};
}

// For an object in text form this counts repeated keys separately, so it can exceed the size of
// what to_value() returns.
std::size_t Node::size() const {
  if (text_) return text_->kind == Kind::Array || text_->kind == Kind::Object ? text_->count : 0;
  if (value_->is_array() || value_->is_object()) return value_->size();
  return 0;
}

// `i` is not checked: it must be below size(), and the node must be an array.
Node Node::element(std::size_t i) const {
  if (text_) return Node(*doc_, doc_->nodes[text_->first + i]);
  return Node((*value_)[i]);
}

// An nlohmann object has no access by position, so its iterators are collected on first use, and
// key() and member() then find entry i directly. Changing the object after that could leave the
// iterators dangling.
const std::vector<nlohmann::json::const_iterator>& Node::object_members() const {
  if (!members_) {
    members_ = std::make_shared<std::vector<nlohmann::json::const_iterator>>();
    members_->reserve(value_->size());
    for (auto it = value_->cbegin(); it != value_->cend(); ++it) members_->push_back(it);
  }
  return *members_;
}

std::string_view Node::key(std::size_t i) const {
  if (text_) return doc_->key_of(doc_->nodes[text_->first + i]);
  return object_members()[i].key();
}

// Uses the same order as key(), so the same `i` gives a key and its value. Text keeps the order as
// written; an nlohmann object has its own.
Node Node::member(std::size_t i) const {
  if (text_) return Node(*doc_, doc_->nodes[text_->first + i]);
  return Node(object_members()[i].value());
}

nlohmann::json Node::to_value() const {
  if (text_) return convert(*doc_, *text_);
  return *value_;
}

std::string Node::describe() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return describe_bool(boolean());
    case Kind::Unsigned: return describe_unsigned(unsigned_value());
    case Kind::Signed: return describe_signed(signed_value());
    case Kind::Float: return describe_float(float_value());
    case Kind::String: return describe_string(string_value());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

Error Node::invalid_type(std::string_view expected) const {
  std::string message = "invalid type: " + describe() + ", expected " + std::string(expected);
  // The streaming reader reads a scalar before it finds the mismatch, but stops in front of the
  // bracket of an array or object.
  Kind k = kind();
  if (k == Kind::Array || k == Kind::Object) return error_before(std::move(message));
  return error_after(std::move(message));
}

// The kind was right and only the value is wrong, so the whole value has been read and the
// position is its end, for containers too.
Error Node::invalid_value(std::string_view expected) const {
  return error_after("invalid value: " + describe() + ", expected " + std::string(expected));
}

Error Node::error_after(std::string message) const {
  if (!text_) return Error{std::move(message)};
  // `end` is the offset just past the value, so the column lands on its last character: for the
  // text 12, end is 2 and so is the column.
  return doc_->error_at(std::move(message), text_->end);
}

Error Node::error_after_key(std::size_t i, std::string message) const {
  if (!text_) return Error{std::move(message)};
  // `key_end` is the offset of the colon. In {"a": 1} it is 4, and column 4 is the key's closing
  // quote.
  return doc_->error_at(std::move(message), doc_->nodes[text_->first + i].key_end);
}

Error Node::error_on(std::string message) const {
  if (!text_) return Error{std::move(message)};
  // One past the start makes the column that of the value's first character.
  return doc_->error_at(std::move(message), text_->begin + 1);
}

Error Node::error_before(std::string message) const {
  if (!text_) return Error{std::move(message)};
  // The column is that of the character in front of the value, or 0 when the value opens its line.
  return doc_->error_at(std::move(message), text_->begin);
}

}  // namespace ledger_core::json
