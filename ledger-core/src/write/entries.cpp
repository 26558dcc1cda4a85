/*
 * Adds one transaction to the journal: the input is checked, a target file is chosen and the
 * formatted block is appended to it. check_entry_text is a free function because calibration
 * applies it to its splits as well. append_blocks also keeps a record of what it added in
 * appended_, next to the fingerprint the file had before.
 */
#include <cstring>

#include "ledger_core/domain.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/write/writer.h"

namespace ledger_core::write {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTransfers = "transfers.bean";

Result<void, EngineError> refuse(std::string message) {
  return make_unexpected(EngineError::invalid_argument(std::move(message)));
}

}  // namespace

Result<void, EngineError> check_entry_text(const EntryInput& input) {
  // Everything here ends up inside one journal line; a line break or a stray quote, comment or
  // tag marker would change what the reader sees.
  if (has_line_breaking_char(input.account)) return refuse("非法账户名：" + input.account);
  if (input.counter_account && has_line_breaking_char(*input.counter_account)) {
    return refuse("非法账户名：" + *input.counter_account);
  }
  if (!is_writable_currency(input.currency)) return refuse("非法币种：" + input.currency);
  if (has_line_breaking_char(input.description)) return refuse("描述不合法");
  for (const auto& tag : input.tags) {
    if (!is_valid_tag(tag)) return refuse("非法标签：" + tag);
  }
  return {};
}

Result<WriteResult, EngineError> Writer::add_entry(const EntryInput& input) {
  if (auto ok = engine_->ensure_projection_complete(); !ok) return make_unexpected(ok.error());
  if (auto ok = check_entry_text(input); !ok) return make_unexpected(ok.error());
  // Having a close date is enough to refuse the entry, even if input.date lies before it.
  if (engine_->account_exists(input.account) && engine_->close_date(input.account)) {
    return make_unexpected(EngineError(EngineError::AccountClosed{input.account}));
  }
  if (auto ok = engine_->ensure_currency_allowed(input.account, input.currency); !ok) {
    return make_unexpected(ok.error());
  }
  const std::string counter =
      input.counter_account ? *input.counter_account : std::string(domain::kAdjustmentsAccount);
  if (!engine_->account_exists(counter)) {
    return make_unexpected(EngineError(EngineError::AccountNotFound{counter}));
  }
  if (engine_->close_date(counter)) {
    return make_unexpected(EngineError(EngineError::AccountClosed{counter}));
  }

  fs::path target;
  // The counter account decides the file: an asset or liability other than the account itself
  // sends the entry to the transfers file, and everything else goes to the account's own file.
  if (domain::is_asset_or_liability(counter) && counter != input.account) {
    target = engine_->root() / kTransfers;
  } else {
    auto file = engine_->account_file(input.account);
    if (!file) return make_unexpected(EngineError(EngineError::AccountNotFound{input.account}));
    target = *file;
  }
  if (auto ok = ensure_read_whole(target); !ok) return make_unexpected(ok.error());

  const std::string block = format_transaction(input.date, input.description, input.account,
                                               input.amount, input.currency, counter, input.tags);
  if (auto ok = append_blocks(target, {block}); !ok) return make_unexpected(ok.error());
  return finish({target}, {input.account, counter});
}

Result<void, EngineError> Writer::append_blocks(const fs::path& path,
                                                const std::vector<std::string>& blocks) {
  if (blocks.empty()) return {};
  // The old record is dropped before the edit, so a failed append cannot leave one that describes
  // an earlier write.
  appended_.reset();
  Appended appended{path, {}, false, 0, {}};
  std::optional<Fingerprint> before;
  auto edited = files_.edit_text(
      path,
      [&](std::string text) {
        appended.clean_end = text.empty() || text.back() == '\n';
        // Counts the line breaks of the old text: "a\nb\n" gives 2, and so does "a\nb\nc". At the
        // end of the text memchr gets a length of 0 and returns null, which ends the loop.
        for (const char* p = text.data();
             (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));
             ++p)
          ++appended.lines;
        const std::size_t old_size = text.size();
        std::string changed = append_blocks_to_text(std::move(text), blocks);
        // Taking the tail from old_size gives the added text only as long as append_blocks_to_text
        // keeps the old text unchanged at the front.
        appended.text = changed.substr(old_size);
        return changed;
      },
      &before);
  if (!edited) return edited;
  // edit_text fills this in only for a file that already existed, so creating a file leaves no
  // record.
  if (before) {
    appended.before = *before;
    appended_ = std::move(appended);
  }
  return {};
}

}  // namespace ledger_core::write
