/*
 * Checks how CommandDescriptor is written to and read from JSON, and how lists of descriptors are
 * searched and filtered. Most tests start from sample(); with() changes one member of its JSON
 * value, and read() turns the outcome of decoding into one string, so accepted and refused input
 * can be compared in the same way. Error texts are compared in full, so the reader's wording and
 * the order in which it checks members are both fixed here.
 */
#include "ledger_commands/descriptor.h"

#include <gtest/gtest.h>

#include "ledger_commands/context.h"

namespace ledger_commands::descriptor {
namespace {

using ledger_core::json::decode;
using ledger_core::json::decode_text;
using ledger_core::json::parse;
using ledger_core::json::to_text;
using ledger_core::json::to_value;

// Filled by position: after the scopes come headless, interactive, idempotent, long-running,
// platforms and version. One schema is an object and the other null, so both kinds pass through
// every test. A change here must be repeated in kSampleText and in the sorted and positional texts
// of the first test.
CommandDescriptor sample() {
  return CommandDescriptor{"core.add_entry",
                           "记一笔",
                           "追加一笔条目",
                           nlohmann::json{{"type", "object"}},
                           nullptr,
                           {Scope::LedgerWrite},
                           true,
                           Interactive::Confirm,
                           false,
                           false,
                           {Platform::Desktop, Platform::Mobile, Platform::Server},
                           1};
}

// The sample as written directly, with its members in field order and without spaces.
const char* kSampleText =
    R"({"id":"core.add_entry","title":"记一笔","description":"追加一笔条目","inputSchema":{"type":"object"},"outputSchema":null,"scopes":["ledger:write"],"headless":true,"interactive":"confirm","idempotent":false,"longRunning":false,"platforms":["desktop","mobile","server"],"version":1})";

TEST(CommandDescriptor, TextAndValueForms) {
  EXPECT_EQ(to_text(sample()), kSampleText);
  // Going through a JSON value sorts the keys, because nlohmann::json keeps object members ordered
  // by name: description now comes first and id third. Content is equal, text is not.
  EXPECT_EQ(to_text(to_value(sample())),
            R"({"description":"追加一笔条目","headless":true,"id":"core.add_entry","idempotent":false,"inputSchema":{"type":"object"},"interactive":"confirm","longRunning":false,"outputSchema":null,"platforms":["desktop","mobile","server"],"scopes":["ledger:write"],"title":"记一笔","version":1})");
  auto from_text = decode<CommandDescriptor>(*parse(kSampleText));
  ASSERT_TRUE(from_text) << from_text.error().text();
  EXPECT_EQ(*from_text, sample());
  auto from_value = decode<CommandDescriptor>(to_value(sample()));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, sample());
  // The reader also takes an array without keys. The elements then count by position, so all
  // twelve must be there in field order.
  auto positional = decode<CommandDescriptor>(*parse(
      R"(["core.add_entry","记一笔","追加一笔条目",{"type":"object"},null,["ledger:write"],true,"confirm",false,false,["desktop","mobile","server"],1])"));
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(*positional, sample());
}

// The sample's value with one member replaced (or removed when `value` is absent).
nlohmann::json with(const std::string& key, std::optional<std::string> value) {
  nlohmann::json v = to_value(sample());
  if (value) {
    // The replacement is JSON text, not a plain string: 5 becomes a number, and a string needs its
    // own quotes inside the raw literal. It must parse, as the result is used without a check.
    v[key] = *parse(*value);
  } else {
    v.erase(key);
  }
  return v;
}

// Returns the error text on failure and the rewritten JSON on success, so input that is wrongly
// accepted shows up as JSON where an error was expected.
std::string read(const nlohmann::json& v) {
  auto r = decode<CommandDescriptor>(v);
  if (!r) return r.error().text();
  return to_text(*r);
}

TEST(CommandDescriptor, ReaderTexts) {
  // With two members gone, the one that comes first in field order is reported: title, not
  // version.
  nlohmann::json no_title_no_version = with("title", std::nullopt);
  no_title_no_version.erase("version");
  // Eleven elements end just before the version, thirteen carry one too many. The two get
  // different messages: too few names the struct and its length, too many only asks for fewer.
  nlohmann::json eleven = *parse(R"(["a","b","c",null,null,[],true,"none",true,false,[]])");
  nlohmann::json thirteen = *parse(R"(["a","b","c",null,null,[],true,"none",true,false,[],1,0])");
  // The version cases separate range from type. 4294967296 is 2^32, one more than a u32 holds, and
  // -1 is below zero: both are integers with an invalid value. 1.0 is an invalid type although it
  // is a whole number, and so is the string "1".
  struct {
    std::string name;
    nlohmann::json value;
    std::string error;
  } cases[] = {
      {"no version", with("version", std::nullopt), "missing field `version`"},
      {"no title, no version", no_title_no_version, "missing field `title`"},
      {"no inputSchema", with("inputSchema", std::nullopt), "missing field `inputSchema`"},
      {"11 elements", eleven, "invalid length 11, expected struct CommandDescriptor with 12 elements"},
      {"13 elements", thirteen, "invalid length 13, expected fewer elements in array"},
      {"a string", "core.load", "invalid type: string \"core.load\", expected struct CommandDescriptor"},
      {"id number", with("id", "5"), "invalid type: integer `5`, expected a string"},
      {"headless text", with("headless", R"("yes")"), "invalid type: string \"yes\", expected a boolean"},
      {"version 2^32", with("version", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"version -1", with("version", "-1"), "invalid value: integer `-1`, expected u32"},
      {"version 1.0", with("version", "1.0"), "invalid type: floating point `1.0`, expected u32"},
      {"version text", with("version", R"("1")"), "invalid type: string \"1\", expected u32"},
      {"confirm true", with("interactive", R"({"confirm":true})"),
       "invalid type: boolean `true`, expected unit"},
      {"interactive {}", with("interactive", "{}"), "invalid value: map, expected map with a single key"},
      {"two variants", with("interactive", R"({"confirm":null,"none":null})"),
       "invalid value: map, expected map with a single key"},
      {"Confirm", with("interactive", R"("Confirm")"),
       "unknown variant `Confirm`, expected one of `none`, `confirm`, `input`"},
      {"interactive number", with("interactive", "1"), "invalid type: integer `1`, expected string or map"},
      {"scopes object", with("scopes", "{}"), "invalid type: map, expected a sequence"},
      {"unknown scope", with("scopes", R"(["ledger:admin"])"),
       "unknown variant `ledger:admin`, expected one of `ledger:read`, `ledger:write`, `ledger:calibrate`, "
       "`file:write`, `plugin:manage`"},
      {"platform null", with("platforms", "[null]"), "invalid type: null, expected string or map"},
  };
  // For enums, the cases show that a variant is either a string, matched with case, or a map with
  // exactly one key whose value is null. An empty map and a map with two keys give the same
  // message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.value), c.error);
  }
}

TEST(CommandDescriptor, AcceptedVariations) {
  // An unknown member is ignored and also dropped: the rewritten text has no trace of it.
  auto extra = with("category", R"("x")");
  auto r = decode<CommandDescriptor>(extra);
  ASSERT_TRUE(r);
  EXPECT_EQ(to_text(*r), kSampleText);

  // 4294967295 is 2^32 - 1, the largest version that fits; the next number is refused in the table
  // above.
  r = decode<CommandDescriptor>(with("version", "4294967295"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, 4294967295u);

  r = decode<CommandDescriptor>(with("interactive", R"({"confirm":null})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->interactive, Interactive::Confirm);

  // Repeated scopes are kept as they came; reading does not merge them.
  r = decode<CommandDescriptor>(with("scopes", R"(["ledger:read","ledger:read"])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scopes, (std::vector<Scope>{Scope::LedgerRead, Scope::LedgerRead}));

  // A null schema is a value, unlike a missing one, which is an error. It is written back as null
  // and not left out.
  r = decode<CommandDescriptor>(with("inputSchema", "null"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->input_schema.is_null());
  EXPECT_NE(to_text(*r).find(R"("inputSchema":null)"), std::string::npos);

  // The braces make an array here, since the elements are not key and value pairs. One bad element
  // fails the whole list, even after a good one, and the message does not say which element it
  // was.
  auto list = decode<std::vector<CommandDescriptor>>(nlohmann::json{to_value(sample()), 5});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "invalid type: integer `5`, expected struct CommandDescriptor");
  // A single descriptor object is not taken as a list of one.
  list = decode<std::vector<CommandDescriptor>>(to_value(sample()));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "invalid type: map, expected a sequence");
}

TEST(Platform, TextFormsAndSchema) {
  auto list = decode_text<std::vector<Platform>>(R"(["desktop", {"server": null}])");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(*list, (std::vector<Platform>{Platform::Desktop, Platform::Server}));
  // Decoding from text adds the position to the message, which decoding from a value cannot do.
  // Column 10 is the closing quote of "Desktop": the bracket is column 1 and the opening quote
  // column 2.
  auto bad = decode_text<std::vector<Platform>>(R"(["Desktop"])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "unknown variant `Desktop`, expected one of `desktop`, `mobile`, `server` at line 1 column 10");
  // The display name is capitalized, unlike the lower-case text used in JSON.
  EXPECT_EQ(display_name(Platform::Mobile), "Mobile");
  EXPECT_EQ(to_string(Scope::FileWrite), "file:write");
  EXPECT_EQ(to_string(Interactive::Input), "input");
  EXPECT_EQ(to_text(ledger_core::json::schema<std::vector<Platform>>()),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"Platform":{"enum":["desktop","mobile","server"],"type":"string"}},"items":{"$ref":"#/definitions/Platform"},"title":"Array_of_Platform","type":"array"})");
}

TEST(CommandDescriptor, FindAndFilter) {
  auto make = [](std::string id, std::vector<Scope> scopes) {
    CommandDescriptor d = sample();
    d.id = std::move(id);
    d.scopes = std::move(scopes);
    return d;
  };
  // The id "read" occurs twice, first with a scope and last without one. That shows that find
  // stops at the first match while the filter judges each entry by its own scopes.
  std::vector<CommandDescriptor> all{make("read", {Scope::LedgerRead}), make("write", {Scope::LedgerWrite}),
                                     make("both", {Scope::LedgerRead, Scope::FileWrite}), make("free", {}),
                                     make("read", {})};
  ASSERT_NE(find(all, "read"), nullptr);
  // Compares addresses: find points into the caller's vector and makes no copy, so the pointer is
  // only good while the vector keeps its elements in place.
  EXPECT_EQ(find(all, "read"), &all[0]);
  EXPECT_EQ(find(all, "Read"), nullptr);

  auto ids = [](const std::vector<CommandDescriptor>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.id);
    return out;
  };
  using context::CommandContext;
  using context::Principal;
  // "both" is dropped, because holding LedgerRead does not make up for the missing FileWrite: all
  // scopes of a command are needed.
  EXPECT_EQ(ids(filter_for(all, CommandContext::read_only(Principal::Cli))),
            (std::vector<std::string>{"read", "free", "read"}));
  // The "read" that remains is the last entry, the one without scopes.
  EXPECT_EQ(ids(filter_for(all, CommandContext{{}, Principal::Mcp})), (std::vector<std::string>{"free", "read"}));
  EXPECT_EQ(ids(filter_for(all, CommandContext{{}, Principal::Ui})).size(), all.size());
  // The caller lists its two scopes in the opposite order to "both", which makes no difference.
  EXPECT_EQ(ids(filter_for(all, CommandContext{{Scope::FileWrite, Scope::LedgerRead}, Principal::Plugin})),
            (std::vector<std::string>{"read", "both", "free", "read"}));
}

TEST(CommandDescriptor, CloneIsIndependent) {
  CommandDescriptor a = sample();
  CommandDescriptor b = a.clone();
  // Changes one nested JSON value and one vector, the members where a shallow copy would let the
  // change reach the original.
  b.input_schema["type"] = "array";
  b.scopes.push_back(Scope::FileWrite);
  EXPECT_EQ(a, sample());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ledger_commands::descriptor
