#pragma once

// Record toolkit: one declarative field table per record drives reading (object and array form),
// writing as a JSON value (sorted keys), writing as text (declaration order, compact or pretty)
// and the record's JSON Schema (draft-07).
//
// Declaring a record:
//
//   struct DiagnosticRow {
//     std::string code;
//     std::string message;
//     std::optional<std::string> file;
//     std::optional<std::uint32_t> line;
//   };
//   template <>
//   struct ledger_core::json::Record<DiagnosticRow> {
//     static constexpr std::string_view name = "DiagnosticRow";
//     // static constexpr std::string_view description = "...";   // optional, schema root only
//     static constexpr auto fields = std::tuple{
//         field("code", &DiagnosticRow::code),
//         field("message", &DiagnosticRow::message),
//         field("file", &DiagnosticRow::file),
//         field("line", &DiagnosticRow::line),
//     };
//   };
//
// Field kinds follow the member's C++ type: std::string, bool, std::uint8/16/32/64_t,
// std::int32/64_t, double, nlohmann::json (any value), std::optional<T> (null or absent -> none),
// std::vector<T>, std::map<std::string, T>, another record (a "$ref" in schemas) and enumerations
// declared with Enum<E>. Field modifiers: `.usize()` (a 64-bit count: expects "usize", schema
// format "uint"), `.defaulted()` (absent key or missing trailing array element keeps the member's
// default, which the schema shows as "default"), `.omit_if_none()` (an optional written only
// when set), `.describe("...")`.
//
// Enumerations (values numbered from 0 in the order of `names`):
//
//   template <>
//   struct ledger_core::json::Enum<Platform> {
//     static constexpr std::string_view name = "Platform";
//     static constexpr std::array<std::string_view, 3> names{"desktop", "mobile", "server"};
//   };
//
// Other kinds: specialize Codec<T> with decode / encode / write / schema / schema_name (and
// optionally write_sorted: the text of encode's value, written without building it), e.g. a
// date held as a struct but carried as text:
//
//   template <>
//   struct ledger_core::json::Codec<Date> {
//     static Status decode(const Node& n, Date& out, const FieldOptions&) {
//       if (n.kind() != Kind::String) return make_unexpected(n.invalid_type("a string"));
//       auto d = Date::parse(n.string_value());
//       if (!d) return make_unexpected(n.error_after("无法解析日期：" + std::string(n.string_value())));
//       out = *d;
//       return {};
//     }
//     static nlohmann::json encode(const Date& d, const FieldOptions&) { return d.to_string(); }
//     static void write(const Date& d, Writer& w, const FieldOptions&) { w.string(d.to_string()); }
//     static nlohmann::json schema(SchemaContext&, const FieldOptions&) { return {{"type", "string"}}; }
//     static std::string schema_name() { return "String"; }
//   };
//
// Errors made through the Node (invalid_type, invalid_value, error_after) carry the position
// when the record is read from text.
//
// Use:
//   Result<DiagnosticRow, Error> r = decode<DiagnosticRow>(value);  // from a JSON value
//   Result<DiagnosticRow, Error> r = decode_text<DiagnosticRow>(text);  // errors carry positions
//   nlohmann::json v = to_value(row);         // keys sorted
//   std::string t = to_text(row);             // compact, keys in declaration order
//   std::string p = to_file_text(row);        // pretty, two spaces, final line feed
//   nlohmann::json s = schema<DiagnosticRow>();            // root document
//   nlohmann::json l = schema<std::vector<DiagnosticRow>>();  // "Array_of_DiagnosticRow"
// Error::text() gives the message ("missing field `code`", with " at line L column C" for text).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger_core/json/error.h"
#include "ledger_core/json/node.h"
#include "ledger_core/json/reader.h"
#include "ledger_core/json/writer.h"
#include "ledger_core/result.h"

namespace ledger_core::json {

using Status = Result<void, Error>;

enum class IntForm : std::uint8_t { Natural, Usize };

struct FieldOptions {
  IntForm int_form = IntForm::Natural;
  bool defaulted = false;
  bool omit_if_none = false;
  std::string_view description{};
};

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view name;
  M C::*member;
  FieldOptions options{};

