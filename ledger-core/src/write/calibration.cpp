// Calibration, pad removal and balance assertions.

#include "ledger_core/write/calibration.h"

#include "ledger_core/domain.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/write/account_lines.h"

namespace ledger_core::write {

namespace fs = std::filesystem;

namespace {

// The last year an assertion may carry. calibrate compares it with the year it gets after moving
// the date on by one day.
constexpr std::uint16_t kLastYear = 9999;

EngineError overflow(std::string_view account, std::string_view currency) {
  return EngineError::invalid_argument("金额溢出：" + std::string(account) + " " +
                                       std::string(currency));
}

}  // namespace

// Brings the books of an account in line with the real amount on input.date. The gap between the
// two picks one of three paths: a gap within rounding writes just the assertion, a gap without
// splits also sets a pad, and a gap with splits books transactions first and pads the rest if the
// input allows it. The input checks come before the first write, so an input they refuse changes
// no file.
Result<WriteResult, EngineError> Writer::calibrate(const CalibrationInput& input) {
  const engine::Engine& eng = engine();
  const std::string& account = input.account;
  if (auto ok = eng.ensure_projection_complete(); !ok) return make_unexpected(ok.error());
  if (auto ok = ensure_account_open(eng, account); !ok) return make_unexpected(ok.error());
  if (auto ok = eng.ensure_currency_allowed(account, input.currency); !ok) {
    return make_unexpected(ok.error());
  }
  // The balance line is written with this currency, so it must be one the reader reads back.
  if (!is_writable_currency(input.currency)) {
    return make_unexpected(EngineError::invalid_argument("非法币种：" + input.currency));
  }
  auto balance = eng.balance(account, input.date, input.currency);
  if (!balance) return make_unexpected(balance.error());
  // Positive when the account holds more than the books say: a real amount of 120 against a booked
  // 100 gives 20.
  auto difference = input.real.checked_sub(balance->value);
  if (!difference) return make_unexpected(overflow(account, input.currency));
  // Beancount checks a balance line at the start of its day, so the amount reached at the end of
  // input.date has to be asserted on the day after.
  const Date assertion_date = domain::next_day(input.date);
  // The assertion stands on the following day; past 9999-12-31 no journal date can hold it.
  if (assertion_date.year > kLastYear) {
    return make_unexpected(
        EngineError::invalid_argument("日期超出范围：" + domain::format_date(input.date)));
  }
  const std::set<std::string> pad_currencies = {input.currency};

  auto file = eng.account_file(account);
  if (!file) return make_unexpected(EngineError::AccountNotFound{account});
  const fs::path path = *file;
  if (auto ok = ensure_read_whole(path); !ok) return make_unexpected(ok.error());
  std::vector<std::string> accounts = {account};

  // A gap within rounding needs neither transactions nor a pad, so splits in the input are ignored
  // here.
  if (domain::within_rounding(*difference)) {
    if (auto w = upsert_balance(path, account, assertion_date, input.real, input.currency); !w) {
      return make_unexpected(w.error());
    }
    return finish({path}, accounts);
  }

  if (input.splits.empty()) {
    if (auto w = upsert_balance(path, account, assertion_date, input.real, input.currency); !w) {
      return make_unexpected(w.error());
    }
    // normalize_pads steps back one day from the assertion, which lands on input.date again:
    // calibrating 2024-05-31 asserts on 2024-06-01 and pads on 2024-05-31.
    if (auto w = normalize_pads(path, account, assertion_date, pad_currencies); !w) {
      return make_unexpected(w.error());
    }
    return finish({path}, accounts);
  }

  auto amounts = split_amounts(input.splits, *difference);
  if (!amounts) return make_unexpected(amounts.error());
  Decimal sum;
  for (const Decimal& amount : *amounts) {
    auto next = sum.checked_add(amount);
    if (!next) return make_unexpected(overflow(account, input.currency));
    sum = *next;
  }
  // With a difference of 100 and splits of 60 and 30, the sum is 90 and the remainder 10. That 10
  // is refused as a SplitMismatch unless pad_remainder is set, in which case a pad takes it up.
  auto remainder = difference->checked_sub(sum);
  if (!remainder) return make_unexpected(overflow(account, input.currency));
  const bool pad_rest = !domain::within_rounding(*remainder);
  if (!input.pad_remainder && pad_rest) {
    return make_unexpected(EngineError::SplitMismatch{sum.to_string(), difference->to_string()});
  }

  // The blocks are all built before the first write, so a bad counter account or description in
  // the last split cannot leave the earlier ones in the file.
  std::vector<std::string> blocks;
  blocks.reserve(input.splits.size());
  for (std::size_t i = 0; i < input.splits.size(); ++i) {
    const Split& split = input.splits[i];
    const std::string counter =
        split.counter_account ? *split.counter_account : std::string(domain::kAdjustmentsAccount);
    if (!eng.account_exists(counter)) return make_unexpected(EngineError::AccountNotFound{counter});
    if (auto ok = ensure_account_open(eng, counter); !ok) return make_unexpected(ok.error());
    // A split becomes a transaction line like any entry, so the same text checks apply.
    EntryInput as_entry{
        account, split.description, (*amounts)[i], input.currency, input.date, counter, {}};
    if (auto ok = check_entry_text(as_entry); !ok) return make_unexpected(ok.error());
    accounts.push_back(counter);
    blocks.push_back(format_transaction(input.date, split.description, account, (*amounts)[i],
                                        input.currency, counter, {}));
  }

  if (auto w = append_blocks(path, blocks); !w) return make_unexpected(w.error());
  if (auto w = upsert_balance(path, account, assertion_date, input.real, input.currency); !w) {
    return make_unexpected(w.error());
  }
  // Splits that cover the whole difference leave the pad lines as they are.
  if (input.pad_remainder && pad_rest) {
    if (auto w = normalize_pads(path, account, assertion_date, pad_currencies); !w) {
      return make_unexpected(w.error());
    }
  }
  return finish({path}, accounts);
}

// Does not call ensure_account_open, unlike the other two operations here: the account just has to
// exist and have a file.
Result<WriteResult, EngineError> Writer::remove_pad(std::string_view account, const Date& date,
                                                    std::string_view currency) {
  const engine::Engine& eng = engine();
  if (auto ok = eng.ensure_projection_complete(); !ok) return make_unexpected(ok.error());
  const std::string name(account);
  auto file = eng.account_exists(account) ? eng.account_file(account) : std::nullopt;
  if (!file) return make_unexpected(EngineError::AccountNotFound{name});
  const fs::path path = *file;
  if (auto ok = ensure_read_whole(path); !ok) return make_unexpected(ok.error());
  auto text = read_text(path);
  if (!text) return make_unexpected(text.error());
  auto removed = remove_pad_line(*text, account, date, currency);
  // A pad that is not found is an error, raised before the write, so the file keeps its content.
  if (!removed) return make_unexpected(EngineError::PadNotFound{name, date});
  if (auto w = write_text(path, *removed); !w) return make_unexpected(w.error());
  if (auto loaded = refresh(); !loaded) return make_unexpected(loaded.error());
  // engine() is asked again after refresh(), so the diagnostics describe the journal without the
  // pad.
  return result(engine().diagnostics(), {path}, true, {});
}

// Uses the date as given, where calibrate moves it on by a day: to assert the closing amount of
// 2024-05-31 the caller passes 2024-06-01. No pad is set, so a gap to the booked balance stays
// open.
Result<WriteResult, EngineError> Writer::add_assertion(std::string_view account, const Date& date,
                                                       const Decimal& amount,
                                                       std::string_view currency) {
  const engine::Engine& eng = engine();
  if (auto ok = eng.ensure_projection_complete(); !ok) return make_unexpected(ok.error());
  if (auto ok = ensure_account_open(eng, account); !ok) return make_unexpected(ok.error());
  if (auto ok = eng.ensure_currency_allowed(account, currency); !ok) {
    return make_unexpected(ok.error());
  }
  // An account without declared currencies takes any currency, but not text that would break
  // the balance line.
  if (!is_writable_currency(currency)) {
    return make_unexpected(EngineError::invalid_argument("非法币种：" + std::string(currency)));
  }
  const std::string name(account);
  auto file = eng.account_file(account);
  if (!file) return make_unexpected(EngineError::AccountNotFound{name});
  const fs::path path = *file;
  if (auto ok = ensure_read_whole(path); !ok) return make_unexpected(ok.error());
  if (auto w = upsert_balance(path, account, date, amount, currency); !w) {
    return make_unexpected(w.error());
  }
  return finish({path}, {name});
}

}  // namespace ledger_core::write
