/*
 * Rewrites single dated lines of a journal file for one account: the text is read whole, split
 * into lines, edited in memory and handed back through write_text.
 */
#include "ledger_core/write/writer.h"

namespace ledger_core::write {

namespace fs = std::filesystem;

Result<void, EngineError> Writer::upsert_balance(const fs::path& path, std::string_view account,
                                                 const Date& date, const Decimal& amount,
                                                 std::string_view currency) {
  auto text = read_text(path);
  if (!text) return make_unexpected(text.error());
  const std::string date_text = date.to_string();
  auto lines = split_lines(*text);
  upsert_balance_lines(lines, account, date_text, currency,
                       format_balance_line(date_text, account, amount.to_string(), currency));
  return write_text(path, join_lines(lines));
}

Result<void, EngineError> Writer::normalize_pads(const fs::path& path, std::string_view account,
                                                 const Date& date,
                                                 const std::set<std::string>& currencies) {
  if (currencies.empty()) return {};
  auto text = read_text(path);
  if (!text) return make_unexpected(text.error());
  auto lines = split_lines(*text);
  // The pad goes one day before the given date: an assertion dated 2024-03-01 gets a pad dated
  // 2024-02-29.
  const std::string pad = format_pad_line(previous_day(date).to_string(), account);
  // When normalize_pad_lines returns false the file is left unwritten, and the call still
  // succeeds.
  if (!normalize_pad_lines(lines, account, date.to_string(), currencies, pad)) return {};
  return write_text(path, join_lines(lines));
}

}  // namespace ledger_core::write