  constexpr Field usize() const {
    Field f = *this;
    f.options.int_form = IntForm::Usize;
    return f;
  }
  constexpr Field defaulted() const {
    Field f = *this;
    f.options.defaulted = true;
    return f;
  }
  constexpr Field omit_if_none() const {
    Field f = *this;
    f.options.omit_if_none = true;
    return f;
  }
  constexpr Field describe(std::string_view text) const {
    Field f = *this;
    f.options.description = text;
    return f;
  }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return Field<C, M>{name, member, {}};
}

template <class T>
struct Record;
template <class T>
struct Enum;
template <class T, class = void>
struct Codec;

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};
template <class T>
concept IsEnum = requires {
  Enum<T>::name;
  Enum<T>::names;
};

// Sub-record and enumeration definitions collected while one schema document is built.
struct SchemaContext {
  nlohmann::json definitions = nlohmann::json::object();
};

inline constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema#";

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The schema of an optional value: "null" added to the base type, or anyOf for a reference.
nlohmann::json nullable(nlohmann::json inner);
// Wraps a field node with a description (an "allOf" around a reference).
nlohmann::json describe_node(nlohmann::json node, std::string_view description);
// Decoding of the unsigned / signed integer kinds; `expected` is "u32", "i64", ...
Status decode_unsigned(const Node& node, std::uint64_t max, std::string_view expected, std::uint64_t& out);
Status decode_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view expected,
                     std::int64_t& out);
// Enumeration value from its text or single-key map form; `index` receives the position in names.
Status decode_enum(const Node& node, const std::string_view* names, std::size_t count, std::size_t& index);
nlohmann::json integer_schema(std::string_view format, bool is_unsigned);

template <class Tuple, class F, std::size_t... I>
void with_field(const Tuple& fields, std::size_t index, F&& f, std::index_sequence<I...>) {
  ((I == index ? (void)f(std::get<I>(fields)) : (void)0), ...);
}

}  // namespace detail

// ---- built-in codecs -------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static Status decode(const Node& node, std::string& out, const FieldOptions&) {
    if (node.kind() != Kind::String) return make_unexpected(node.invalid_type("a string"));
    out = node.string_value();
    return {};
  }
  static nlohmann::json encode(const std::string& v, const FieldOptions&) { return v; }
  static void write(const std::string& v, Writer& w, const FieldOptions&) { w.string(v); }
  static nlohmann::json schema(SchemaContext&, const FieldOptions&) { return {{"type", "string"}}; }
  static std::string schema_name() { return "String"; }
};

template <>
struct Codec<bool> {
  static Status decode(const Node& node, bool& out, const FieldOptions&) {
    if (node.kind() != Kind::Bool) return make_unexpected(node.invalid_type("a boolean"));
    out = node.boolean();
    return {};
  }
  static nlohmann::json encode(bool v, const FieldOptions&) { return v; }
  static void write(bool v, Writer& w, const FieldOptions&) { w.boolean(v); }
  static nlohmann::json schema(SchemaContext&, const FieldOptions&) { return {{"type", "boolean"}}; }
  static std::string schema_name() { return "Boolean"; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view expected(const FieldOptions& o) {
    if (std::is_unsigned_v<T> && sizeof(T) == 8 && o.int_form == IntForm::Usize) return "usize";
    if constexpr (std::is_unsigned_v<T>) {
      return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
    } else {
      return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
    }
  }
  static constexpr std::string_view format(const FieldOptions& o) {
    if (std::is_unsigned_v<T> && sizeof(T) == 8 && o.int_form == IntForm::Usize) return "uint";
    if constexpr (std::is_unsigned_v<T>) {
      return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
    } else {
      return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
    }
  }
  static Status decode(const Node& node, T& out, const FieldOptions& o) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      auto st = detail::decode_unsigned(node, std::numeric_limits<T>::max(), expected(o), v);
      if (!st) return st;
      out = static_cast<T>(v);
    } else {
      std::int64_t v = 0;
      auto st = detail::decode_signed(node, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                      expected(o), v);
      if (!st) return st;
      out = static_cast<T>(v);
    }
    return {};
  }
  static nlohmann::json encode(T v, const FieldOptions&) { return v; }
  static void write(T v, Writer& w, const FieldOptions&) {
    if constexpr (std::is_unsigned_v<T>) {
      w.number(static_cast<std::uint64_t>(v));
    } else {
      w.number(static_cast<std::int64_t>(v));
    }
  }
  static nlohmann::json schema(SchemaContext&, const FieldOptions& o) {
    return detail::integer_schema(format(o), std::is_unsigned_v<T>);
  }
  static std::string schema_name() { return std::string(format(FieldOptions{})); }
};

