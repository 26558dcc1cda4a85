/*
 * Tests the envelope that carries a command's answer: how it is written, read, placed among other
 * keys and built from an Outcome. An Outcome holds a payload and its diagnostics; wrap turns it
 * into a CommandResponse, and wrap_text writes the same answer directly as text. Most checks of
 * Outcome demand that both paths give identical bytes, including for escaped strings and long
 * lists. The last test also checks that the direct path does not outgrow the room it made at
 * first.
 */
#include "ledger_commands/response.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ledger_commands/dto/results.h"

namespace ledger_commands::bus {
namespace {

using dto::DiagnosticRow;
using error::CommandError;
using ledger_core::json::decode;
using ledger_core::json::parse;
using ledger_core::json::to_text;
using ledger_core::json::to_value;

// The fields are declared in reverse alphabetical order on purpose: name first means declaration
// order, alpha first means the row went through a sorted JSON value.
struct Row {
  std::string name;
  std::string alpha;
};

}  // namespace
}  // namespace ledger_commands::bus

// A template specialization has to be declared in a namespace that encloses the template, so the
// test namespaces are closed above and reopened below. It must also come before the first use that
// encodes a Row.
template <>
struct ledger_core::json::Record<ledger_commands::bus::Row> {
  using T = ledger_commands::bus::Row;
  static constexpr std::string_view name = "Row";
  // The order in this tuple is the order in which direct text lists the members.
  static constexpr auto fields = std::tuple{field("name", &T::name), field("alpha", &T::alpha)};
};

namespace ledger_commands::bus {
namespace {

// Diagnostics and warnings are written even when empty, while data and error appear just when they
// are set.
TEST(CommandResponse, WrittenForms) {
  auto failure = CommandResponse::failure(CommandError::ledger_not_loaded());
  EXPECT_EQ(
      to_text(failure),
      R"({"ok":false,"diagnostics":[],"warnings":[],"error":{"code":"ledger_not_loaded","message":"尚未打开账本，请先执行 core.load"}})");
  EXPECT_EQ(
      to_text(to_value(failure)),
      R"({"diagnostics":[],"error":{"code":"ledger_not_loaded","message":"尚未打开账本，请先执行 core.load"},"ok":false,"warnings":[]})");

  // An empty array still counts as data, so the key stays.
  EXPECT_EQ(to_text(CommandResponse::success(nlohmann::json::array())),
            R"({"ok":true,"data":[],"diagnostics":[],"warnings":[]})");

  // The data is a JSON value (sorted keys); the diagnostic rows written as text keep their order.
  auto ok = CommandResponse::success_data(Row{"n", "a"});
  ok.diagnostics.push_back(DiagnosticRow{"parse_error", "m", "main.bean", 3});
  EXPECT_EQ(
      to_text(ok),
      R"({"ok":true,"data":{"alpha":"a","name":"n"},"diagnostics":[{"code":"parse_error","message":"m","file":"main.bean","line":3}],"warnings":[]})");
  EXPECT_EQ(
      to_text(to_value(ok)),
      R"({"data":{"alpha":"a","name":"n"},"diagnostics":[{"code":"parse_error","file":"main.bean","line":3,"message":"m"}],"ok":true,"warnings":[]})");
}

// Each readable text is decoded and written again, so the result column shows what was kept; for
// the others it holds the reader's message. A null data or error reads as absent and is not
// written back, and unknown keys vanish. The array form needs all five positions: ok, data,
// diagnostics, warnings, error. Messages from nested rows are passed up unchanged.
TEST(CommandResponse, Reading) {
  struct {
    std::string text;
    std::string result;
  } cases[] = {
      {R"({"ok":true,"data":null,"diagnostics":[],"warnings":[]})",
       R"({"ok":true,"diagnostics":[],"warnings":[]})"},
      {R"({"ok":false,"diagnostics":[],"warnings":[],"error":null,"extra":1})",
       R"({"ok":false,"diagnostics":[],"warnings":[]})"},
      {"[true,null,[],[],null]", R"({"ok":true,"diagnostics":[],"warnings":[]})"},
      {R"({"warnings":["w"],"ok":true,"diagnostics":[{"code":"parse_error","message":"m"}],"data":{"b":1,"a":2}})",
       R"({"ok":true,"data":{"a":2,"b":1},"diagnostics":[{"code":"parse_error","message":"m","file":null,"line":null}],"warnings":["w"]})"},
      {R"({"ok":true,"diagnostics":[]})", "missing field `warnings`"},
      {R"({"diagnostics":[],"warnings":[]})", "missing field `ok`"},
      {"{}", "missing field `ok`"},
      {"[true,null,[],[]]", "invalid length 4, expected struct CommandResponse with 5 elements"},
      {"[true,null,[],[],null,1]", "invalid length 6, expected fewer elements in array"},
      {R"({"ok":1,"diagnostics":[],"warnings":[]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"ok":false,"diagnostics":[],"warnings":[],"error":{"code":"x"}})",
       "missing field `message`"},
      {R"({"ok":true,"diagnostics":[{"message":"m"}],"warnings":[]})", "missing field `code`"},
      {R"({"ok":true,"diagnostics":[["c","m",null]],"warnings":[]})",
       "invalid length 3, expected struct DiagnosticRow with 4 elements"},
      {R"({"ok":true,"diagnostics":[{"code":"c","message":"m","line":-1}],"warnings":[]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"ok":true,"diagnostics":[],"warnings":[1]})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    auto r = decode<CommandResponse>(*v);
    EXPECT_EQ(r ? to_text(*r) : r.error().text(), c.result);
  }
}

TEST(CommandResponse, FlattenedBesideOtherKeys) {
  std::string out;
  ledger_core::json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.number(5);
  // write_members adds the response's members to the object already open, without braces of its
  // own, so the caller must begin and end that object. Reading the result back ignores the foreign
  // id.
  ledger_core::json::write_members(CommandResponse::success(nlohmann::json::object()), w);
  w.end_object();
  EXPECT_EQ(out, R"({"id":5,"ok":true,"data":{},"diagnostics":[],"warnings":[]})");
  auto back = decode<CommandResponse>(*parse(out));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, CommandResponse::success(nlohmann::json::object()));
}

// A row needs just code and message; file and line may be left out or null, which is why their
// types are pairs and they are not under required.
TEST(DiagnosticRow, ListSchemaDocument) {
  EXPECT_EQ(
      to_text(ledger_core::json::schema<std::vector<DiagnosticRow>>()),
      R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"DiagnosticRow":{"properties":{"code":{"type":"string"},"file":{"type":["string","null"]},"line":{"format":"uint32","minimum":0.0,"type":["integer","null"]},"message":{"type":"string"}},"required":["code","message"],"type":"object"}},"items":{"$ref":"#/definitions/DiagnosticRow"},"title":"Array_of_DiagnosticRow","type":"array"})");
}

