/*
 * Checks CommandError in four respects: its JSON form, what the reader accepts or refuses, the
 * code and message set by each named constructor, and the conversion of engine errors.
 */
#include "ledger_commands/error.h"

#include <gtest/gtest.h>

namespace ledger_commands::error {
namespace {

using ledger_core::json::decode;
using ledger_core::json::parse;
using ledger_core::json::to_text;
using ledger_core::json::to_value;
using EngineError = ledger_core::engine::error::EngineError;

// Parses, decodes and writes back, so one string shows the whole result. The prefix keeps a
// decoding error apart from rewritten JSON, and text that is not JSON at all gets its own marker.
std::string read(std::string_view text) {
  auto v = parse(text);
  if (!v) return "<bad text>";
  auto r = decode<CommandError>(*v);
  return r ? to_text(*r) : "error: " + r.error().text();
}

TEST(CommandError, WritesDetailsOnlyWhenSet) {
  auto e = CommandError::make("jobs_unavailable", "任务执行失败");
  EXPECT_EQ(to_text(e), R"({"code":"jobs_unavailable","message":"任务执行失败"})");
  // The value form sorts its keys, yet the text is the same here, because code already comes
  // before message in the alphabet.
  EXPECT_EQ(to_text(to_value(e)), R"({"code":"jobs_unavailable","message":"任务执行失败"})");
  e.details = nlohmann::json{{"a", 1}};
  EXPECT_EQ(to_text(e), R"({"code":"jobs_unavailable","message":"任务执行失败","details":{"a":1}})");
  // Details that hold a JSON null count as set and are written; only an empty optional leaves the
  // member out.
  e.details = nlohmann::json(nullptr);
  EXPECT_EQ(to_text(e), R"({"code":"jobs_unavailable","message":"任务执行失败","details":null})");
}

TEST(CommandError, Reading) {
  // A null for details is read as not set, so it vanishes when written back; a null written by the
  // test above would not survive reading. Members may come in any order, but a missing code is
  // reported before a missing message. The array form needs all three elements, even when details
  // is only null.
  struct {
    std::string text;
    std::string result;
  } cases[] = {
      {R"({"code":"x","message":"y","details":null})", R"({"code":"x","message":"y"})"},
      {R"({"code":"x","message":"y","extra":true})", R"({"code":"x","message":"y"})"},
      {R"({"details":[1],"message":"y","code":"x"})", R"({"code":"x","message":"y","details":[1]})"},
      {R"(["x","y",null])", R"({"code":"x","message":"y"})"},
      {R"({"message":"y"})", "error: missing field `code`"},
      {"{}", "error: missing field `code`"},
      {R"({"code":"x"})", "error: missing field `message`"},
      {R"(["x","y"])", "error: invalid length 2, expected struct CommandError with 3 elements"},
      {R"(["x","y",null,1])", "error: invalid length 4, expected fewer elements in array"},
      {"true", "error: invalid type: boolean `true`, expected struct CommandError"},
      {R"({"code":1,"message":"y"})", "error: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.text), c.result);
  }
}

TEST(CommandError, Constructors) {
  EXPECT_EQ(CommandError::internal("m"), (CommandError{"internal_error", "m", std::nullopt}));
  EXPECT_EQ(CommandError::invalid_argument("m"), (CommandError{"invalid_argument", "m", std::nullopt}));
  // The command name goes into the message unchanged, with its capital letter and its trailing
  // space.
  EXPECT_EQ(CommandError::command_not_found("core.Nope "),
            (CommandError{"command_not_found", "未知命令：core.Nope ", std::nullopt}));
  EXPECT_EQ(CommandError::ledger_not_loaded(),
            (CommandError{"ledger_not_loaded", "尚未打开账本，请先执行 core.load", std::nullopt}));
}

// The code cannot be derived from the name of the engine error: a missing main file becomes
// io_error and a split mismatch becomes balance_failed. The message carries the paths or amounts,
// and details stays unset.
TEST(CommandError, FromEngineKeepsTheEnglishTextAndMapsTheCode) {
  struct {
    EngineError error;
    std::string code;
    std::string message;
  } cases[] = {
      {EngineError::AccountNotFound{"Assets:Bank"}, "account_not_found", "account not found: Assets:Bank"},
      {EngineError::MainNotFound{"/l"}, "io_error", "no main.bean found in /l"},
      {EngineError::InvalidUtf8{"/l/a.bean"}, "ledger_encoding_error", "invalid UTF-8 in /l/a.bean"},
      {EngineError::SplitMismatch{"10 CNY", "12 CNY"}, "balance_failed",
       "split amounts 10 CNY do not equal difference 12 CNY"},
      {EngineError::PathOutsideRoot{"/x"}, "path_outside_ledger", "path outside ledger root: /x"},
      {EngineError::ReadUnavailable{"bad"}, "read_unavailable", "ledger read unavailable: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto e = CommandError::from_engine(c.error);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.details);
  }
}

}  // namespace
}  // namespace ledger_commands::error