template <>
struct Codec<double> {
  static Status decode(const Node& node, double& out, const FieldOptions&) {
    switch (node.kind()) {
      case Kind::Unsigned: out = static_cast<double>(node.unsigned_value()); return {};
      case Kind::Signed: out = static_cast<double>(node.signed_value()); return {};
      case Kind::Float: out = node.float_value(); return {};
      default: return make_unexpected(node.invalid_type("f64"));
    }
  }
  static nlohmann::json encode(double v, const FieldOptions&) { return v; }
  static void write(double v, Writer& w, const FieldOptions&) { w.number(v); }
  static nlohmann::json schema(SchemaContext&, const FieldOptions&) {
    return {{"format", "double"}, {"type", "number"}};
  }
  static std::string schema_name() { return "double"; }
};

// Any JSON value, held unchanged.
template <>
struct Codec<nlohmann::json> {
  static Status decode(const Node& node, nlohmann::json& out, const FieldOptions&) {
    out = node.to_value();
    return {};
  }
  static nlohmann::json encode(const nlohmann::json& v, const FieldOptions&) { return v; }
  static void write(const nlohmann::json& v, Writer& w, const FieldOptions&) { w.value(v); }
  static nlohmann::json schema(SchemaContext&, const FieldOptions&) { return true; }
  static std::string schema_name() { return "AnyValue"; }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool optional = true;
  static bool is_none(const std::optional<T>& v) { return !v.has_value(); }
  static Status decode(const Node& node, std::optional<T>& out, const FieldOptions& o) {
    if (node.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    auto st = Codec<T>::decode(node, inner, o);
    if (!st) return st;
    out = std::move(inner);
    return {};
  }
  static nlohmann::json encode(const std::optional<T>& v, const FieldOptions& o) {
    if (!v) return nullptr;
    return Codec<T>::encode(*v, o);
  }
  static void write(const std::optional<T>& v, Writer& w, const FieldOptions& o) {
    if (!v) {
      w.null();
    } else {
      Codec<T>::write(*v, w, o);
    }
  }
  static nlohmann::json schema(SchemaContext& ctx, const FieldOptions& o) {
    return detail::nullable(Codec<T>::schema(ctx, o));
  }
  static std::string schema_name() { return "Nullable_" + Codec<T>::schema_name(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status decode(const Node& node, std::vector<T>& out, const FieldOptions& o) {
    if (node.kind() != Kind::Array) return make_unexpected(node.invalid_type("a sequence"));
    std::vector<T> items;
    items.reserve(node.size());
    for (std::size_t i = 0; i < node.size(); ++i) {
      T item{};
      auto st = Codec<T>::decode(node.element(i), item, o);
      if (!st) return st;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
  static nlohmann::json encode(const std::vector<T>& v, const FieldOptions& o) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& item : v) arr.push_back(Codec<T>::encode(item, o));
    return arr;
  }
  static void write(const std::vector<T>& v, Writer& w, const FieldOptions& o) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(item, w, o);
    w.end_array();
  }
  static nlohmann::json schema(SchemaContext& ctx, const FieldOptions& o) {
    return {{"items", Codec<T>::schema(ctx, o)}, {"type", "array"}};
  }
  static std::string schema_name() { return "Array_of_" + Codec<T>::schema_name(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Status decode(const Node& node, std::map<std::string, T>& out, const FieldOptions& o) {
    if (node.kind() != Kind::Object) return make_unexpected(node.invalid_type("a map"));
    std::map<std::string, T> items;
    Status failed;
    node.each_member([&](std::size_t, std::string_view key, const Node& value) {
      T item{};
      failed = Codec<T>::decode(value, item, o);
      if (!failed) return false;
      items.insert_or_assign(std::string(key), std::move(item));
      return true;
    });
    if (!failed) return failed;
    out = std::move(items);
    return {};
  }
  static nlohmann::json encode(const std::map<std::string, T>& v, const FieldOptions& o) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, item] : v) obj[k] = Codec<T>::encode(item, o);
    return obj;
  }
  static void write(const std::map<std::string, T>& v, Writer& w, const FieldOptions& o) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      Codec<T>::write(item, w, o);
    }
    w.end_object();
  }
  static nlohmann::json schema(SchemaContext& ctx, const FieldOptions& o) {
    return {{"additionalProperties", Codec<T>::schema(ctx, o)}, {"type", "object"}};
  }
  static std::string schema_name() { return "Map_of_" + Codec<T>::schema_name(); }
};

