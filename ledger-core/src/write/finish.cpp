#include <map>
#include <set>
#include <tuple>

#include "ledger_core/domain.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/write/writer.h"

namespace ledger_core::write {

namespace fs = std::filesystem;
using engine::model::Diagnostic;
using engine::model::ErrorCode;
using engine::model::FailedAssertion;

namespace {

constexpr std::string_view kUnusedPadPrefix = "unused pad for ";

struct GroupKey {
  fs::path file;
  std::string account;
  Date date;
};

struct GroupLess {
  bool operator()(const GroupKey& a, const GroupKey& b) const {
    if (int c = a.file.compare(b.file); c != 0) return c < 0;
    if (a.account != b.account) return a.account < b.account;
    return a.date < b.date;
  }
};

struct PathLess {
  bool operator()(const fs::path& a, const fs::path& b) const { return path_less(a, b); }
};

// The two repairs every finishing pass runs: pads for the failing assertions of `accounts`, then
// removal of unused pads; the files either touched are added to `changed`.
Result<std::vector<AutoPad>, EngineError> pad_and_clean(Writer& writer,
                                                        const std::vector<std::string>& accounts,
                                                        std::vector<fs::path>& changed) {
  auto pads = writer.auto_pad_failed_assertions(accounts);
  if (!pads) return make_unexpected(pads.error());
  for (const auto& pad : *pads) changed.push_back(pad.file);

  auto cleaned = writer.cleanup_unused_pads();
  if (!cleaned) return make_unexpected(cleaned.error());
  changed.insert(changed.end(), cleaned->begin(), cleaned->end());
  return pads;
}

}  // namespace

WriteResult Writer::result(const std::vector<Diagnostic>& diagnostics,
                           std::vector<fs::path> changed, bool pad_removed,
                           std::vector<AutoPad> auto_padded) {
  sort_unique_paths(changed);
  return WriteResult{std::move(changed), diagnostics, std::move(auto_padded), pad_removed};
}

Result<std::vector<AutoPad>, EngineError> Writer::auto_pad_failed_assertions(
    const std::vector<std::string>& accounts) {
  const std::set<std::string> wanted(accounts.begin(), accounts.end());
  std::set<std::tuple<std::string, std::string, std::string>> reported;
  std::vector<AutoPad> pads;
  // A pad can move the failure to a later assertion of the same account; a few rounds settle
  // chains of assertions without looping forever on one that no pad can fix.
  for (int round = 0; round < 4; ++round) {
    std::vector<FailedAssertion> selected;
    for (const auto& failed : engine_->model().failed_assertions) {
      // No structured write goes into a file the reader stopped short: its assertion stays
      // failing until the file is mended.
      if (wanted.count(failed.account) && !engine_->close_date(failed.account) &&
          !engine_->parse_error_in(failed.file)) {
        selected.push_back(failed);
      }
    }
    if (selected.empty()) break;

    std::map<GroupKey, std::set<std::string>, GroupLess> groups;
    for (const auto& failed : selected) {
      groups[GroupKey{failed.file, failed.account, failed.date}].insert(failed.currency);
    }
    for (const auto& [key, currencies] : groups) {
      if (auto r = normalize_pads(key.file, key.account, key.date, currencies); !r) {
        return make_unexpected(r.error());
      }
    }
    if (auto r = load(); !r) return make_unexpected(r.error());

    for (const auto& failed : selected) {
      if (reported.emplace(failed.account, failed.currency, failed.date.to_string()).second) {
        pads.push_back(
            AutoPad{failed.account, failed.currency, failed.file, failed.difference, failed.date});
      }
    }
  }
  return pads;
}

Result<std::vector<fs::path>, EngineError> Writer::cleanup_unused_pads() {
  // Line number -> the accounts reported unused there, per file. Only a line that really is a
  // pad line of a reported account is deleted, so a wrong finding (a parser plugin's, say)
  // never costs another line.
  std::map<fs::path, std::map<std::uint32_t, std::set<std::string>>, PathLess> by_file;
  for (const auto& d : engine_->diagnostics()) {
    if (d.code != ErrorCode::UnusedPad || !d.file || !d.line) continue;
    const std::string_view message = d.message;
    if (!message.starts_with(kUnusedPadPrefix)) continue;
    by_file[*d.file][*d.line].insert(std::string(message.substr(kUnusedPadPrefix.size())));
  }
  std::vector<fs::path> rewritten;
  if (by_file.empty()) return rewritten;

  for (const auto& [file, reported] : by_file) {
    // Nor into a file the reader stopped short, where the assertion a pad serves may stand
    // below the error, unread.
    if (engine_->parse_error_in(file)) continue;
    auto text = read_text(file);
    if (!text) return make_unexpected(text.error());
    auto lines = split_lines(*text);
    bool deleted = false;
    for (auto it = reported.rbegin(); it != reported.rend(); ++it) {
      const std::size_t index = it->first - 1;
      if (it->first == 0 || index >= lines.size()) continue;
      for (const auto& account : it->second) {
        if (line_matches_pad(lines[index], account)) {
          erase_directive(lines, index);
          deleted = true;
          break;
        }
      }
    }
    if (!deleted) continue;
    if (auto w = write_text(file, join_lines(lines)); !w) return make_unexpected(w.error());
    rewritten.push_back(file);
  }
  if (!rewritten.empty()) {
    if (auto r = load(); !r) return make_unexpected(r.error());
  }
  return rewritten;
}

Result<WriteResult, EngineError> Writer::finish(std::vector<fs::path> changed,
                                                const std::vector<std::string>& accounts) {
  keep_parses();
  if (auto r = load(); !r) return make_unexpected(r.error());

  auto pads = pad_and_clean(*this, accounts, changed);
  if (!pads) return make_unexpected(pads.error());

  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& account : accounts) {
    if (seen.insert(account).second) names.push_back(account);
  }
  const std::string adjustments(domain::kAdjustmentsAccount);
  if (!pads->empty() && seen.insert(adjustments).second) names.push_back(adjustments);

