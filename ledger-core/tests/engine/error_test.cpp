/*
 * Checks the texts, codes and storage that users of the engine's errors rely on. An `ErrorCode`
 * and its text must map to each other one to one, a `DiagnosticMessage` must copy a text it owns
 * but point at a fixed one, and an `EngineError` built from one of its kinds must report that
 * kind, its message and its code. The tests share no state, so they can run in any order. Loops
 * over cases use `SCOPED_TRACE`, so that a failure names the case it came from.
 */
#include "ledger_core/engine/error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace ledger_core::engine {
namespace {

using error::EngineError;
using model::ErrorCode;

TEST(ErrorCode, EveryTextParsesBackToItsCode) {
  std::set<std::string_view> texts;
  for (ErrorCode code : ErrorCode::all()) {
    SCOPED_TRACE(code.to_string());
    texts.insert(code.to_string());
    auto back = ErrorCode::parse(code.to_string());
    // Stops the test here on failure, since the next line dereferences the optional.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, code);
  }
  // Two codes with one text would collapse into one set element and leave the size below `kCount`,
  // as would a code that `all()` leaves out.
  EXPECT_EQ(texts.size(), ErrorCode::kCount);
  // The round trip above would still pass if a text were renamed on both sides; these literals pin
  // the spelling itself.
  EXPECT_EQ(ErrorCode(ErrorCode::IoError).to_string(), "io_error");
  EXPECT_EQ(ErrorCode(ErrorCode::ParserFailed).to_string(), "parser_failed");
  EXPECT_EQ(ErrorCode(ErrorCode::PathOutsideLedger).to_string(), "path_outside_ledger");
}

// Parsing is an exact match: a change of case, a space or newline at either end, or a hyphen for
// the underscore must each yield no code rather than the nearest one.
TEST(ErrorCode, OtherTextsNameNoCode) {
  const char* cases[] = {"",
                         "PARSE_ERROR",
                         "Parse_Error",
                         " parse_error",
                         "parse_error ",
                         "parse-error",
                         "parse_error\n",
                         "unknown"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ErrorCode::parse(text).has_value());
  }
}

// A message of its own is copied with every copy of a finding and outlives the text it was made
// of; a fixed one is referred to, never copied; a moved-from one reads as empty.
TEST(DiagnosticMessage, OwnedTextsAreCopiedAndFixedOnesShared) {
  using model::DiagnosticMessage;
  static constexpr std::string_view kFixed = "unsupported directive";
  std::string source = "unknown account 'Assets:Cash'";
  DiagnosticMessage owned(source);
  // Overwrites the source at the same length, so a message that merely viewed it would now read as
  // a run of `x`.
  source.assign(source.size(), 'x');
  EXPECT_EQ(owned, "unknown account 'Assets:Cash'");
  // Equal text cannot tell a copy from a shared buffer, so the addresses are compared, here and
  // below.
  EXPECT_NE(owned.data(), source.data());

  DiagnosticMessage copy = owned;
  EXPECT_NE(copy.data(), owned.data());
  DiagnosticMessage fixed = DiagnosticMessage::fixed(kFixed);
  EXPECT_EQ(fixed.data(), kFixed.data());
  DiagnosticMessage fixed_copy = fixed;
  EXPECT_EQ(fixed_copy.data(), kFixed.data());

  // Assigning each kind over the other, and a message over itself.
  copy = fixed;
  EXPECT_EQ(copy, kFixed);
  fixed_copy = owned;
  EXPECT_EQ(fixed_copy, owned);
  EXPECT_NE(fixed_copy.data(), owned.data());
  // Going through a reference keeps the self-assignment from being written as `copy = copy`, which
  // compilers may warn about. At this point `copy` holds the fixed kind.
  DiagnosticMessage& same = copy;
  copy = same;
  EXPECT_EQ(copy, kFixed);

  DiagnosticMessage moved = std::move(owned);
  EXPECT_EQ(moved, "unknown account 'Assets:Cash'");
  EXPECT_TRUE(owned.empty());  // NOLINT: reading the moved-from message is the point
  EXPECT_EQ(DiagnosticMessage(std::string()), "");
  EXPECT_EQ(DiagnosticMessage::fixed({}), "");
}

