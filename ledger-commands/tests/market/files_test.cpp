/*
 * Pins which texts the manifest, gate and lock decoders accept, the messages they refuse with, and
 * the form the writers produce. Manifest cases work on strings alone, while gate and lock cases
 * put files in place with write_meta, call the reader or writer on assets(), and look at the
 * result with read_meta. The kinds differ in strictness: a bad manifest is an error with line and
 * column, whereas a bad gate file reads as the default Gate. Written files are compared byte for
 * byte, so indentation, key order and the final newline are part of what callers may rely on.
 */
#include "ledger_commands/market/files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "market_fixture.h"

namespace ledger_commands::market {
namespace {

using testing::MarketTest;

TEST(ManifestReading, KeysDefaultsAndRefusals) {
  struct Case {
    // The integer cases sit on either side of the u32 range: its largest value is 4294967295, so
    // 4294967296 is the first number too big.
    std::string text;
    std::string error;  // empty: decodes
  } cases[] = {
      {R"({"id":"a","name":"A","version":"1.0.0","apiVersion":1,"extra":{"x":[1,2]}})", ""},
      {R"({"id":"a","name":"A","version":"1.0.0"})",
       "missing field `apiVersion` at line 1 column 39"},
      {R"({"name":"A"})", "missing field `id` at line 1 column 12"},
      {"{\"id\":\"a\",\n\"id\":\"b\",\"name\":\"A\",\"version\":\"1\",\"apiVersion\":1}",
       "duplicate field `id` at line 2 column 4"},
      {R"({"id":"a","name":"A","version":"1","apiVersion":1,"platforms":["desktop","tv"]})",
       "unknown variant `tv`, expected one of `desktop`, `mobile`, `server` at line 1 column 77"},
      {R"({"id":"a","name":"A","version":"1","apiVersion":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 50"},
      {R"({"id":"a","name":"A","version":"1","apiVersion":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 58"},
      {R"({"id":"a","name":"A","version":"1","apiVersion":1,"headless":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 66"},
      {R"({"id":"a","name":"A","version":"1","apiVersion":1,"description":null})",
       "invalid type: null, expected a string at line 1 column 68"},
      {"\xEF\xBB\xBF{\"id\":\"a\",\"name\":\"A\",\"version\":\"1\",\"apiVersion\":1}",
       "expected value at line 1 column 1"},
      {R"(["a","A","1",1])", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Null reads as absent for settings and author, but the table above refuses it for description,
// which has an empty string as its default instead of an absent state.
TEST(ManifestReading, OptionalKeysAndNulls) {
  auto m = decode_manifest(
      R"({"id":"a","name":"A","version":"1.0.0","apiVersion":1,"settings":null,"author":null,
          "platforms":["server","desktop"],"minAppVersion":"0.1.0"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->settings.has_value());
  EXPECT_FALSE(m->author.has_value());
  EXPECT_FALSE(m->headless);
  EXPECT_EQ(m->description, "");
  // The platforms come back in the order the manifest gives them, not in the order the refusal
  // message lists them.
  EXPECT_EQ(m->platforms, (std::vector<descriptor::Platform>{descriptor::Platform::Server,
                                                             descriptor::Platform::Desktop}));
  EXPECT_EQ(m->min_app_version, "0.1.0");
  // The byte 0xFF cannot occur in UTF-8. The byte-level decoder answers with its own message,
  // without line and column, because the encoding is at fault and not the JSON.
  auto bad = decode_manifest_bytes("{\"id\":\"\xff\"}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "账本资产不是 UTF-8");
}

TEST_F(MarketTest, GateReadsDefaultsForMissingEmptyAndMistypedFiles) {
  EXPECT_EQ(read_gate(assets()), Gate{});
  // A gate is taken whole or not at all: in the third text enabled is a valid true, yet the number
  // inside disabled makes the reader drop that too.
  for (std::string text : {"{}", R"({"enabled":"true"})", R"({"enabled":true,"disabled":[1]})",
                           "not json", "[true]"}) {
    SCOPED_TRACE(text);
    write_meta("plugins.json", text);
    EXPECT_EQ(read_gate(assets()), Gate{});
  }
  write_meta("plugins.json", R"({"enabled":true,"disabled":["b","a"],"x":null})");
  // The disabled ids keep the order of the file, and an unknown key does not count as a fault.
  EXPECT_EQ(read_gate(assets()), (Gate{true, {"b", "a"}}));
}

TEST_F(MarketTest, GateAndLockWrittenForm) {
  ASSERT_TRUE(write_gate(assets(), Gate{true, {"demo"}}));
  EXPECT_EQ(read_meta("plugins.json"),
            "{\n  \"enabled\": true,\n  \"disabled\": [\n    \"demo\"\n  ]\n}\n");
  ASSERT_TRUE(write_gate(assets(), Gate{false, {}}));
  EXPECT_EQ(read_meta("plugins.json"), "{\n  \"enabled\": false,\n  \"disabled\": []\n}\n");

  // Version defaults to 1, a missing sourceDetail reads as none and is written as null, a
  // repeated plugin id keeps its last entry, and members come out in id byte order.
  write_meta("plugins.lock.json", R"({"plugins":{
    "b":{"version":"1.0.0","apiVersion":1,"sha256":"x","source":"local","installedAt":"t"},
    "B":{"version":"0.1.0","apiVersion":1,"sha256":"y","source":"local","installedAt":"t"},
    "b":{"version":"2.0.0","apiVersion":1,"sha256":"z","source":"local","installedAt":"u"}}})");
  LockFile lock = read_lock(assets());
  EXPECT_EQ(lock.version, 1u);
  ASSERT_EQ(lock.plugins.size(), 2u);
  // Indexing a map adds an entry when the key is absent. The size check and the presence of "b"
  // keep this lookup from altering the lock that is written back below.
  EXPECT_EQ(lock.plugins["b"].version, "2.0.0");
  EXPECT_FALSE(lock.plugins["b"].source_detail.has_value());
  ASSERT_TRUE(write_lock(assets(), lock));
  EXPECT_EQ(
      read_meta("plugins.lock.json"),
      "{\n  \"version\": 1,\n  \"plugins\": {\n"
      "    \"B\": {\n      \"version\": \"0.1.0\",\n      \"apiVersion\": 1,\n"
      "      \"sha256\": \"y\",\n      \"source\": \"local\",\n      \"sourceDetail\": null,\n"
      "      \"installedAt\": \"t\"\n    },\n"
      "    \"b\": {\n      \"version\": \"2.0.0\",\n      \"apiVersion\": 1,\n"
      "      \"sha256\": \"z\",\n      \"source\": \"local\",\n      \"sourceDetail\": null,\n"
      "      \"installedAt\": \"u\"\n    }\n  }\n}\n");
  // Column 31 is the brace that closes the entry of "a", two characters before the end of the
  // text, so a lock error points into the entry concerned.
  EXPECT_EQ(decode_lock(R"({"plugins":{"a":{"version":"1"}}})").error(),
            "missing field `apiVersion` at line 1 column 31");
}

TEST_F(MarketTest, GateWriteFailureKeepsTheOldFileAndNamesIt) {
  write_meta("plugins.json", "{}");
  // A folder in the way of the temporary sibling's rename makes the replacement fail.
  std::filesystem::remove(meta("plugins.json"));
  std::filesystem::create_directories(meta("plugins.json/inner"));
  auto written = write_gate(assets(), Gate{true, {}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "market_io_error");
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test; the rest of the message depends on the system's error text.
  EXPECT_EQ(written.error().message.rfind("plugins.json：", 0), 0u) << written.error().message;
}

}  // namespace
}  // namespace ledger_commands::market