template <class E>
  requires IsEnum<E>
struct Codec<E> {
  static constexpr std::size_t count = Enum<E>::names.size();
  static std::string_view text(E v) {
    auto i = static_cast<std::size_t>(v);
    return i < count ? Enum<E>::names[i] : std::string_view{};
  }
  static Status decode(const Node& node, E& out, const FieldOptions&) {
    std::size_t index = 0;
    auto st = detail::decode_enum(node, Enum<E>::names.data(), count, index);
    if (!st) return st;
    out = static_cast<E>(index);
    return {};
  }
  static nlohmann::json encode(E v, const FieldOptions&) { return std::string(text(v)); }
  static void write(E v, Writer& w, const FieldOptions&) { w.string(text(v)); }
  static nlohmann::json schema(SchemaContext& ctx, const FieldOptions&) {
    std::string name(Enum<E>::name);
    if (!ctx.definitions.contains(name)) {
      nlohmann::json values = nlohmann::json::array();
      for (auto n : Enum<E>::names) values.push_back(std::string(n));
      ctx.definitions[name] = {{"enum", values}, {"type", "string"}};
    }
    return {{"$ref", "#/definitions/" + name}};
  }
  static std::string schema_name() { return std::string(Enum<E>::name); }
};

// ---- records ---------------------------------------------------------------------------------

namespace detail {

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class F>
constexpr bool field_optional(const F&) {
  return IsOptional<typename F::Member>::value;
}

template <class T>
std::string record_expectation() {
  constexpr std::size_t n = field_count<T>();
  return "struct " + std::string(Record<T>::name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

template <class T, class F>
Status decode_field(const F& f, const Node& node, T& out) {
  return Codec<typename F::Member>::decode(node, out.*(f.member), f.options);
}

template <class T>
Status decode_record(const Node& node, T& out) {
  constexpr std::size_t n = field_count<T>();
  const auto& fields = Record<T>::fields;
  constexpr auto seq = std::make_index_sequence<n>{};
  const auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.name...}; }, fields);

  if (node.kind() == Kind::Object) {
    std::array<bool, n> seen{};
    Status failed;
    node.each_member([&](std::size_t m, std::string_view key, const Node& value) {
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (names[i] == key) {
          index = i;
          break;
        }
      }
      if (index == n) return true;
      if (seen[index]) {
        failed = make_unexpected(node.error_after_key(m, "duplicate field `" + std::string(key) + "`"));
        return false;
      }
      seen[index] = true;
      with_field(fields, index, [&](const auto& f) { failed = decode_field(f, value, out); }, seq);
      return static_cast<bool>(failed);
    });
    if (!failed) return failed;
    Status missing;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (missing && !seen[i]) {
                  using M = typename std::remove_cvref_t<decltype(f)>::Member;
                  if (f.options.defaulted) {
                    // keeps the member's own default
                  } else if constexpr (IsOptional<M>::value) {
                    out.*(f.member) = M{};
                  } else {
                    missing = make_unexpected(node.error_after("missing field `" + std::string(f.name) + "`"));
                  }
                }
                ++i;
              }(),
              ...);
        },
        fields);
    return missing;
  }

  if (node.kind() == Kind::Array) {
    Status st;
    std::size_t i = 0;
    bool stop = false;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (stop) return;
                if (i < node.size()) {
                  st = decode_field(f, node.element(i), out);
                  if (!st) stop = true;
                } else if (!f.options.defaulted) {
                  // The position of the first field that cannot be filled: past a defaulted
                  // field it is larger than the number of elements given.
                  st = make_unexpected(node.error_after("invalid length " + std::to_string(i) +
                                                        ", expected " + record_expectation<T>()));
                  stop = true;
                }
                ++i;
              }(),
              ...);
        },
        fields);
    if (!st) return st;
    if (node.size() > n) {
      if (node.from_text()) return make_unexpected(node.element(n).error_on("trailing characters"));
      return make_unexpected(Error{"invalid length " + std::to_string(node.size()) +
                                   ", expected fewer elements in array"});
    }
    return {};
  }
  return make_unexpected(node.invalid_type("struct " + std::string(Record<T>::name)));
}

