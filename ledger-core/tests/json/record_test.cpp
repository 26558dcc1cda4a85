/*
 * Exercises the mapping between C++ structs and JSON through sample types whose Record and Enum
 * specializations list names and members. Decoding runs along two paths: decode works on an
 * already parsed value and gives errors without positions, while decode_text reads the text itself
 * and adds line and column. Both must build the same object from valid input, though some of their
 * error texts differ. Writing likewise goes either through to_value or straight to text, with
 * different key order. The schema tests and a seeded run of random edits use the same
 * declarations.
 */
#include "ledger_core/json/record.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <optional>
#include <string>
#include <vector>

namespace sample {

enum class Color : std::uint8_t { Red, Green, Blue };

struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const Point&) const = default;
};

// Mixes the member kinds under test: string, optional, list of records, map with optional values,
// enumeration, unsigned, signed and floating point. The defaulted comparison lets whole objects be
// checked after a round trip.
struct Shape {
  std::string name;
  std::optional<std::string> note;
  std::vector<Point> points;
  std::map<std::string, std::optional<std::string>> tags;
  Color color = Color::Red;
  std::uint64_t count = 0;
  std::int64_t offset = 0;
  double scale = 1.0;
  bool operator==(const Shape&) const = default;
};

// Keeps params as raw JSON, so whatever value stands there is carried through without a type
// check.
struct Message {
  std::uint64_t id = 0;
  std::string method;
  nlohmann::json params;
  bool operator==(const Message&) const = default;
};

struct Nothing {
  bool operator==(const Nothing&) const = default;
};

}  // namespace sample

template <>
struct ledger_core::json::Enum<sample::Color> {
  static constexpr std::string_view name = "Color";
  // Must follow the order of the enumerators, whose values serve as indexes: Green is 1 and so
  // reads as "green".
  static constexpr std::array<std::string_view, 3> names{"red", "green", "blue"};
};

template <>
struct ledger_core::json::Record<sample::Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::tuple{field("x", &sample::Point::x), field("y", &sample::Point::y)};
};

template <>
struct ledger_core::json::Record<sample::Shape> {
  using T = sample::Shape;
  static constexpr std::string_view name = "Shape";
  static constexpr std::string_view description = "一个`形状`。";
  // The order here is the order of elements in the array form and of keys in directly written
  // text. Moving an entry changes both. usize() makes errors on count say "usize", where a plain
  // 64-bit unsigned field says "u64", and gives it the schema format "uint".
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("note", &T::note),
      field("points", &T::points),
      field("tags", &T::tags),
      field("color", &T::color),
      field("count", &T::count).usize(),
      field("offset", &T::offset),
      field("scale", &T::scale),
  };
};

template <>
struct ledger_core::json::Record<sample::Message> {
  using T = sample::Message;
  static constexpr std::string_view name = "Message";
  // Since params is defaulted and last, an array of two elements is a complete message, with
  // params left null.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("method", &T::method),
      field("params", &T::params).defaulted(),
  };
};

template <>
struct ledger_core::json::Record<sample::Nothing> {
  static constexpr std::string_view name = "Nothing";
  static constexpr std::string_view description = "无输入。";
  static constexpr auto fields = std::tuple<>{};
};