  std::vector<fs::path> moved;
  for (const auto& name : names) {
    if (!engine_->account_exists(name)) continue;
    const auto earliest = engine_->earliest_reference(name);
    const auto opened = engine_->open_date(name);
    if (!earliest || !opened || !(*earliest < *opened)) continue;
    const auto file = engine_->account_file(name);
    if (!file) return make_unexpected(EngineError(EngineError::AccountNotFound{name}));
    if (engine_->parse_error_in(*file)) continue;
    auto text = read_text(*file);
    if (!text) return make_unexpected(text.error());
    auto lines = split_lines(*text);
    const auto index = find_open_index(lines, name);
    if (!index) return make_unexpected(EngineError(EngineError::AccountNotFound{name}));
    const std::string date_text = earliest->to_string();
    std::string rebuilt = rewrite_open_line(lines[*index], date_text, name, std::nullopt);
    if (rebuilt != lines[*index]) {
      lines[*index] = std::move(rebuilt);
      if (auto w = write_text(*file, join_lines(lines)); !w) return make_unexpected(w.error());
    }
    moved.push_back(*file);
  }
  if (!moved.empty()) {
    if (auto r = load(); !r) return make_unexpected(r.error());
  }
  changed.insert(changed.end(), moved.begin(), moved.end());
  return result(engine_->diagnostics(), std::move(changed), false, std::move(*pads));
}

Result<WriteResult, EngineError> Writer::finish_file_write(std::vector<fs::path> changed) {
  keep_parses();
  if (auto r = load(); !r) {
    // The raw change itself is done; a ledger that no longer reads is reported, not refused.
    std::vector<Diagnostic> diagnostics{Diagnostic{ErrorCode::ReadUnavailable,
                                                   "读取不可用：" + r.error().message(),
                                                   std::nullopt, std::nullopt}};
    return result(diagnostics, std::move(changed), false, {});
  }
  std::vector<std::string> accounts;
  for (const auto& failed : engine_->model().failed_assertions) accounts.push_back(failed.account);

  auto pads = pad_and_clean(*this, accounts, changed);
  if (!pads) return make_unexpected(pads.error());
  return result(engine_->diagnostics(), std::move(changed), false, std::move(*pads));
}

}  // namespace ledger_core::write