TEST(Outcome, WrapsIntoTheTwoShapes) {
  std::vector<DiagnosticRow> rows{{"unused_pad", "m", std::nullopt, std::nullopt}};
  auto outcome = Outcome::make(std::vector<Row>{{"n", "a"}}, rows);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->data(), nlohmann::json::parse(R"([{"alpha":"a","name":"n"}])"));
  // The two paths must agree byte for byte, so wrap_text keeps the envelope's order while the
  // payload's own keys stay sorted.
  EXPECT_EQ(wrap_text(*outcome), to_text(wrap(*outcome)));
  // Asked for as text, the success is that text, with neither data nor diagnostics beside it;
  // a failure is the failure shape as ever.
  const CommandResponse written = wrap_written(*outcome);
  EXPECT_TRUE(written.ok);
  EXPECT_EQ(written.text, wrap_text(*outcome));
  EXPECT_FALSE(written.data);
  EXPECT_TRUE(written.diagnostics.empty());
  EXPECT_EQ(wrap_written(ledger_core::make_unexpected(CommandError::internal("x"))),
            CommandResponse::failure(CommandError::internal("x")));
  // The outcome is moved from here, so the checks that read *outcome have to come before this
  // line.
  auto ok = wrap(std::move(outcome));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.diagnostics, rows);
  EXPECT_FALSE(ok.error);

  auto failed = wrap(ledger_core::make_unexpected(CommandError::internal("x")));
  EXPECT_EQ(failed, CommandResponse::failure(CommandError::internal("x")));
  EXPECT_FALSE(failed.data);
  EXPECT_TRUE(failed.diagnostics.empty());
  EXPECT_EQ(serialization_error("boom"), CommandError::internal("命令输出无法序列化：boom"));
}

