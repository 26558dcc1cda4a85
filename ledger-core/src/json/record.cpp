/*
 * Builds JSON Schema fragments and decodes parsed nodes into integers and enum indexes. The schema
 * helpers take a node by value and return the result, wrapping a reference rather than adding
 * keywords to it. The decoders switch on the node's kind and write their output argument only on
 * success, so after an error it keeps its old value.
 */
#include "ledger_core/json/record.h"

namespace ledger_core::json::detail {

// {"type":"string"} becomes {"type":["string","null"]}, and a type list that already holds "null"
// stays as it is. A boolean schema comes back unchanged; whatever has no type to extend is wrapped
// in anyOf.
nlohmann::json nullable(nlohmann::json inner) {
  if (inner.is_boolean()) return inner;
  if (inner.is_object() && inner.contains("$ref")) {
    return {{"anyOf", nlohmann::json::array({std::move(inner), {{"type", "null"}}})}};
  }
  if (inner.is_object() && inner.contains("type")) {
    auto& type = inner["type"];
    if (type.is_string()) {
      type = nlohmann::json::array({type, "null"});
    } else if (type.is_array() && std::find(type.begin(), type.end(), "null") == type.end()) {
      type.push_back("null");
    }
    return inner;
  }
  return {{"anyOf", nlohmann::json::array({std::move(inner), {{"type", "null"}}})}};
}

// Older JSON Schema drafts ignore keywords beside $ref, so a reference goes inside allOf and the
// description beside that. A node that is not an object comes back without the description.
nlohmann::json describe_node(nlohmann::json node, std::string_view description) {
  if (node.is_object() && node.contains("$ref")) {
    return {{"allOf", nlohmann::json::array({std::move(node)})}, {"description", std::string(description)}};
  }
  if (node.is_object()) node["description"] = std::string(description);
  return node;
}

nlohmann::json integer_schema(std::string_view format, bool is_unsigned) {
  nlohmann::json node = {{"format", std::string(format)}, {"type", "integer"}};
  // A float, so Writer prints 0.0 and not 0.
  if (is_unsigned) node["minimum"] = 0.0;
  return node;
}

// A Signed node is refused whatever its value. With max 255, Unsigned 255 is stored and 256 is an
// invalid value.
Status decode_unsigned(const Node& node, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  switch (node.kind()) {
    case Kind::Unsigned: {
      std::uint64_t v = node.unsigned_value();
      if (v > max) return make_unexpected(node.invalid_value(expected));
      out = v;
      return {};
    }
    case Kind::Signed: return make_unexpected(node.invalid_value(expected));
    default: return make_unexpected(node.invalid_type(expected));
  }
}

// Needs min <= 0 <= max: the Unsigned branch never looks at min, and a negative max would become
// huge in the cast.
Status decode_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view expected,
                     std::int64_t& out) {
  switch (node.kind()) {
    case Kind::Unsigned: {
      std::uint64_t v = node.unsigned_value();
      if (v > static_cast<std::uint64_t>(max)) return make_unexpected(node.invalid_value(expected));
      out = static_cast<std::int64_t>(v);
      return {};
    }
    case Kind::Signed: {
      std::int64_t v = node.signed_value();
      if (v < min || v > max) return make_unexpected(node.invalid_value(expected));
      out = v;
      return {};
    }
    default: return make_unexpected(node.invalid_type(expected));
  }
}

namespace {

std::size_t find_name(std::string_view text, const std::string_view* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == text) return i;
  }
  return count;
}

}  // namespace

// Takes a name as a string or as the single key of an object holding null: with names a and b,
// both "b" and {"b":null} give index 1.
Status decode_enum(const Node& node, const std::string_view* names, std::size_t count, std::size_t& index) {
  switch (node.kind()) {
    case Kind::String: {
      std::size_t i = find_name(node.string_value(), names, count);
      if (i == count) return make_unexpected(node.error_after(unknown_variant_text(node.string_value(), names, count)));
      index = i;
      return {};
    }
    case Kind::Object: {
      if (node.size() == 0) {
        if (node.from_text()) return make_unexpected(node.error_after("expected value"));
        return make_unexpected(node.invalid_value("map with a single key"));
      }
      // Text input passes this check, so an unknown name or a bad payload is reported before the
      // extra member.
      if (node.size() > 1 && !node.from_text()) return make_unexpected(node.invalid_value("map with a single key"));
      std::string_view key = node.key(0);
      std::size_t i = find_name(key, names, count);
      if (i == count) return make_unexpected(node.error_after_key(0, unknown_variant_text(key, names, count)));
      Node payload = node.member(0);
      if (!payload.is_null()) return make_unexpected(payload.invalid_type("unit"));
      // Text keeps reading after the one member and refuses anything but the closing brace.
      if (node.size() > 1) return make_unexpected(payload.error_after("expected value"));
      index = i;
      return {};
    }
    default:
      if (node.from_text()) return make_unexpected(node.error_on("expected value"));
      return make_unexpected(node.invalid_type("string or map"));
  }
}

}  // namespace ledger_core::json::detail