namespace ledger_core::json {
namespace {

using sample::Color;
using sample::Message;
using sample::Point;
using sample::Shape;

// Mixes forms on purpose: the second point is an array, the tags are out of order and scale is an
// integer literal for a double member.
const char* kShapeText =
    R"({"name":"n","note":null,"points":[{"x":1,"y":2},[3,4]],"tags":{"b":null,"a":"x"},"color":"green","count":7,"offset":-5,"scale":2})";

Shape expected_shape() {
  return Shape{"n", std::nullopt, {{1, 2}, {3, 4}}, {{"a", "x"}, {"b", std::nullopt}}, Color::Green, 7, -5, 2.0};
}

// Returns a marker when decoding succeeds, so an input that should fail is reported as a text
// mismatch.
std::string value_error(const nlohmann::json& v) {
  auto r = decode<Shape>(v);
  return r ? "<decoded>" : r.error().text();
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  auto v = parse(kShapeText);
  ASSERT_TRUE(v);
  auto from_value = decode<Shape>(*v);
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(*from_value, expected_shape());
  auto from_text = decode_text<Shape>(kShapeText);
  ASSERT_TRUE(from_text) << from_text.error().text();
  EXPECT_EQ(*from_text, expected_shape());
  // An array is matched to the fields by position, so all eight values must stand in declared
  // order.
  auto positional = decode<Shape>(*parse(R"(["n",null,[],{},"blue",0,0,0.5])"));
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->color, Color::Blue);
  EXPECT_EQ(positional->scale, 0.5);
}

// An optional member may be missing without being declared defaulted. An enumeration can also be
// written as an object whose single key is the variant and whose value is null, as color is here.
TEST(JsonRecord, AbsentOptionalIsNoneAndUnknownKeysAreSkipped) {
  auto r = decode<Shape>(*parse(
      R"({"extra":[1,{"deep":true}],"name":"n","points":[],"tags":{},"color":{"red":null},"count":0,"offset":0,"scale":0})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->note, std::nullopt);
  EXPECT_EQ(r->color, Color::Red);
}

// A bad value in a field that is present is reported ahead of missing fields: `{"name":5}`
// complains about the integer, not about the absent points. Among missing fields the first
// declared one is named. Range errors are kept apart from type errors: 4294967296 is one past the
// largest u32 and gives "invalid value", while 1.0 is refused as a floating point type even though
// it is whole.
TEST(JsonRecord, ValueReaderTexts) {
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}", "missing field `name`"},
      {R"({"note":"x"})", "missing field `name`"},
      {R"({"name":"n","points":[],"tags":{},"color":"red","count":0,"offset":0})", "missing field `scale`"},
      {R"(["n",null,[],{},"red",0,0])", "invalid length 7, expected struct Shape with 8 elements"},
      {R"(["n",null,[],{},"red",0,0,1,9])", "invalid length 9, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct Shape"},
      {"\"x\"", "invalid type: string \"x\", expected struct Shape"},
      {"null", "invalid type: null, expected struct Shape"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","note":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":"n","points":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":"n","points":[[1]]})", "invalid length 1, expected struct Point with 2 elements"},
      {R"({"name":"n","points":[{"x":1,"y":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","points":[{"x":-1,"y":0}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"n","points":[{"x":1.0,"y":0}]})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"name":"n","points":[{"x":1e20,"y":0}]})",
       "invalid type: floating point `100000000000000000000.0`, expected u32"},
      {R"({"name":"n","points":[{"x":"1","y":0}]})", "invalid type: string \"1\", expected u32"},
      {R"({"name":"n","tags":[]})", "invalid type: sequence, expected a map"},
      {R"({"name":"n","tags":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({"name":"n","color":{"red":true}})", "invalid type: boolean `true`, expected unit"},
      {R"({"name":"n","color":{}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"n","color":{"red":null,"blue":null}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"n","color":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"count":-1,"name":"n"})", "invalid value: integer `-1`, expected usize"},
      {R"({"name":"n","offset":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"n","scale":"1"})", "invalid type: string \"1\", expected f64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    // Each case must be valid JSON, so that the error compared below comes from decoding and not
    // from parsing.
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(value_error(*v), c.error);
  }
}