template <class T>
void write_members(const T& v, Writer& w) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::Member;
              if constexpr (IsOptional<M>::value) {
                if (f.options.omit_if_none && !(v.*(f.member)).has_value()) return;
              }
              w.key(f.name);
              Codec<M>::write(v.*(f.member), w, f.options);
            }(),
            ...);
      },
      Record<T>::fields);
}

template <class T>
nlohmann::json encode_record(const T& v) {
  nlohmann::json obj = nlohmann::json::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::Member;
              if constexpr (IsOptional<M>::value) {
                if (f.options.omit_if_none && !(v.*(f.member)).has_value()) return;
              }
              obj[std::string(f.name)] = Codec<M>::encode(v.*(f.member), f.options);
            }(),
            ...);
      },
      Record<T>::fields);
  return obj;
}

template <class T>
constexpr std::string_view record_description() {
  if constexpr (requires { Record<T>::description; }) {
    return Record<T>::description;
  } else {
    return {};
  }
}

template <class T>
nlohmann::json object_node(SchemaContext& ctx) {
  nlohmann::json node = nlohmann::json::object();
  nlohmann::json properties = nlohmann::json::object();
  std::vector<std::string> required;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::Member;
              nlohmann::json field_node = Codec<M>::schema(ctx, f.options);
              if (!f.options.description.empty()) {
                field_node = describe_node(std::move(field_node), f.options.description);
              }
              if (f.options.defaulted && field_node.is_object()) {
                // A field with a default shows it, as the member of a default-built record holds it.
                field_node["default"] = Codec<M>::encode(T{}.*(f.member), f.options);
              }
              properties[std::string(f.name)] = std::move(field_node);
              if (!IsOptional<M>::value && !f.options.defaulted) required.emplace_back(f.name);
            }(),
            ...);
      },
      Record<T>::fields);
  if (!record_description<T>().empty()) node["description"] = std::string(record_description<T>());
  if (!properties.empty()) node["properties"] = std::move(properties);
  if (!required.empty()) {
    std::sort(required.begin(), required.end());
    node["required"] = required;
  }
  node["type"] = "object";
  return node;
}

}  // namespace detail

template <class T>
  requires IsRecord<T>
struct Codec<T> {
  static Status decode(const Node& node, T& out, const FieldOptions&) { return detail::decode_record(node, out); }
  static nlohmann::json encode(const T& v, const FieldOptions&) { return detail::encode_record(v); }
  static void write(const T& v, Writer& w, const FieldOptions&) {
    w.begin_object();
    detail::write_members(v, w);
    w.end_object();
  }
  static nlohmann::json schema(SchemaContext& ctx, const FieldOptions&) {
    std::string name(Record<T>::name);
    if (!ctx.definitions.contains(name)) {
      ctx.definitions[name] = nullptr;  // placeholder, so a record that refers to itself ends
      ctx.definitions[name] = detail::object_node<T>(ctx);
    }
    return {{"$ref", "#/definitions/" + name}};
  }
  static std::string schema_name() { return std::string(Record<T>::name); }
};

// ---- text in value order ----------------------------------------------------------------------

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// The positions of a record's fields in the byte order of their names.
template <class T>
constexpr auto sorted_field_order() {
  constexpr std::size_t n = field_count<T>();
  const auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.name...}; }, Record<T>::fields);
  std::array<std::size_t, n> order{};
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && names[order[j]] < names[order[j - 1]]; --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  return order;
}

template <class T>
void write_sorted(const T& v, Writer& w, const FieldOptions& o);

