/*
 * Checks the JSON form of the parsed model in both directions: reading a ParsedLedger, and writing
 * a file snapshot. Small helpers build a model text around one part under test; read_value parses
 * it to a JSON value and hands that to read_parsed_ledger, while read_parsed_ledger_text takes the
 * text directly. Records may be written as objects with named members or as arrays with fixed
 * positions, and both must give the same model. Faults are compared by their full message wherever
 * the text is predictable, so the wording and the order of the checks are part of what is tested.
 */
#include "ledger_core/engine/parsed_json.h"

#include <gtest/gtest.h>

#include <string>

#include "ledger_core/json/reader.h"

namespace ledger_core::engine::parsed {
namespace {

// A model whose lists are empty except the one named, which holds `items` (raw JSON).
std::string model_with(const std::string& list, const std::string& items) {
  std::string text = R"({"apiVersion":1)";
  // "closes" is left out on purpose: that list is optional, so a model without it must still be
  // read. A name that matches none of these keys leaves all five lists empty.
  for (const char* key : {"accounts", "transactions", "balanceAssertions", "pads", "diagnostics"}) {
    text += std::string(",\"") + key + "\":" + (list == key ? "[" + items + "]" : "[]");
  }
  return text + "}";
}

// Both arguments are raw JSON. The tolerance comes as a whole member with its leading comma, such
// as `,"tolerance":"0.5"`, so that the empty default leaves the key out altogether instead of
// writing null.
std::string balance_with(const std::string& amount, const std::string& tolerance_member = "") {
  return model_with("balanceAssertions",
                    R"({"date":"2024-01-05","account":"Assets:Cash","amount":)" + amount +
                        tolerance_member + R"(,"file":"main.bean","line":3})");
}

// The date is raw JSON too, so its quotes are part of the argument; without them a case can put a
// bare integer where a string belongs.
std::string account_with(const std::string& date, const std::string& currencies = "[]",
                         const std::string& metadata = "{}") {
  return model_with("accounts", R"({"account":"Assets:Cash","currencies":)" + currencies +
                                    R"(,"metadata":)" + metadata + R"(,"date":)" + date +
                                    R"(,"file":"main.bean","line":1})");
}

Result<ParsedLedger, json::Error> read_value(const std::string& text) {
  auto value = json::parse(text);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a result. The next line makes the early return by hand.
  EXPECT_TRUE(value.has_value()) << text;
  if (!value) return make_unexpected(value.error());
  return read_parsed_ledger(*value);
}

TEST(ParsedJson, RefusesMalformedModelsWithTheFirstFault) {
  // The shared ending of the messages for amounts and tolerances that cannot be read as a decimal.
  const std::string decimal = "a Decimal type representing a fixed-point number";
  // Some rows mark a boundary. 4294967296 is 2^32, one more than a u32 holds, and 1.0 is refused
  // for its type even though its value is whole. A model in array form needs six elements and may
  // have a seventh for the closes, so five are too few and eight too many. Key names must match
  // exactly: neither `ApiVersion` nor `api_version` counts as `apiVersion`. Where a row holds
  // several faults, the expected message shows which one must be reported.
  struct {
    std::string json;
    std::string message;
  } cases[] = {
      {"{}", "missing field `apiVersion`"},
      {R"({"apiVersion":1,"accounts":[],"transactions":[],"balanceAssertions":[],"pads":[]})",
       "missing field `diagnostics`"},
      {R"({"ApiVersion":1,"api_version":1,"accounts":[],"transactions":[],"balanceAssertions":[],"pads":[],)"
       R"("diagnostics":[]})",
       "missing field `apiVersion`"},
      {R"({"apiVersion":"1"})", R"(invalid type: string "1", expected u32)"},
      {R"({"apiVersion":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"apiVersion":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"apiVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"5", "invalid type: integer `5`, expected struct ParsedLedger"},
      {"[1,[],[],[],[]]", "invalid length 5, expected struct ParsedLedger with 6 elements"},
      {"[1,[],[],[],[],[],[],[]]", "invalid length 8, expected fewer elements in array"},
      // amounts and decimals
      {balance_with("null"), "invalid type: null, expected struct AmountView"},
      {balance_with(R"({"value":"abc","currency":"CNY"})"),
       R"(invalid value: string "abc", expected )" + decimal},
      {balance_with(R"({"value":null,"currency":"CNY"})"),
       "invalid type: null, expected " + decimal},
      {balance_with(R"({"value":true,"currency":"CNY"})"),
       "invalid type: boolean `true`, expected " + decimal},
      {balance_with(R"({"value":"1e40","currency":"CNY"})"),
       R"(invalid value: string "1e40", expected )" + decimal},
      {balance_with(R"({"value":"1","currency":"CNY"})", R"(,"tolerance":"0.0.1")"),
       R"(invalid value: string "0.0.1", expected )" + decimal},
      {balance_with(R"({"value":"1"})"), "missing field `currency`"},
      // dates
      {account_with(R"("2024-02-30")"), "无法解析日期：2024-02-30"},
      {account_with(R"("2023-02-29")"), "无法解析日期：2023-02-29"},
      {account_with(R"("2024-04-31")"), "无法解析日期：2024-04-31"},
      {account_with(R"(" 2024-01-05")"), "无法解析日期： 2024-01-05"},
      {account_with(R"("2024-01-05T00:00")"), "无法解析日期：2024-01-05T00:00"},
      {account_with(R"("2024-13-01")"), "无法解析日期：2024-13-01"},
      {account_with("20240105"), "invalid type: integer `20240105`, expected a string"},
      // lists and maps
      {account_with(R"("2024-01-05")", R"("CNY")"),
       R"(invalid type: string "CNY", expected a sequence)"},
      {account_with(R"("2024-01-05")", "[]", R"({"note":5})"),
       "invalid type: integer `5`, expected a string"},
      {account_with(R"("2024-01-05")", "[]", "[]"), "invalid type: sequence, expected a map"},
      // codes
      {model_with("diagnostics", R"({"code":"Parse_Error","message":"m"})"),
       "未知错误码：Parse_Error"},
      {model_with("diagnostics", R"({"code":" parse_error","message":"m"})"),
       "未知错误码： parse_error"},
      {model_with("diagnostics", R"({"code":3,"message":"m"})"),
       "invalid type: integer `3`, expected a string"},
      // array forms
      {model_with("transactions", R"(["2024-01-05","d",[["Assets:Cash"]],"main.bean",2])"),
       "invalid length 1, expected struct ParsedPosting with 2 elements"},
      {model_with("transactions", R"(["2024-01-05","d",[["Assets:Cash",null,1]],"main.bean",2])"),
       "invalid length 3, expected fewer elements in array"},
      {model_with("pads", R"(["2024-01-05","Assets:Cash","Equity:Adjustments","main.bean"])"),
       "invalid length 4, expected struct ParsedPad with 5 elements"},
      {model_with("pads", R"("Assets:Cash")"),
       R"(invalid type: string "Assets:Cash", expected struct ParsedPad)"},
      // order of faults: "accounts" sorts before "transactions"; the second account before the
      // fifth; a type fault before a missing key of the same record
      {R"({"transactions":[{"date":"bad"}],"accounts":[{"date":"2024-99-01"}],"apiVersion":1})",
       "无法解析日期：2024-99-01"},
      {model_with("accounts", R"({"date":"2024-01-01"},{"date":"x2"},{},{},{"date":"x5"})"),
       "missing field `account`"},
      {model_with("pads",
                  R"({"date":"2024-01-01","account":"A","sourceAccount":"B","file":"f","line":1},)"
                  R"({"date":"x2"},{"date":"x5"})"),
       "无法解析日期：x2"},
      {R"({"pads":[{"line":-4}]})", "invalid value: integer `-4`, expected u32"},
      // the close list
      {R"({"apiVersion":1,"accounts":[],"transactions":[],"balanceAssertions":[],"pads":[],"diagnostics":[],)"
       R"("closes":[{"account":"Assets:Cash","date":"2024-01-05","file":"main.bean"}]})",
       "missing field `line`"},
      {R"({"apiVersion":1,"accounts":[],"transactions":[],"balanceAssertions":[],"pads":[],"diagnostics":[],)"
       R"("closes":{}})",
       "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_value(c.json);
    // Must be fatal, since asking a successful result for its error on the next line would not be
    // valid.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }

  // A number beyond the decimal type is a value fault, never a rounded amount.
  auto huge = read_value(balance_with(R"({"value":1e40,"currency":"CNY"})"));
  ASSERT_FALSE(huge.has_value());
  // Only the start and the end of the message are compared, which leaves open how the number
  // between the backquotes is printed.
  EXPECT_EQ(huge.error().message.rfind("invalid value: floating point `", 0), 0u)
      << huge.error().message;
  EXPECT_TRUE(huge.error().message.ends_with("`, expected " + decimal)) << huge.error().message;
}

// Reads the smallest models first, then one with every list filled, written once as objects and
// once as arrays, and compares the results as whole values before looking at single fields.
TEST(ParsedJson, ReadsObjectAndArrayFormsAlike) {
  auto empty_object = read_value(model_with("", ""));
  // Six elements: the version and five lists. The closes would be the seventh and may be missing,
  // just as the key may be in the object form.
  auto empty_array = read_value("[1,[],[],[],[],[]]");
  ASSERT_TRUE(empty_object.has_value());
  ASSERT_TRUE(empty_array.has_value());
  EXPECT_EQ(*empty_object, ParsedLedger{});
  EXPECT_EQ(*empty_array, ParsedLedger{});

  // Version 2 is form-wise fine; the engine refuses it later.
  auto v2 = read_value(
      R"({"apiVersion":2,"accounts":[],"transactions":[],"balanceAssertions":[],"pads":[],)"
      R"("diagnostics":[],"extra":{"deep":[1,{"x":null}]}})");
  // The unknown member `extra` is skipped together with all that is nested in it; it is no fault.
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->api_version, 2u);

  // Covers the optional parts in their different spellings. The three postings have an amount, a
  // null amount and no amount key, and the last two must read the same. The first balance amount
  // is a JSON number, while the posting's amount is a string. The date 2024/2/29 uses slashes and
  // has no leading zero, and the metadata keys are out of order.
  const std::string full_object = R"({
    "apiVersion": 1,
    "accounts": [{"account":"Assets:Cash","currencies":["CNY","USD"],"metadata":{"b":"2","a":"1"},
                  "date":"2024-01-01","file":"accounts/cash.bean","line":1,"unknown":[[[]]]}],
    "transactions": [{"date":"2024/2/29","description":"Lunch","file":"main.bean","line":7,
                      "postings":[{"account":"Expenses:Food","amount":{"value":"12.30","currency":"CNY"}},
                                  {"account":"Assets:Cash","amount":null},
                                  {"account":"Assets:Other"}]}],
    "balanceAssertions": [{"date":"0000-01-31","account":"Assets:Cash","amount":{"value":-5,"currency":"CNY"},
                           "tolerance":null,"file":"main.bean","line":9}],
    "pads": [{"date":"2024-01-02","account":"Assets:Cash","sourceAccount":"Equity:Adjustments",
              "file":"main.bean","line":8}],
    "diagnostics": [{"code":"duplicate_close","message":"twice","file":null,"line":null},
                    {"code":"parse_error","message":"bad","file":"main.bean","line":4}],
    "closes": [{"account":"Assets:Cash","date":"2024-12-31","file":"main.bean","line":10}]
  })";
  // The same model by position. An array cannot skip an element in the middle or leave one off the
  // end of a posting, so absent values are written as null: `["Assets:Other",null]` stands for the
  // object without an amount key. The -5 is a string here and a number above, and both must give
  // the same decimal.
  const std::string full_array = R"([1,
    [["Assets:Cash",["CNY","USD"],{"a":"1","b":"2"},"2024-01-01","accounts/cash.bean",1]],
    [["2024/2/29","Lunch",[["Expenses:Food",["12.30","CNY"]],["Assets:Cash",null],["Assets:Other",null]],
      "main.bean",7]],
    [["0000-01-31","Assets:Cash",["-5","CNY"],null,"main.bean",9]],
    [["2024-01-02","Assets:Cash","Equity:Adjustments","main.bean",8]],
    [["duplicate_close","twice",null,null],["parse_error","bad","main.bean",4]],
    [["Assets:Cash","2024-12-31","main.bean",10]]])";
  auto from_object = read_value(full_object);
  auto from_array = read_value(full_array);
  auto from_text = read_parsed_ledger_text(full_object);
  ASSERT_TRUE(from_object.has_value()) << from_object.error().message;
  ASSERT_TRUE(from_array.has_value()) << from_array.error().message;
  ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
  // Comparing whole models covers the fields that are not checked one by one below.
  EXPECT_EQ(*from_object, *from_array);
  EXPECT_EQ(*from_object, *from_text);

  const ParsedLedger& m = *from_object;
  ASSERT_EQ(m.accounts.size(), 1u);
  EXPECT_EQ(m.accounts[0].currencies, (std::vector<std::string>{"CNY", "USD"}));
  EXPECT_EQ(m.accounts[0].file, "accounts/cash.bean");
  ASSERT_EQ(m.transactions.size(), 1u);
  EXPECT_EQ(m.transactions[0].date, (Date{2024, 2, 29}));
  const auto& postings = m.transactions[0].postings;
  ASSERT_EQ(postings.size(), 3u);
  ASSERT_TRUE(postings[0].amount.has_value());
  // The trailing zero survives because the value was given as a string.
  EXPECT_EQ(postings[0].amount->value.to_string(), "12.30");
  EXPECT_FALSE(postings[1].amount.has_value());
  EXPECT_FALSE(postings[2].amount.has_value());
  // Year 0 is accepted as a date.
  EXPECT_EQ(m.balance_assertions[0].date, (Date{0, 1, 31}));
  EXPECT_EQ(m.balance_assertions[0].amount.value.to_string(), "-5");
  EXPECT_FALSE(m.balance_assertions[0].tolerance.has_value());
  EXPECT_EQ(m.pads[0].source_account, "Equity:Adjustments");
  EXPECT_EQ(m.diagnostics[0], (ParsedDiagnostic{model::ErrorCode::DuplicateClose, "twice",
                                                std::nullopt, std::nullopt}));
  EXPECT_EQ(m.diagnostics[1],
            (ParsedDiagnostic{model::ErrorCode::ParseError, "bad", "main.bean", 4u}));
  EXPECT_EQ(m.closes,
            (std::vector<ParsedClose>{{"Assets:Cash", Date{2024, 12, 31}, "main.bean", 10}}));
}

