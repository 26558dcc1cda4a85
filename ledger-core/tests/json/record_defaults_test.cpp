/*
 * Checks how fields declared as defaulted change array decoding and the generated schema, using
 * one record with such a field on each side of a mandatory one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "ledger_core/json/reader.h"
#include "ledger_core/json/record.h"

namespace defaults_sample {

struct Switch {
  std::optional<std::string> id;
  bool enabled = false;
  bool force = true;
};

}  // namespace defaults_sample

template <>
struct ledger_core::json::Record<defaults_sample::Switch> {
  using T = defaults_sample::Switch;
  static constexpr std::string_view name = "Switch";
  static constexpr auto fields = std::tuple{
      field("id", &T::id).defaulted(),
      field("enabled", &T::enabled),
      field("force", &T::force).defaulted().describe("强制"),
  };
};

namespace ledger_core::json {
namespace {

using defaults_sample::Switch;

// With no elements given, "id" at index 0 can be defaulted but "enabled" at index 1 cannot, so the
// error says length 1 rather than 0.
TEST(JsonRecordDefaults, ArrayTooShortNamesThePositionOfTheFirstFieldWithoutDefault) {
  // The leading defaulted field is passed over, so the position is past the elements given.
  auto r = decode<Switch>(nlohmann::json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid length 1, expected struct Switch with 3 elements");

  // Two elements are enough because "force" comes last and keeps its initializer, true.
  auto ok = decode<Switch>(nlohmann::json::array({nullptr, true}));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->enabled);
  EXPECT_TRUE(ok->force);
}

// Defaults shown are the values of the struct's member initializers, and just the field without a
// default is listed as required.
TEST(JsonRecordDefaults, SchemaShowsEachDefault) {
  EXPECT_EQ(
      to_text(schema<Switch>()),
      R"({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"enabled":{"type":"boolean"},)"
      R"("force":{"default":true,"description":"强制","type":"boolean"},"id":{"default":null,"type":["string","null"]}},)"
      R"("required":["enabled"],"title":"Switch","type":"object"})");
}

}  // namespace
}  // namespace ledger_core::json