TEST(EngineError, EveryKindShowsItsTemplateAndCode) {
  using P = std::filesystem::path;
  // Rows stand in the order of the kinds, because the loop compares each row's index with
  // `kind()`. Codes are not unique to a kind: `Io` and `MainNotFound` both give `IoError`, so a
  // code alone does not tell which kind was raised.
  struct {
    EngineError error;
    const char* message;
    ErrorCode::Value code;
  } cases[] = {
      {EngineError::Io{P("/l/a.bean"), IoError::not_found("No such file or directory")},
       "cannot read /l/a.bean: No such file or directory", ErrorCode::IoError},
      {EngineError::MainNotFound{P("/l")}, "no main.bean found in /l", ErrorCode::IoError},
      {EngineError::InvalidUtf8{P("/l/a.bean")}, "invalid UTF-8 in /l/a.bean",
       ErrorCode::LedgerEncodingError},
      {EngineError::AccountNotFound{"Assets:Cash"}, "account not found: Assets:Cash",
       ErrorCode::AccountNotFound},
      {EngineError::CurrencyMismatch{"Assets:Cash"}, "currency mismatch for account Assets:Cash",
       ErrorCode::CurrencyMismatch},
      {EngineError::AccountExists{"Assets:Cash"}, "account already exists: Assets:Cash",
       ErrorCode::AccountExists},
      {EngineError::AccountClosed{"Assets:Cash"}, "account is closed: Assets:Cash",
       ErrorCode::AccountClosed},
      {EngineError::AccountNotClosed{"Assets:Cash"}, "account is not closed: Assets:Cash",
       ErrorCode::AccountNotClosed},
      {EngineError::PadNotFound{"Assets:Cash", Date{2024, 3, 1}},
       "pad not found for Assets:Cash before 2024-03-01", ErrorCode::PadNotFound},
      {EngineError::ChangedExternally{P("/l/a.bean")}, "ledger changed externally: /l/a.bean",
       ErrorCode::LedgerChangedExternally},
      {EngineError::LedgerExists{P("/l")}, "ledger already exists: /l", ErrorCode::LedgerExists},
      {EngineError::LedgerNotEmpty{P("/l")}, "ledger directory is not empty: /l",
       ErrorCode::LedgerNotEmpty},
      {EngineError::LayoutUnsupported{P("accounts/*.bean")},
       "ledger layout does not include: accounts/*.bean", ErrorCode::LedgerLayoutUnsupported},
      {EngineError::NotWritable{P("/l/a.bean")}, "ledger not writable: /l/a.bean",
       ErrorCode::LedgerNotWritable},
      {EngineError::invalid_argument("非法币种：cny"), "invalid argument: 非法币种：cny",
       ErrorCode::InvalidArgument},
      {EngineError::PathOutsideRoot{P("../x")}, "path outside ledger root: ../x",
       ErrorCode::PathOutsideLedger},
      {EngineError::ParserFailed{"x"}, "parser failed: x", ErrorCode::ParserFailed},
      {EngineError::ReadUnavailable{"x"}, "ledger read unavailable: x", ErrorCode::ReadUnavailable},
      {EngineError::UnsupportedDirective{P("main.bean"), 12},
       "unsupported directive at main.bean:12", ErrorCode::UnsupportedDirective},
      {EngineError::Parse{P("main.bean"), 7, "x"}, "parse error at main.bean:7: x",
       ErrorCode::ParseError},
      {EngineError::SplitMismatch{"missing amount", "10.00"},
       "split amounts missing amount do not equal difference 10.00", ErrorCode::BalanceFailed},
  };
  // A kind added without a row stops the build. Together with the index check in the loop this
  // means each kind is covered exactly once.
  static_assert(std::size(cases) == EngineError::kKindCount);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.message);
    EXPECT_EQ(static_cast<size_t>(c.error.kind()), i);  // kinds keep their order
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.code(), c.code);
  }
}

TEST(EngineError, CarriedValuesAreReachable) {
  EngineError e = EngineError::Parse{"main.bean", 7, "x"};
  // Must hold before the next line dereferences the pointer; asking for a kind that is not held
  // yields null, as the `Io` check shows.
  ASSERT_NE(e.get_if<EngineError::Parse>(), nullptr);
  EXPECT_EQ(e.get_if<EngineError::Parse>()->line, 7u);
  EXPECT_EQ(e.get_if<EngineError::Io>(), nullptr);
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas would otherwise split the macro's arguments.
  EXPECT_EQ(e, (EngineError::Parse{"main.bean", 7, "x"}));
  // Differs from `e` in the line number alone, so equality has to compare the carried values and
  // not just the kind.
  EXPECT_NE(e, (EngineError::Parse{"main.bean", 8, "x"}));
}

}  // namespace
}  // namespace ledger_core::engine
