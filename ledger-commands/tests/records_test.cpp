/*
 * Tests how the dto records are read from JSON and written back to it. Reading cases parse a text
 * into a value, decode that value as a record, and check the reader's message or the fields that
 * result. Writing cases compare two forms: direct text, which keeps the order in which fields are
 * declared, and text made from a JSON value, whose object keys come out sorted. Several tests
 * close the loop by decoding the value form and comparing it with the record it came from. The
 * last reading and writing cases cover diagnostic lists backed by engine findings, plugin state
 * and the market catalogue.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ledger_commands/dto.h"
#include "ledger_core/json/reader.h"
#include "ledger_core/json/record.h"

namespace ledger_commands::dto {
namespace {

using ledger_core::json::decode;
using ledger_core::json::to_text;
using ledger_core::json::to_value;

// Parses test input, reporting bad JSON as a test failure that shows the text. It returns a value,
// so it uses EXPECT rather than ASSERT, which GoogleTest allows in void functions alone. After a
// failed parse the caller goes on with a null value, so a second failure such as "invalid type:
// null" may follow the real one.
nlohmann::json value_of(std::string_view text) {
  auto v = ledger_core::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : nlohmann::json();
}

// Reduces a decode to one string, so that successes and failures fit the same column of a table.
// The decoded record is dropped; where its fields matter, ReadValuesLandInTheRightFields checks
// them.
template <class T>
std::string outcome(const nlohmann::json& v) {
  auto r = decode<T>(v);
  return r ? "ok" : r.error().text();
}

// Reads a value as the named record: "ok" or the reader's message.
std::string read_as(const std::string& record, std::string_view text) {
  // Each instantiation of outcome has the same signature, which lets one map hold readers for
  // unrelated record types. The map is built on the first call and kept. A record must be listed
  // here before a case can name it.
  static const std::map<std::string, std::function<std::string(const nlohmann::json&)>> readers = {
      {"LoadRequest", outcome<LoadRequest>},
      {"EntriesRequest", outcome<EntriesRequest>},
      {"AmountInput", outcome<AmountInput>},
      {"PreviewRequest", outcome<PreviewRequest>},
      {"AddEntryRequest", outcome<AddEntryRequest>},
      {"CreateAccountRequest", outcome<CreateAccountRequest>},
      {"UpdateAccountRequest", outcome<UpdateAccountRequest>},
      {"ReopenAccountRequest", outcome<ReopenAccountRequest>},
      {"CalibrateRequest", outcome<CalibrateRequest>},
      {"FileWriteRequest", outcome<FileWriteRequest>},
      {"EntryRow", outcome<EntryRow>},
      {"DiagnosticRow", outcome<DiagnosticRow>},
      {"BalanceRow", outcome<BalanceRow>},
      {"AccountRow", outcome<AccountRow>},
      {"LoadResponse", outcome<LoadResponse>},
      {"WriteResponse", outcome<WriteResponse>},
      {"PluginInstallRequest", outcome<PluginInstallRequest>},
      {"PluginUpdateRequest", outcome<PluginUpdateRequest>},
      {"PluginIdRequest", outcome<PluginIdRequest>},
      {"PluginSetEnabledRequest", outcome<PluginSetEnabledRequest>},
      {"PluginRow", outcome<PluginRow>},
  };
  auto it = readers.find(record);
  // A misspelled or unlisted record name gives a text that equals none of the expected results, so
  // the case fails visibly instead of throwing out of the test.
  if (it == readers.end()) return "<no reader for " + record + ">";
  return it->second(value_of(text));
}

// A bare member without surrounding braces, made to be spliced into a larger object text.
constexpr const char* kAmount = R"("amount":{"value":"1.50","currency":"CNY"})";

TEST(ContractRecords, ReadingAcceptsOrRefusesWithTheReadersMessage) {
  // Left without its closing brace on purpose: each case appends more members, or just "}", to
  // finish the object. It holds all the keys of AddEntryRequest but counterAccount and tags, so
  // add_base + "}" must be refused for the missing tags, while leaving out counterAccount is
  // accepted.
  const std::string add_base =
      std::string(R"({"account":"Assets:Cash","description":"午饭","date":"2024-01-02",)") +
      kAmount;
  // The rows also fix which fault wins when an input has several. A present key of the wrong type
  // is reported before an absent one: {"account":5} complains about the integer, not about the
  // missing description. Among absent keys the first in declaration order is named, so a
  // CalibrateRequest lacking both splits and padRemainder reports splits. Unknown keys are
  // ignored, and keys match by exact spelling, so "Code" does not stand for "code".
  struct {
    // Must be one of the names listed in read_as.
    std::string record;
    // JSON text in either form a record accepts: an object with named members, or an array with
    // the fields by position. An array that is too short reports the length reached, and one that
    // is too long reports its full length.
    std::string input;
    // The whole message, compared exactly, so a change in the reader's wording shows up here.
    // Number limits are part of it: 4294967296 is 2^32, one past the largest u32, and 3.0 is
    // refused for a u32 although it is a whole number. For PluginSetEnabledRequest, "[]" gives
    // length 1, not 0, because its first field may be absent even by position and is counted
    // before the required boolean is found missing.
    std::string expected;
  } cases[] = {
      // object form: optional keys may be left out, required ones (lists included) may not
      {"AddEntryRequest", add_base + R"(,"tags":[]})", "ok"},
      {"AddEntryRequest", add_base + R"(,"counterAccount":null,"tags":["a"]})", "ok"},
      {"AddEntryRequest", add_base + "}", "missing field `tags`"},
      {"AddEntryRequest", "{}", "missing field `account`"},
      {"AddEntryRequest", R"({"account":5})", "invalid type: integer `5`, expected a string"},
      {"AddEntryRequest", add_base + R"(,"tags":[],"counter_account":7,"CounterAccount":[]})",
       "ok"},
      {"CalibrateRequest", R"({"account":"A","day":"2024-01-01","real":["1","CNY"],"splits":[]})",
       "missing field `padRemainder`"},
      {"CalibrateRequest",
       R"({"account":"A","day":"2024-01-01","real":["1","CNY"],"padRemainder":true})",
       "missing field `splits`"},
      {"CalibrateRequest", R"({"account":"A","day":"2024-01-01","real":["1","CNY"]})",
       "missing field `splits`"},
      {"CalibrateRequest",
       R"({"account":"A","day":"d","real":{"value":"1","currency":"C"},"splits":[["s",null,null]],"padRemainder":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"CalibrateRequest",
       R"({"account":"A","day":"d","real":{"value":"1","currency":"C"},"splits":[["s",null]],"padRemainder":false})",
       "invalid length 2, expected struct SplitInput with 3 elements"},
      {"LoadRequest", R"({"root":"/l","extra":{"deep":[1,2,{"x":null}]}})", "ok"},
      {"LoadRequest", R"(["/l"])", "ok"},
      {"LoadRequest", "[]", "invalid length 0, expected struct LoadRequest with 1 element"},
      {"LoadRequest", "null", "invalid type: null, expected struct LoadRequest"},
      {"LoadRequest", R"("/l")", "invalid type: string \"/l\", expected struct LoadRequest"},
      // array form: every field by position, optional ones included
      {"EntriesRequest", R"(["Assets:Cash",null])", "ok"},
      {"EntriesRequest", R"(["Assets:Cash"])",
       "invalid length 1, expected struct EntriesRequest with 2 elements"},
      {"EntriesRequest", R"(["Assets:Cash",null,3])",
       "invalid length 3, expected fewer elements in array"},
      {"AddEntryRequest", R"(["A","d",["1","C"],"2024-01-01",null])",
       "invalid length 5, expected struct AddEntryRequest with 6 elements"},
      {"FileWriteRequest", R"(["main.bean","x"])",
       "invalid length 2, expected struct FileWriteRequest with 3 elements"},
      {"FileWriteRequest", R"(["main.bean","x",null])", "ok"},
      {"PreviewRequest", R"({"account":"A","day":"2024-01-01","real":["1","CNY"]})", "ok"},
      // amounts are texts
      {"AmountInput", R"({"value":10,"currency":"CNY"})",
       "invalid type: integer `10`, expected a string"},
      {"AmountInput", R"({"value":"ten","currency":"CNY"})", "ok"},
      // maps: only the update request takes null values
      {"UpdateAccountRequest", R"({"account":"A","metadata":{}})", "ok"},
      {"UpdateAccountRequest", R"({"account":"A"})", "missing field `metadata`"},
      {"CreateAccountRequest", R"({"account":"A","currencies":[],"day":"d","metadata":{"k":null}})",
       "invalid type: null, expected a string"},
      {"ReopenAccountRequest", "{}", "missing field `account`"},
      // result rows read back by the application
      {"EntryRow", R"({"date":"d","description":"x","file":"f","line":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"EntryRow", R"({"date":"d","description":"x","file":"f","line":3.0})",
       "invalid type: floating point `3.0`, expected u32"},
      {"DiagnosticRow", R"(["c","m",null])",
       "invalid length 3, expected struct DiagnosticRow with 4 elements"},
      {"DiagnosticRow", R"({"Code":"c","message":"m"})", "missing field `code`"},
      {"BalanceRow", R"(["1","CNY","x"])", "invalid length 3, expected fewer elements in array"},
      {"AccountRow",
       R"({"account":"A","currencies":[],"metadata":{},"lastAssertionDates":{},"usedCurrencies":[]})",
       "missing field `openDate`"},
      {"LoadResponse", "7", "invalid type: integer `7`, expected struct LoadResponse"},
      {"WriteResponse", R"({"diagnostics":[],"padRemoved":false})", "missing field `autoPadded`"},
      // plugin records: defaults fill absent keys, but null is no boolean
      {"PluginInstallRequest", R"({"source":{"type":"file","path":"/p.tarnplugin"}})", "ok"},
      {"PluginInstallRequest", R"({"source":{"type":"zip"},"enable":null})",
       "invalid type: null, expected a boolean"},
      {"PluginInstallRequest", R"({"enable":1})", "invalid type: integer `1`, expected a boolean"},
      {"PluginUpdateRequest", R"({"id":"demo","enable":null,"source":null})", "ok"},
      {"PluginSetEnabledRequest", "[]",
       "invalid length 1, expected struct PluginSetEnabledRequest with 2 elements"},
      {"PluginIdRequest", R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {"PluginIdRequest", R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {"PluginIdRequest", "null", "invalid type: null, expected struct PluginIdRequest"},
      {"PluginIdRequest", R"({"id":"x","force":true})", "ok"},
      {"PluginRow",
       R"({"id":"x","description":"d","apiVersion":1,"enabled":true,"source":"local"})",
       "missing field `name`"},
      {"PluginRow", R"(["x","n","d","1.0.0",1,null,null,null,null,true,"local"])",
       "invalid length 11, expected struct PluginRow with 12 elements"},
      {"PluginRow",
       R"({"id":"x","name":"n","description":"d","version":"1","apiVersion":1.5,"enabled":true,"source":"s"})",
       "invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) {
    // All rows share one assertion, so the trace is what tells which record and input failed.
    SCOPED_TRACE(c.record + " " + c.input);
    EXPECT_EQ(read_as(c.record, c.input), c.expected);
  }
}

TEST(ContractRecords, ReadValuesLandInTheRightFields) {
  // Three ways to leave since unset: no key, an explicit null, and null by position. They must
  // give equal records, so code that uses the request cannot tell them apart.
  auto entries_absent = decode<EntriesRequest>(value_of(R"({"account":"A"})"));
  auto entries_null = decode<EntriesRequest>(value_of(R"({"account":"A","since":null})"));
  auto entries_array = decode<EntriesRequest>(value_of(R"(["A",null])"));
  // The results are dereferenced below, so the test has to stop here if any decode failed.
  ASSERT_TRUE(entries_absent && entries_null && entries_array);
  EXPECT_EQ(*entries_absent, (EntriesRequest{"A", std::nullopt}));
  EXPECT_EQ(*entries_null, *entries_absent);
  EXPECT_EQ(*entries_array, *entries_absent);

  // Inside metadata a null is data: the key "old" stays in the map with an empty optional, unlike
  // a key that was not sent at all. CreateAccountRequest refuses the same null, as the table above
  // shows.
  auto update = decode<UpdateAccountRequest>(
      value_of(R"({"account":"A","metadata":{"old":null,"new":"v"}})"));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->metadata, (std::map<std::string, std::optional<std::string>>{
                                  {"new", "v"}, {"old", std::nullopt}}));
  // Keys left out of the request give empty optionals, not an empty text or an empty list.
  EXPECT_FALSE(update->open_date);
  EXPECT_FALSE(update->currencies);

  // Object and array forms may be mixed at each level. Here the outer record is an object, real is
  // an array, the first split is an array and the second an object. The array split must spell out
  // its null amount to keep the positions right, while the object split just omits counterAccount.
  auto calibrate = decode<CalibrateRequest>(value_of(
      R"({"account":"A","day":"2024-03-01","real":["12.30","CNY"],"splits":[["餐饮",null,"Expenses:Food"],{"description":"x","amount":"1"}],"padRemainder":true})"));
  ASSERT_TRUE(calibrate);
  // The second split has the amount "1" and no counter account, the first the reverse, so swapping
  // those two optional fields would be noticed.
  EXPECT_EQ(*calibrate,
            (CalibrateRequest{"A",
                              "2024-03-01",
                              {"12.30", "CNY"},
                              {{"餐饮", std::nullopt, "Expenses:Food"}, {"x", "1", std::nullopt}},
                              true}));

  // Both booleans are absent and become false, and the nested source accepts a missing path.
  auto install = decode<PluginInstallRequest>(value_of(R"({"source":{"type":"file"}})"));
  ASSERT_TRUE(install);
  EXPECT_EQ(*install, (PluginInstallRequest{{"file", std::nullopt}, false, false}));
  // One element is enough for this record of four fields: the two optionals and the boolean after
  // the id are filled with their defaults. Other records are stricter: EntriesRequest refuses
  // ["Assets:Cash"] although its second field is optional.
  auto update_plugin = decode<PluginUpdateRequest>(value_of(R"(["demo"])"));
  ASSERT_TRUE(update_plugin);
  EXPECT_EQ(*update_plugin, (PluginUpdateRequest{"demo", std::nullopt, std::nullopt, false}));
  // The id is the first field yet may be missing, so this request can carry the boolean alone.
  auto master = decode<PluginSetEnabledRequest>(value_of(R"({"enabled":true})"));
  ASSERT_TRUE(master);
  EXPECT_EQ(*master, (PluginSetEnabledRequest{std::nullopt, true}));
}

// Values are nlohmann::json objects, which keep their keys sorted, so declaration order is lost at
// each level: amount has currency before value. Empty optionals are written as null instead of
// being left out.
TEST(ContractRecords, RequestsBecomeValuesWithEveryKeyAndSortedKeys) {
  AddEntryRequest add{"Assets:Cash", "午饭", {"-12.5", "CNY"}, "2024-01-02", std::nullopt, {}};
  EXPECT_EQ(
      to_text(to_value(add)),
      R"({"account":"Assets:Cash","amount":{"currency":"CNY","value":"-12.5"},"counterAccount":null,)"
      R"("date":"2024-01-02","description":"午饭","tags":[]})");

  // Two kinds of null meet here: the one inside metadata belongs to a key the caller named, while
  // currencies and openDate are null because nothing was given. Both have to appear in the text.
  UpdateAccountRequest update{"A", {{"old", std::nullopt}}, std::nullopt, std::nullopt};
  EXPECT_EQ(to_text(to_value(update)),
            R"({"account":"A","currencies":null,"metadata":{"old":null},"openDate":null})");

  // The split is given by position as description, amount and counter account, but its keys come
  // out as amount, counterAccount, description.
  CalibrateRequest calibrate{
      "A", "2024-03-01", {"1", "CNY"}, {{"s", std::nullopt, std::nullopt}}, false};
  EXPECT_EQ(
      to_text(to_value(calibrate)),
      R"({"account":"A","day":"2024-03-01","padRemainder":false,"real":{"currency":"CNY","value":"1"},)"
      R"("splits":[{"amount":null,"counterAccount":null,"description":"s"}]})");

  // Encoding and reading back give the same record.
  auto back = decode<CalibrateRequest>(to_value(calibrate));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, calibrate);
}

// The same record has two texts. to_text on the record follows the order of its fields; to_text on
// to_value(record) sorts the keys. Anything that compares or stores these bytes depends on which
// path was taken.
TEST(ContractRecords, ResultsAsTextKeepDeclarationOrderAndAsValuesSortKeys) {
  // The initializer follows declaration order, which is why openDate comes after usedCurrencies in
  // the text. Map members are sorted even in this form: metadata is given as z, a and written as
  // a, z.
  AccountRow open{"Assets:Cash", {"CNY"},     {{"z", "1"}, {"a", "2"}}, std::nullopt, {}, {},
                  "2024-01-01",  std::nullopt};
  EXPECT_EQ(
      to_text(open),
      R"({"account":"Assets:Cash","currencies":["CNY"],"metadata":{"a":"2","z":"1"},"lastAssertion":null,)"
      R"("lastAssertionDates":{},"usedCurrencies":[],"openDate":"2024-01-01","closeDate":null})");

  // The nested diagnostic shows that sorting reaches into lists: its keys read code, message,
  // file, line when written directly, and code, file, line, message when written through a value.
  LoadResponse load{"/l", {"main.bean"}, {}, {{"parse_error", "坏行", std::nullopt, std::nullopt}}};
  EXPECT_EQ(to_text(load),
            R"({"root":"/l","files":["main.bean"],"accounts":[],)"
            R"("diagnostics":[{"code":"parse_error","message":"坏行","file":null,"line":null}]})");
  EXPECT_EQ(
      to_text(to_value(load)),
      R"({"accounts":[],"diagnostics":[{"code":"parse_error","file":null,"line":null,"message":"坏行"}],)"
      R"("files":["main.bean"],"root":"/l"})");

  // Amount and currency are separate optional fields here, not a nested amount object, so each is
  // written as its own null.
  EntryRow entry{"2024-01-02", "x", std::nullopt, std::nullopt, "accounts/a.bean", 7};
  EXPECT_EQ(
      to_text(entry),
      R"({"date":"2024-01-02","description":"x","amount":null,"currency":null,"file":"accounts/a.bean","line":7})");

  // A default DoctorResponse already carries apiVersion 1, while its count is 0, its flag false
  // and its root null.
  EXPECT_EQ(
      to_text(to_value(DoctorResponse{})),
      R"({"accountCount":0,"apiVersion":1,"diagnostics":[],"ledgerLoaded":false,"root":null})");

  // The uptime is 400 days in seconds, 86400 * 400 = 34560000, and must come out as a plain
  // integer with no exponent or fraction.
  HostStatusResponse status{1, 4242, "/l", "/run/x.sock", 2, 0, true, 86400ULL * 400};
  EXPECT_EQ(
      to_text(to_value(status)),
      R"({"apiVersion":1,"clients":2,"endpoint":"/run/x.sock","jobsRunning":0,"ledgerLoaded":true,"pid":4242,)"
      R"("root":"/l","uptimeSeconds":34560000})");

  // A list can be the whole document, and an empty one is written as "[]", not null.
  EXPECT_EQ(to_text(std::vector<AccountRow>{}), "[]");
  EXPECT_EQ(to_text(PreviewResponse{{"1", "CNY"}, {"1.01", "CNY"}, "0.01", "rounding"}),
            R"({"ledger":{"value":"1","currency":"CNY"},"real":{"value":"1.01","currency":"CNY"},)"
            R"("delta":"0.01","tier":"rounding"})");
}

TEST(ContractRecords, ResultsReadBackFromTheirValues) {
  // All the optional parts are filled, so the round trip has real content to lose in the nested
  // rows.
  WriteResponse write{
      {{"Assets:Cash", "CNY", "2024-02-01", "-3.00"}}, {{"c", "m", "a.bean", 3}}, true};
  auto back = decode<WriteResponse>(to_value(write));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, write);
  // Members the record does not know are dropped.
  auto value = to_value(write);
  // The key is added to the value after encoding. Decoding must still succeed, and writing the
  // result again must give the same text as the untouched record, which shows that the extra
  // member was not carried along.
  value["extra"] = 1;
  auto again = decode<WriteResponse>(value);
  ASSERT_TRUE(again);
  EXPECT_EQ(to_text(*again), to_text(write));
}

// DiagnosticRows can be built from the engine's shared findings plus a root, or from plain rows.
// The test holds both beside each other and requires the same rows, text, value and schema, so
// callers need not know which kind they have.
TEST(ContractRecords, FindingsSharedFromTheEngineReadAndWriteAsTheirRows) {
  using ledger_core::engine::model::Diagnostic;
  using ledger_core::engine::model::ErrorCode;
  const std::filesystem::path root = "/books";
  // One file object serves two findings, so the rows must come out right when neighbouring
  // findings share a path.
  const ledger_core::engine::model::DiagnosticFile inside(root / "sub" / "a.bean");
  // Held as a shared pointer to a const vector, because the list built from it takes the findings
  // in that form.
  auto findings = std::make_shared<const std::vector<Diagnostic>>(std::vector<Diagnostic>{
      Diagnostic{ErrorCode::ParseError, "bad \"line\"\n", inside, 3},
      Diagnostic{ErrorCode::ParseError, "again", inside, 9},
      Diagnostic{ErrorCode::IoError, "elsewhere", std::filesystem::path("/other/b.bean"),
                 std::nullopt},
      Diagnostic{ErrorCode::UnusedPad, "no file", std::nullopt, std::nullopt},
  });
  // The root decides how paths appear: /books/sub/a.bean becomes sub/a.bean, while /other/b.bean
  // lies outside and keeps its full path.
  const DiagnosticRows shared(findings, root);
  // The expected rows are written by hand, with error codes as lower-case texts and a missing file
  // or line as an empty optional. The first message holds quotes and a newline, so escaping is
  // compared too.
  const std::vector<DiagnosticRow> rows{
      {"parse_error", "bad \"line\"\n", "sub/a.bean", 3},
      {"parse_error", "again", "sub/a.bean", 9},
      {"io_error", "elsewhere", "/other/b.bean", std::nullopt},
      {"unused_pad", "no file", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(shared.rows(), rows);
  // Equality goes by content, whichever way each side was built.
  EXPECT_EQ(shared, DiagnosticRows(rows));
  EXPECT_EQ(to_text(shared), to_text(rows));
  EXPECT_EQ(to_value(shared), to_value(rows));
  // write_sorted writes straight to a string, yet it must produce the bytes that come from
  // building a value first, where the keys are sorted.
  std::string sorted;
  ledger_core::json::Writer w(sorted);
  ledger_core::json::write_sorted(shared, w);
  EXPECT_EQ(sorted, to_text(to_value(rows)));
  // The decoded list has no engine findings behind it, so this compares a list read from JSON with
  // the shared one.
  auto back = decode<DiagnosticRows>(to_value(shared));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, shared);
  // The wrapper must not show in the published schema: it is described as a plain array of
  // DiagnosticRow.
  EXPECT_EQ(ledger_core::json::schema<DiagnosticRows>(),
            ledger_core::json::schema<std::vector<DiagnosticRow>>());
}

TEST(PluginRecords, StateIsWrittenInDeclarationOrderAndAsSortedValue) {
  EXPECT_EQ(to_text(PluginStateResponse{}), R"({"enabled":false,"plugins":[],"errors":[]})");

  // settings is free JSON, not a record, so its keys are sorted in both written forms: b is given
  // first but a is written first. It has no declaration order to keep.
  PluginRow row{
      "demo",       "Demo",       "d",   "1.2.0", 1,       nlohmann::json{{"b", 1}, {"a", true}},
      std::nullopt, std::nullopt, "MIT", true,    "local", std::nullopt};
  PluginStateResponse state{true, {row}, {"broken: x"}};
  EXPECT_EQ(
      to_text(state),
      R"({"enabled":true,"plugins":[{"id":"demo","name":"Demo","description":"d","version":"1.2.0","apiVersion":1,)"
      R"("settings":{"a":true,"b":1},"author":null,"homepage":null,"license":"MIT","enabled":true,"source":"local",)"
      R"("installedVersion":null}],"errors":["broken: x"]})");
  EXPECT_EQ(
      to_text(to_value(state)),
      R"({"enabled":true,"errors":["broken: x"],"plugins":[{"apiVersion":1,"author":null,"description":"d",)"
      R"("enabled":true,"homepage":null,"id":"demo","installedVersion":null,"license":"MIT","name":"Demo",)"
      R"("settings":{"a":true,"b":1},"source":"local","version":"1.2.0"}]})");
  // The settings object must survive the round trip as it is, along with the empty optionals of
  // the row.
  auto back = decode<PluginStateResponse>(to_value(state));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, state);
}

// Platforms are enum values in the record and lower-case texts in JSON: Desktop is written as
// "desktop". Reading back must turn the texts into the same enum values for the final comparison
// to hold.
TEST(MarketRecords, CatalogIsWrittenWithPlatformTextsAndReadsBack) {
  // The version is given by position as version, API version, minimum app version, platforms,
  // package, hash and size. The two values after the list of versions belong to the plugin: no
  // installed version, and enabled.
  MarketCatalogResponse catalog{1,
                                {{"official", "官方目录", "official", true}},
                                {{"demo",
                                  "Demo",
                                  "",
                                  std::nullopt,
                                  "MIT",
                                  {{"1.0.0",
                                    1,
                                    std::nullopt,
                                    {descriptor::Platform::Desktop, descriptor::Platform::Server},
                                    "demo.tarnplugin",
                                    std::string(64, 'a'),
                                    1024}},
                                  std::nullopt,
                                  true}}};
  EXPECT_EQ(
      to_text(catalog),
      R"({"formatVersion":1,"sources":[{"id":"official","name":"官方目录","kind":"official","verified":true}],)"
      R"("plugins":[{"id":"demo","name":"Demo","summary":"","author":null,"license":"MIT","versions":[)"
      R"({"version":"1.0.0","apiVersion":1,"minAppVersion":null,"platforms":["desktop","server"],)"
      R"("package":"demo.tarnplugin","sha256":")" +
          std::string(64, 'a') + R"(","size":1024}],"installedVersion":null,"enabled":true}]})");
  auto back = decode<MarketCatalogResponse>(to_value(catalog));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, catalog);
}

}  // namespace
}  // namespace ledger_commands::dto