// A result that lists its own findings reports them a second time, in the envelope's key order:
// the text written directly is the text of the answer as a value, whatever the rows hold.
TEST(Outcome, FindingsTheResultListsAreReportedTheSameInTheText) {
  // Strings chosen to upset a writer that copies or measures escaped text: quotes, backslashes at
  // the end or before a quote, a newline, a tab, a control character, non-ASCII text and empty
  // strings. The lines include 0 and 4294967295, the largest u32.
  const std::vector<DiagnosticRow> rows{
      {"parse_error", "syntax error near \"a\\b\"\n\t\x01", "accounts/bank.bean", 12},
      // Strings that end in a backslash, and a quote after one.
      {"parse_error", "ends in \\", "back\\\"slash\\.bean", 3},
      {"unused_pad", "未使用的 pad", std::nullopt, std::nullopt},
      {"io_error", "", "", 0},
      {"balance_failed", "m", "dir/\"odd\".bean", 4294967295u},
  };
  struct Case {
    const char* what;
    std::vector<DiagnosticRow> rows;
  };
  // Enough rows for a long list to be written in parts on several threads.
  std::vector<DiagnosticRow> many;
  for (std::uint32_t i = 0; i < 40000; ++i) {
    DiagnosticRow row = rows[i % rows.size()];
    // Rows without a line keep none, so the long list still mixes null with numbers of one to five
    // digits.
    if (row.line) row.line = i;
    many.push_back(std::move(row));
  }
  const Case cases[] = {{"none", {}}, {"one", {rows[0]}}, {"several", rows}, {"many", many}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dto::LoadResponse load{"/books", {"main.bean"}, {}, dto::DiagnosticRows(c.rows)};
    // The member pointer names the list inside the result that is also to be reported as the
    // envelope's diagnostics.
    auto member = Outcome::make_reporting(load, &dto::LoadResponse::diagnostics);
    ASSERT_TRUE(member);
    const std::string text = wrap_text(*member);
    EXPECT_EQ(text, to_text(wrap(*member)));
    EXPECT_EQ(wrap(*member).diagnostics, c.rows);
    // The room counted for the list is what it takes, brackets aside.
    EXPECT_EQ(dto::DiagnosticRows(c.rows).text_size() + 2, to_text(c.rows).size());

    // Here the payload is the list itself rather than a record that contains one, a case
    // make_reporting is not used for, so the Outcome is put together by hand.
    auto payload =
        std::make_shared<detail::RecordPayload<dto::DiagnosticRows>>(dto::DiagnosticRows(c.rows));
    Outcome whole;
    // The aliasing constructor shares ownership of the payload but points at the record inside it,
    // so the list lives as long as either pointer. It has to run before payload is moved below.
    whole.shared_diagnostics =
        std::shared_ptr<const dto::DiagnosticRows>(payload, &payload->record());
    whole.payload = std::move(payload);
    EXPECT_EQ(wrap_text(whole), to_text(wrap(whole)));
  }
}

// An answer whose findings come with a list of accounts longer than the margin counted for the
// rest of the answer is written in the room made for it at first: not copied into twice the room.
TEST(Outcome, AnAnswerWithManyAccountsBesideItsFindingsKeepsItsFirstRoom) {
  std::vector<DiagnosticRow> rows;
  for (std::uint32_t i = 0; i < 40000; ++i)
    rows.push_back({"unsupported_directive", "unsupported directive", "h1.bean", i + 1});
  dto::LoadResponse load{"/books", {"h1.bean"}, {}, dto::DiagnosticRows(rows)};
  for (int i = 0; i < 3000; ++i) {
    dto::AccountRow account;
    account.account = "Assets:Household:Savings:Account" + std::to_string(i);
    account.currencies = {"USD", "EUR"};
    account.used_currencies = {"USD"};
    account.open_date = "2001-01-01";
    load.accounts.push_back(std::move(account));
  }
  auto outcome = Outcome::make_reporting(load, &dto::LoadResponse::diagnostics);
  ASSERT_TRUE(outcome);
  const std::string text = wrap_text(*outcome);
  EXPECT_EQ(text, to_text(wrap(*outcome)));
  // Checks the setup, not the result: unless the accounts take more room than size / 64 + 65536,
  // the capacity check below would say nothing about a long list of accounts.
  EXPECT_GT(to_text(wrap(*outcome).data->at("accounts")).size(), text.size() / 64 + 65536);
  // Growing a full buffer by doubling can leave a capacity near twice the size, so the limit of
  // one and a half times tells that apart from room made once.
  EXPECT_LT(text.capacity(), text.size() + text.size() / 2);
}

}  // namespace
}  // namespace ledger_commands::bus
