/*
 * Converts in both directions between the bus's text and the engine's types. Incoming dates and
 * amounts are parsed here, and text that can't be read becomes an invalid-argument error quoting
 * it. Outgoing engine and writer views become rows in which dates and decimals are text and file
 * paths are shown relative to the ledger root. display_path does the path work for entries,
 * diagnostics and file lists, so a change there shows in all of them.
 */
#include "bus/views.h"

#include <algorithm>
#include <string>
#include <utility>

#include "ledger_commands/bus.h"
#include "ledger_core/domain.h"
#include "ledger_core/unicode.h"

namespace ledger_commands::bus {

namespace {

using ledger_commands::error::CommandError;
using ledger_core::Decimal;
using ledger_core::domain::format_date;

// A cheap test, not a check of the format: "1e3" passes, but so does "ten". The scientific parser
// makes the final decision.
bool has_exponent_mark(std::string_view text) {
  return text.find_first_of("eE") != std::string_view::npos;
}

// Plain decimal first; scientific notation only for a text that could be one.
std::optional<Decimal> read_decimal(std::string_view trimmed) {
  if (auto plain = Decimal::parse_standard(trimmed)) return *plain;
  if (has_exponent_mark(trimmed)) {
    if (auto scientific = Decimal::parse_scientific(trimmed)) return *scientific;
  }
  return std::nullopt;
}

// The message quotes the text as given by the caller of this function, which may be trimmed or
// not.
CommandError amount_error(std::string_view text) {
  return CommandError::invalid_argument("无法解析金额：" + std::string(text));
}

}  // namespace

// No trimming is done here; the text goes to Date::parse as it came.
Result<ledger_core::Date, CommandError> parse_date(std::string_view text) {
  if (auto date = ledger_core::Date::parse(text)) return *date;
  return ledger_core::make_unexpected(
      CommandError::invalid_argument("无法解析日期：" + std::string(text)));
}

// White space around the number is ignored, but an error quotes the input untrimmed. The currency
// is passed on unchecked.
Result<ParsedAmount, CommandError> parse_amount(dto::AmountInput input) {
  auto value = read_decimal(ledger_core::unicode::trim_white_space(input.value));
  if (!value) return ledger_core::make_unexpected(amount_error(input.value));
  return ParsedAmount{std::move(input.currency), *value};
}

// Has three results: no amount, an amount, or an error. Missing text and text of blanks alone
// succeed with an empty optional, so "  " means no amount, while "12.5" gives 12.5. Callers must
// test the Result first and the optional inside it second.
Result<std::optional<Decimal>, CommandError> parse_split_amount(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<Decimal>{};
  std::string_view trimmed = ledger_core::unicode::trim_white_space(*text);
  if (trimmed.empty()) return std::optional<Decimal>{};
  auto value = read_decimal(trimmed);
  if (!value) return ledger_core::make_unexpected(amount_error(trimmed));
  return std::optional<Decimal>{*value};
}

std::string display_path(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  bool under_root = !root.empty();
  for (auto r = root.begin(); r != root.end() && under_root; ++r) {
    // A trailing separator gives an empty last component; it names nothing.
    if (r->empty()) continue;
    // The end test comes first, as a path shorter than the root would otherwise be read past its
    // end.
    if (p == path.end() || *p != *r) {
      under_root = false;
    } else {
      ++p;
    }
  }
  if (!under_root) return ledger_core::unicode::to_utf8_lossy(path.native());
  std::filesystem::path rest;
  // p now stands just after the root's components, so what remains is the relative part.
  for (; p != path.end(); ++p) rest /= *p;
  return ledger_core::unicode::to_utf8_lossy(rest.native());
}

// Uses "/" on each platform, whereas display_path keeps the native separators.
std::string relative_file_path(const std::filesystem::path& path,
                               const std::filesystem::path& root) {
  std::string text = display_path(path, root);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Calls f once per diagnostic, in the given order. A caller that keeps the rows should convert
// them during the call, as diagnostic_views does with row().
void for_each_diagnostic_row(std::span<const ledger_core::engine::model::Diagnostic> diagnostics,
                             const std::filesystem::path& root,
                             const std::function<void(const dto::DiagnosticRowView&)>& f) {
  // Diagnostics come in runs about one file; its display path is worked out once per run.
  const std::filesystem::path* last_file = nullptr;
  std::string last_display;
  for (const auto& d : diagnostics) {
    dto::DiagnosticRowView row{d.code.to_string(), d.message, std::nullopt, d.line};
    if (d.file) {
      // Compares addresses first, then path text, so a repeated file costs no new conversion.
      // Files A, A, B, A are converted three times: a return to A starts a new run. A diagnostic
      // without a file doesn't end the run. The stored pointer stays valid because the span isn't
      // changed during the loop.
      if (last_file != &*d.file &&
          (last_file == nullptr || last_file->native() != d.file->native())) {
        last_display = display_path(*d.file, root);
        last_file = &*d.file;
      }
      row.file = last_display;
    }
    f(row);
  }
}

std::vector<dto::DiagnosticRow> diagnostic_views(
    const std::vector<ledger_core::engine::model::Diagnostic>& diagnostics,
    const std::filesystem::path& root) {
  std::vector<dto::DiagnosticRow> rows;
  rows.reserve(diagnostics.size());
  for_each_diagnostic_row(diagnostics, root,
                          [&](const dto::DiagnosticRowView& row) { rows.push_back(row.row()); });
  return rows;
}

// The views are a local result, so their strings and lists can be moved into the rows.
std::vector<dto::AccountRow> account_rows(const ledger_core::engine::Engine& engine) {
  auto views = engine.accounts();
  std::vector<dto::AccountRow> rows;
  rows.reserve(views.size());
  for (auto& v : views) {
    dto::AccountRow row;
    row.account = std::move(v.account);
    row.currencies = std::move(v.currencies);
    row.metadata = std::move(v.metadata);
    // An account without an assertion, or one still open, leaves the matching date field of the
    // row unset.
    if (v.last_assertion) row.last_assertion = format_date(*v.last_assertion);
    for (const auto& [currency, date] : v.last_assertion_dates)
      row.last_assertion_dates[currency] = format_date(date);
    row.used_currencies = std::move(v.used_currencies);
    row.open_date = format_date(v.open_date);
    if (v.close_date) row.close_date = format_date(*v.close_date);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Passes on the engine's shared list with the root instead of building rows here, unlike
// diagnostic_views.
dto::DiagnosticRows diagnostic_rows(const ledger_core::write::Writer& writer) {
  return dto::DiagnosticRows(writer.engine().shared_diagnostics(), writer.engine().root());
}

// The value travels as text, which avoids rounding by a JSON number.
dto::BalanceRow balance_row(const ledger_core::engine::model::AmountView& amount) {
  return dto::BalanceRow{amount.value.to_string(), amount.currency};
}

dto::EntryRow entry_row(const ledger_core::engine::model::EntryView& entry,
                        const std::filesystem::path& root) {
  dto::EntryRow row;
  row.date = format_date(entry.date);
  row.description = entry.description;
  // An entry without an amount leaves both amount and currency unset, so the two appear together
  // or not at all.
  if (entry.amount) {
    row.amount = entry.amount->value.to_string();
    row.currency = entry.amount->currency;
  }
  row.file = display_path(entry.file, root);
  row.line = entry.line;
  return row;
}

dto::AutoPadRow auto_pad_row(const ledger_core::write::AutoPad& pad) {
  return dto::AutoPadRow{pad.account, pad.currency, format_date(pad.date), pad.amount.to_string()};
}

namespace {
// Keeps the order of the write result; with nothing padded the list is empty.
std::vector<dto::AutoPadRow> auto_pad_rows(const ledger_core::write::WriteResult& result) {
  std::vector<dto::AutoPadRow> rows;
  rows.reserve(result.auto_padded.size());
  for (const auto& pad : result.auto_padded) rows.push_back(auto_pad_row(pad));
  return rows;
}
}  // namespace

// Carries the pad_removed flag, which the file write response below leaves out.
dto::WriteResponse write_response(const ledger_core::write::WriteResult& result,
                                  const std::filesystem::path& root) {
  return dto::WriteResponse{auto_pad_rows(result), diagnostic_views(result.diagnostics, root),
                            result.pad_removed};
}

dto::FileWriteResponse file_write_response(const ledger_core::write::WriteResult& result,
                                           const std::filesystem::path& root) {
  return dto::FileWriteResponse{auto_pad_rows(result), diagnostic_views(result.diagnostics, root)};
}

}  // namespace ledger_commands::bus