// A string keeps the digits as written, so "12.30" stays 12.30, while the JSON number 12.30 has
// lost its last zero and gives 12.3. Exponents are worked out: 1e3 becomes 1000 and 5E-3 becomes
// 0.005. The largest unsigned 64-bit integer, 18446744073709551615, must come through whole,
// though a double could not hold it exactly.
TEST(ParsedJson, ReadsDecimalsExactlyFromTextAndNumbers) {
  struct {
    std::string value;
    std::string plain;
  } cases[] = {
      {R"("1e3")", "1000"},
      {R"("5E-3")", "0.005"},
      {R"("12.30")", "12.30"},
      {"12.30", "12.3"},
      {"0.1", "0.1"},
      {R"("-12.50")", "-12.50"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("0.005")", "0.005"},
      {"0.005", "0.005"},
      {"1e2", "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The same raw value goes in as the amount and as the tolerance, so both fields are held to
    // the same reading.
    auto r = read_value(balance_with(R"({"value":)" + c.value + R"(,"currency":"CNY"})",
                                     R"(,"tolerance":)" + c.value));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const auto& b = r->balance_assertions.at(0);
    EXPECT_EQ(b.amount.value.to_string(), c.plain);
    ASSERT_TRUE(b.tolerance.has_value());
    EXPECT_EQ(b.tolerance->to_string(), c.plain);
  }
}

// The two ways of reading differ here. In a parsed JSON value the second `apiVersion` has replaced
// the first, so 7 is gone and 1 is read. The text reader still meets both keys and refuses the
// model.
TEST(ParsedJson, RepeatedKeysKeepTheLastValueButAreRefusedInText) {
  const std::string text =
      R"({"apiVersion":7,"apiVersion":1,"accounts":[],"transactions":[],"balanceAssertions":[],"pads":[],)"
      R"("diagnostics":[]})";
  auto from_value = read_value(text);
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(from_value->api_version, 1u);
  auto from_text = read_parsed_ledger_text(text);
  ASSERT_FALSE(from_text.has_value());
  EXPECT_EQ(from_text.error().message, "duplicate field `apiVersion`");
}

TEST(ParsedJson, WritesTheSnapshotAsPathAndText) {
  // The order of the list is kept, and a file with empty text is written with an empty string, not
  // left out.
  std::vector<ParsedFile> files{{"main.bean", "option \"title\" \"x\"\n"},
                                {"accounts/cash.bean", ""}};
  // The expected text is a raw string, so its `\n` and `\"` are the two-character JSON escapes,
  // while the input above holds a real line feed and real quotes.
  EXPECT_EQ(
      json::to_text(files_to_json(files)),
      R"([{"path":"main.bean","text":"option \"title\" \"x\"\n"},{"path":"accounts/cash.bean","text":""}])");
}

}  // namespace
}  // namespace ledger_core::engine::parsed