// The column shows how far the reader had got. `{"method":"execute"}` is 20 characters long and
// the missing id is noticed at the closing brace, hence column 20. A repeated known key is refused
// at the end of its second name, whereas parse keeps the last value. Surplus array elements read
// as "trailing characters" here, not as the length error that decode gives.
TEST(JsonRecord, TextReaderTextsCarryPositions) {
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"method":"execute"})", "missing field `id` at line 1 column 20"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":1,"method":"hello","id":2})", "duplicate field `id` at line 1 column 29"},
      {R"({"id":-1,"method":"x"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.0,"method":"x"})", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {R"({"id":"1","method":"x"})", "invalid type: string \"1\", expected u64 at line 1 column 9"},
      {R"({"id":[1],"method":"x"})", "invalid type: sequence, expected u64 at line 1 column 6"},
      {"[1]", "invalid length 1, expected struct Message with 3 elements at line 1 column 3"},
      {R"([1,"m",null,4])", "trailing characters at line 1 column 13"},
      {"5", "invalid type: integer `5`, expected struct Message at line 1 column 1"},
      {"\n  null", "invalid type: null, expected struct Message at line 2 column 6"},
      {R"({"id":1,"method":"x"} [)", "trailing characters at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_text<Message>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto shortest = decode_text<Message>(R"([7,"close"])");
  ASSERT_TRUE(shortest);
  EXPECT_EQ(*shortest, (Message{7, "close", nullptr}));
  // The largest 64-bit id must survive exactly; passing through a double would round it.
  auto big = decode_text<Message>(R"({"id":18446744073709551615,"method":"m","params":{"k":[1]}})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->id, UINT64_MAX);
  EXPECT_EQ(big->params, nlohmann::json::parse(R"({"k":[1]})"));
}

// Each valid form is read as a list element and each invalid one also on its own. A bare 5 gives
// the reader's general "expected value", unlike decode, which names the integer and asks for a
// string or map.
TEST(JsonRecord, TextReaderOfEnumerations) {
  struct {
    std::string text;
    std::string result;
  } cases[] = {
      {R"("green")", "green"},
      {R"({"blue":null})", "blue"},
      {R"("Green")", "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 7"},
      {R"({"red":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {"5", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_text<std::vector<Color>>("[" + c.text + "]");
    std::string got = r ? std::string(Enum<Color>::names[static_cast<std::size_t>(r->at(0))]) : r.error().text();
    // Positions above are for the bare value; the list adds one column.
    if (!r) {
      auto bare = decode_text<Color>(c.text);
      // Text refused inside the list must be refused on its own too, or there would be no error to
      // compare.
      ASSERT_FALSE(bare);
      got = bare.error().text();
    }
    EXPECT_EQ(got, c.result);
  }
}

// to_value builds an nlohmann object, which sorts its keys, so color comes first. Writing the
// struct directly follows the declared fields, so name comes first. Both write scale as 2.0,
// keeping it a float when read back.
TEST(JsonRecord, WritesValueSortedAndTextInDeclarationOrder) {
  Shape s = expected_shape();
  EXPECT_EQ(to_text(to_value(s)),
            R"({"color":"green","count":7,"name":"n","note":null,"offset":-5,"points":[{"x":1,"y":2},{"x":3,"y":4}],"scale":2.0,"tags":{"a":"x","b":null}})");
  EXPECT_EQ(to_text(s),
            R"({"name":"n","note":null,"points":[{"x":1,"y":2},{"x":3,"y":4}],"tags":{"a":"x","b":null},"color":"green","count":7,"offset":-5,"scale":2.0})");
  // The file form is the indented text plus a final newline.
  EXPECT_EQ(to_file_text(Point{1, 2}), "{\n  \"x\": 1,\n  \"y\": 2\n}\n");
  auto back = decode_text<Shape>(to_pretty_text(s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

// Nested records and enumerations go under "definitions" and are reached by "$ref", while the
// outermost type is written in place and supplies the title. The optional note is left out of
// "required", and its type also allows null.
TEST(JsonRecord, SchemaDocument) {
  EXPECT_EQ(to_text(schema<Shape>()),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"Color":{"enum":["red","green","blue"],"type":"string"},"Point":{"properties":{"x":{"format":"uint32","minimum":0.0,"type":"integer"},"y":{"format":"uint32","minimum":0.0,"type":"integer"}},"required":["x","y"],"type":"object"}},"description":"一个`形状`。","properties":{"color":{"$ref":"#/definitions/Color"},"count":{"format":"uint","minimum":0.0,"type":"integer"},"name":{"type":"string"},"note":{"type":["string","null"]},"offset":{"format":"int64","type":"integer"},"points":{"items":{"$ref":"#/definitions/Point"},"type":"array"},"scale":{"format":"double","type":"number"},"tags":{"additionalProperties":{"type":["string","null"]},"type":"object"}},"required":["color","count","name","offset","points","scale","tags"],"title":"Shape","type":"object"})");
  EXPECT_EQ(to_text(schema<std::vector<Point>>()),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"Point":{"properties":{"x":{"format":"uint32","minimum":0.0,"type":"integer"},"y":{"format":"uint32","minimum":0.0,"type":"integer"}},"required":["x","y"],"type":"object"}},"items":{"$ref":"#/definitions/Point"},"title":"Array_of_Point","type":"array"})");
  // Building a schema twice must give the same text, so no state may carry over from one call to
  // the next.
  EXPECT_EQ(to_text(schema<Shape>()), to_text(schema<Shape>()));
  EXPECT_EQ(to_text(schema<sample::Nothing>()),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","description":"无输入。","title":"Nothing","type":"object"})");
}

// Unknown keys are skipped as for other records, but an array must be empty, because there is no
// field to take an element.
TEST(JsonRecord, RecordWithoutFields) {
  EXPECT_TRUE(decode<sample::Nothing>(*parse(R"({"anything":[1,2]})")));
  EXPECT_TRUE(decode<sample::Nothing>(*parse("[]")));
  EXPECT_EQ(decode<sample::Nothing>(*parse("[1]")).error().text(), "invalid length 1, expected fewer elements in array");
  EXPECT_EQ(to_text(sample::Nothing{}), "{}");
  EXPECT_EQ(to_pretty_text(sample::Nothing{}), "{}");
}

// Applies up to three one-character edits to valid text in each round. Whatever still decodes has
// to survive a trip through to_value and decode, which checks the two decoding paths against each
// other.
TEST(JsonRecord, MalformedTextNeverCrashesTheDecoder) {
  std::mt19937 rng(777);
  const std::string seed = kShapeText;
  const std::string alphabet = "{}[]\",:-.e019 tnul\x80";
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    for (int e = 0; e < 3; ++e) {
      std::size_t at = rng() % (text.size() + 1);
      // An odd draw inserts and an even one erases; erasing at the very end leaves the text as it
      // is.
      if (rng() % 2) {
        text.insert(at, 1, alphabet[rng() % alphabet.size()]);
      } else if (at < text.size()) {
        text.erase(at, 1);
      }
    }
    auto r = decode_text<Shape>(text);
    if (!r) {
      ASSERT_FALSE(r.error().message.empty());
      continue;
    }
    auto back = decode<Shape>(to_value(*r));
    ASSERT_TRUE(back);
    // Plain equality is enough even for scale, since JSON has no way to write NaN, the one double
    // that differs from itself.
    ASSERT_EQ(*back, *r);
  }
}

}  // namespace
}  // namespace ledger_core::json