template <class T>
void write_sorted_record(const T& v, Writer& w) {
  constexpr std::size_t n = field_count<T>();
  static constexpr auto order = sorted_field_order<T>();
  w.begin_object();
  for (std::size_t index : order) {
    with_field(
        Record<T>::fields, index,
        [&](const auto& f) {
          using M = typename std::remove_cvref_t<decltype(f)>::Member;
          if constexpr (IsOptional<M>::value) {
            if (f.options.omit_if_none && !(v.*(f.member)).has_value()) return;
          }
          w.key(f.name);
          write_sorted(v.*(f.member), w, f.options);
        },
        std::make_index_sequence<n>{});
  }
  w.end_object();
}

// Writes exactly the text that writing to_value(v) would give, without building the value.
template <class T>
void write_sorted(const T& v, Writer& w, const FieldOptions& o) {
  if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.null();
    } else {
      write_sorted(*v, w, o);
    }
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& item : v) write_sorted(item, w, o);
    w.end_array();
  } else if constexpr (IsStringMap<T>::value) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      write_sorted(item, w, o);
    }
    w.end_object();
  } else if constexpr (IsRecord<T>) {
    write_sorted_record(v, w);
  } else if constexpr (requires { Codec<T>::write_sorted(v, w, o); }) {
    // A kind of its own that knows how to write its value's text.
    Codec<T>::write_sorted(v, w, o);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> || IsEnum<T> ||
                       std::is_same_v<T, nlohmann::json>) {
    // The value these encode to is written the same way as they write themselves (a JSON
    // value's objects are already in key order).
    Codec<T>::write(v, w, o);
  } else {
    w.value(Codec<T>::encode(v, o));
  }
}

}  // namespace detail

// ---- entry points ----------------------------------------------------------------------------

// Reads a T from a view (a JSON value or a parsed text).
template <class T>
Result<T, Error> decode(const Node& node) {
  T out{};
  auto st = Codec<T>::decode(node, out, FieldOptions{});
  if (!st) return make_unexpected(std::move(st.error()));
  return out;
}

// Reads a T from a JSON value; errors have no position.
template <class T>
Result<T, Error> decode(const nlohmann::json& value) {
  return decode<T>(Node(value));
}

// Reads a T from JSON text (one value, blanks around it allowed): syntax errors and record
// errors carry " at line L column C"; a repeated key fails with "duplicate field `k`".
template <class T>
Result<T, Error> decode_text(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return make_unexpected(std::move(doc.error()));
  return decode<T>(Node(*doc));
}

// The record (or any supported value) as a JSON value: objects sorted by key.
template <class T>
nlohmann::json to_value(const T& v) {
  return Codec<T>::encode(v, FieldOptions{});
}

// Writes `v` into a writer; records list their keys in declaration order.
template <class T>
void write(const T& v, Writer& w) {
  Codec<T>::write(v, w, FieldOptions{});
}

// Writes `v` as its JSON value would be written (record keys in byte order), without building
// the value: to_text(to_value(v)) and this give the same text.
template <class T>
void write_sorted(const T& v, Writer& w) {
  detail::write_sorted(v, w, FieldOptions{});
}

// Writes a record's members into an object the caller has already opened (flattened forms).
template <class T>
  requires IsRecord<T>
void write_members(const T& v, Writer& w) {
  detail::write_members(v, w);
}

// Compact text, record keys in declaration order.
template <class T>
std::string to_text(const T& v) {
  std::string out;
  out.reserve(128);
  Writer w(out);
  write(v, w);
  return out;
}

// Pretty text (two-space indentation), record keys in declaration order, no final line feed.
template <class T>
std::string to_pretty_text(const T& v) {
  std::string out;
  Writer w(out, true);
  write(v, w);
  return out;
}

// The form of files kept in the metadata folder: pretty text followed by one line feed.
template <class T>
std::string to_file_text(const T& v) {
  std::string out = to_pretty_text(v);
  out.push_back('\n');
  return out;
}

// The root JSON Schema (draft-07) document of a record, or of a list of records ("Array_of_R").
template <class T>
nlohmann::json schema() {
  SchemaContext ctx;
  nlohmann::json root;
  if constexpr (IsRecord<T>) {
    root = detail::object_node<T>(ctx);
  } else {
    root = Codec<T>::schema(ctx, FieldOptions{});
  }
  root["$schema"] = std::string(kDraft07);
  root["title"] = Codec<T>::schema_name();
  if (!ctx.definitions.empty()) root["definitions"] = std::move(ctx.definitions);
  return root;
}

}  // namespace ledger_core::json
