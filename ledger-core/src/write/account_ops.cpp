// Account operations of the writer: update, rename, close, reopen and create.

#include <algorithm>
#include <utility>

#include "ledger_core/domain.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/write/account_lines.h"
#include "ledger_core/write/writer.h"
#include "multi_file.h"

namespace ledger_core::write {

namespace fs = std::filesystem;

namespace {

// Accounts that rename_account refuses as either the old or the new name, and that close_account
// will not close.
bool is_system_account(std::string_view account) {
  return account == domain::kOpeningBalancesAccount || account == domain::kAdjustmentsAccount;
}

// Without a colon find gives npos and substr returns the whole name; "Assets:Bank:Cash" gives
// "Assets".
std::string_view root_segment(std::string_view account) {
  return account.substr(0, account.find(':'));
}

// Metadata keys and values that may go into a journal line; the first bad entry in key order.
template <class Map, class ValueOf>
Result<void, EngineError> check_metadata(const Map& metadata, ValueOf value_of) {
  // value_of hides the difference between the two callers: create_account has plain strings, while
  // update_account has optional values and yields a null pointer for a removal.
  for (const auto& entry : metadata) {
    if (!domain::validate_metadata_key(entry.first)) {
      return make_unexpected(EngineError::invalid_argument("非法的 metadata 键：" + entry.first));
    }
    const std::string* value = value_of(entry.second);
    // A removal has no value, so only its key is checked. A line break inside a value would spill
    // the rest of it into a journal line of its own.
    if (value && (!domain::validate_metadata_value(*value) || has_line_breaking_char(*value))) {
      return make_unexpected(EngineError::invalid_argument("metadata 值不合法：" + entry.first));
    }
  }
  return {};
}

// Each currency must be one that may be written; repeats are dropped, the first occurrence kept.
Result<std::vector<std::string>, EngineError> dedupe_currencies(
    const std::vector<std::string>& currencies) {
  std::vector<std::string> out;
  for (const std::string& c : currencies) {
    if (!is_writable_currency(c)) {
      return make_unexpected(EngineError::invalid_argument("非法币种：" + c));
    }
    // A linear search keeps the caller's order, which a set would lose: CNY, USD, CNY becomes CNY,
    // USD.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

// Compares by path_key, because one path may come from the engine and the other from joining a
// folder and a file name.
bool same_path(const fs::path& a, const fs::path& b) { return path_key(a) == path_key(b); }

}  // namespace

// ---- update ------------------------------------------------------------------------------------

Result<WriteResult, EngineError> Writer::update_account(
    std::string_view account, const std::optional<Date>& open_date,
    const std::optional<std::vector<std::string>>& currencies, const MetadataPatch& metadata) {
  // All arguments are checked against the loaded ledger before the account's file is read, so a
  // refused update leaves the disk untouched.
  const engine::Engine& eng = engine();
  if (auto ok = eng.ensure_projection_complete(); !ok) return make_unexpected(ok.error());
  const std::string name(account);
  if (!eng.account_exists(account)) return make_unexpected(EngineError::AccountNotFound{name});
  // Once an account is closed its open line is frozen; metadata alone may still change.
  if (eng.close_date(account) && (open_date || currencies)) {
    return make_unexpected(EngineError::invalid_argument("已关闭账户只能更新显示名等 metadata"));
  }
  if (auto ok = check_metadata(
          metadata, [](const std::optional<std::string>& v) { return v ? &*v : nullptr; });
      !ok) {
    return make_unexpected(ok.error());
  }
  // An empty but present currency list counts as a change here, since only the presence of the
  // optional is tested.
  if (!open_date && metadata.empty() && !currencies) {
    return make_unexpected(EngineError::invalid_argument("没有要更新的字段"));
  }
  if (open_date) {
    // The new open date may equal the earliest reference but not come after it, or that entry
    // would use the account before it is open.
    if (auto earliest = eng.earliest_reference(account); earliest && *earliest < *open_date) {
      return make_unexpected(EngineError::invalid_argument("开立日期不能晚于已有条目（最早 " +
                                                           domain::format_date(*earliest) + "）"));
    }
  }
  std::optional<std::vector<std::string>> new_currencies;
  if (currencies) {
    auto deduped = dedupe_currencies(*currencies);
    if (!deduped) return make_unexpected(deduped.error());
    // Collects every used currency that the new list lacks, so that one error names them all. With
    // CNY and USD in use, a new list of only EUR reports both.
    std::string missing;
    for (const std::string& used : eng.used_currencies(account)) {
      if (std::find(deduped->begin(), deduped->end(), used) != deduped->end()) continue;
      if (!missing.empty()) missing += ", ";
      missing += used;
    }
    if (!missing.empty()) {
      return make_unexpected(EngineError::invalid_argument("不能移除已使用的币种：" + missing));
    }
    new_currencies = std::move(*deduped);
  }

  auto file = eng.account_file(account);
  if (!file) return make_unexpected(EngineError::AccountNotFound{name});
  const fs::path path = *file;
  if (auto ok = ensure_read_whole(path); !ok) return make_unexpected(ok.error());
  auto text = read_text(path);
  if (!text) return make_unexpected(text.error());
  auto patched = patch_account_text(*text, account, open_date, new_currencies, metadata);
  // The engine knows the account, yet the text just read has no open line for it, so there is
  // nothing to patch.
  if (!patched) return make_unexpected(EngineError::AccountNotFound{name});
  // An update that changes no byte skips the write, but finish still runs and gives the caller a
  // normal result.
  if (*patched != *text) {
    if (auto w = write_text(path, *patched); !w) return make_unexpected(w.error());
  }
  return finish({path}, {name});
}

// ---- rename ------------------------------------------------------------------------------------

Result<std::optional<fs::path>, EngineError> Writer::rename_account_file(
    std::string_view source, std::string_view new_name) {
  // Moves the account's file to a name fitting new_name and returns the new path. An empty
  // optional is no failure; it means that the file keeps its name. The text inside is not changed
  // here, so the account is still looked up as source after the move.
  const engine::Engine& eng = engine();
  if (!eng.account_exists(source)) return std::optional<fs::path>();
  auto file = eng.account_file(source);
  if (!file) return std::optional<fs::path>();
  const fs::path current = *file;
  const std::string file_name = current.filename().string();
  // These two file names are never changed, whatever accounts they open.
  if (file_name == "main.bean" || file_name == "transfers.bean") return std::optional<fs::path>();

  auto text = read_text(current);
  if (!text) return make_unexpected(text.error());
  const auto opened = opened_accounts(split_lines(*text));
  // A file is renamed only when it opens this one account and no other, since a shared file cannot
  // take the name of a single account.
  if (opened.size() != 1 || opened.front() != source) return std::optional<fs::path>();

  const fs::path folder = current.parent_path();
  if (folder.empty()) return std::optional<fs::path>();

  // The naming rule of new account files, except that a candidate equal to the current file
  // means the file already fits the new name.
  const auto colon = new_name.rfind(':');
  // The part after the last colon names the file: "Assets:Bank:MyCard" gives "mycard".
  std::string leaf(colon == std::string_view::npos ? new_name : new_name.substr(colon + 1));
  // Only ASCII letters are lowered, so the bytes of multi-byte UTF-8 characters pass through
  // unchanged.
  for (char& c : leaf) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  fs::path target;
  // Tries "mycard.bean", then "mycard-2.bean" and so on, until a name is free or turns out to be
  // the current file.
  for (unsigned n = 1;; ++n) {
    const std::string candidate =
        n == 1 ? leaf + ".bean" : leaf + "-" + std::to_string(n) + ".bean";
    const fs::path path = folder / candidate;
    // Must come before the existence check. The current file exists, so it would otherwise count
    // as taken and be moved to the next number for no reason.
    if (same_path(path, current)) return std::optional<fs::path>();
    auto rel = relative(path);
    if (!rel) return make_unexpected(rel.error());
    if (!store()->exists(*rel)) {
      target = path;
      break;
    }
  }

  // Checked before the move, so a file changed outside the writer is not renamed.
  if (auto ok = check_fingerprint(current); !ok) return make_unexpected(ok.error());
  auto from_rel = relative(current);
  if (!from_rel) return make_unexpected(from_rel.error());
  auto to_rel = relative(target);
  if (!to_rel) return make_unexpected(to_rel.error());
  if (auto moved = store()->rename(*from_rel, *to_rel); !moved) {
    return make_unexpected(write_error(target, moved.error()));
  }

  // Puts the file back under its old name; a file that stays renamed is named in the error.
  auto move_back = [&](const EngineError& error) {
    // The file is moved back before the reload, so that the engine loads the ledger with the old
    // file name again.
    const bool back = store()->rename(*to_rel, *from_rel).has_value();
    (void)refresh();
    return with_unrestored(
        error, back ? std::vector<std::string>{} : std::vector<std::string>{target.string()});
  };
  // A reload failure must not leave the file under its new name while every reference still
  // uses the old account name.
  if (auto loaded = refresh(); !loaded) return make_unexpected(move_back(loaded.error()));
  auto now = engine().account_file(source);
  // The reloaded ledger must find the account in the moved file. If its includes do not reach the
  // new name, the account would vanish from the ledger, so the move is undone.
  if (!now || !same_path(*now, target)) {
    return make_unexpected(move_back(EngineError::LayoutUnsupported{target}));
  }
  return std::optional<fs::path>(target);
}

Result<WriteResult, EngineError> Writer::rename_account(std::string_view current,
                                                        std::string_view new_name) {
  // Works in two stages: the account's own file is renamed first, then references are rewritten
  // file by file. A failure in the second stage also undoes the first through undo_file_rename.
  const std::string from(current);
  const std::string to(new_name);
  if (!domain::validate_account(new_name)) {
    return make_unexpected(EngineError::invalid_argument("非法账户名：" + to));
  }
  // Only the first segment has to match, so an account may move to another parent or depth under
  // the same root.
  if (root_segment(current) != root_segment(new_name)) {
    return make_unexpected(EngineError::invalid_argument("重命名不能改变账户根类型"));
  }
  if (is_system_account(current) || is_system_account(new_name)) {
    return make_unexpected(EngineError::invalid_argument("系统账户不允许重命名"));
  }
  if (auto ok = ensure_ledger_read_whole(); !ok) return make_unexpected(ok.error());
  const bool current_known = engine().account_exists(current);
  const bool new_known = engine().account_exists(new_name);
  if (!current_known && !new_known) return make_unexpected(EngineError::AccountNotFound{from});
  // Two accounts are never merged. Renaming an existing account to its own name ends here too,
  // because both lookups find it.
  if (current_known && new_known) return make_unexpected(EngineError::AccountExists{to});
  // When only the new name is known the call still goes on: source is then the new name, and
  // references left under the old name are rewritten. This lets a rename that was partly carried
  // out be completed.
  const std::string source = current_known ? from : to;

  // Every file that will be rewritten must be readable and unchanged outside the writer before
  // the first change, so that the usual failures stop the rename while nothing is touched yet.
  for (const fs::path& file : engine().files()) {
    auto text = read_text(file);
    if (!text) return make_unexpected(text.error());
    if (rename_references(*text, current, new_name)) {
      if (auto ok = check_fingerprint(file); !ok) return make_unexpected(ok.error());
    }
  }

  // Asked before the rename, because afterwards the engine reports the new path and the way back
  // would be lost.
  const std::optional<fs::path> old_file = engine().account_file(source);
  std::vector<fs::path> changed;
  auto renamed = rename_account_file(source, new_name);
  if (!renamed) return make_unexpected(renamed.error());
  // The outer layer is the Result and the inner one the optional path; an empty optional means
  // that no file was moved.
  if (*renamed) changed.push_back(**renamed);

  // Undoing the file rename: the account file goes back to its old name and the ledger is
  // loaded again; what could not be undone is named.
  auto undo_file_rename = [&]() -> std::vector<std::string> {
    // Nothing was moved, so there is nothing to put back and nothing to report as left over.
    if (!*renamed || !old_file) return {};
    std::vector<std::string> left;
    auto from_rel = relative(**renamed);
    auto to_rel = relative(*old_file);
    if (!from_rel || !to_rel || !store()->rename(*from_rel, *to_rel)) {
      left.push_back((*renamed)->string());
    }
    (void)refresh();
    return left;
  };
  MultiFileEdit edit(*this);
  // A copy: undoing a failed write reloads, which replaces the engine and its file list.
  const std::vector<fs::path> files = engine().files();
  for (const fs::path& file : files) {
    // Read again here rather than reusing the text from the first pass, as the account's file may
    // have a new path by now.
    auto text = read_text(file);
    if (!text) return make_unexpected(edit.fail(text.error(), undo_file_rename));
    auto rewritten = rename_references(*text, current, new_name);
    // Files without a reference, or whose text comes out the same, are neither written nor listed
    // as changed.
    if (!rewritten || *rewritten == *text) continue;
    // The old text goes along with the new one, so that the edit can put this file back if a later
    // one fails.
    if (auto w = edit.write(file, *text, *rewritten); !w) {
      return make_unexpected(edit.fail(w.error(), undo_file_rename));
    }
    changed.push_back(file);
  }
  return finish(std::move(changed), {to});
}

// ---- close and reopen --------------------------------------------------------------------------

Result<void, EngineError> Writer::ensure_account_open(const engine::Engine& eng,
                                                      std::string_view account) {
  // An unknown account passes; only one that is known and closed is refused. Callers that need the
  // account to exist must check that themselves.
  if (eng.account_exists(account) && eng.close_date(account)) {
    return make_unexpected(EngineError::AccountClosed{std::string(account)});
  }
  return {};
}

Result<WriteResult, EngineError> Writer::close_account(std::string_view account, const Date& day) {
  // Every check runs before the single write, which appends a close line to the file that holds
  // the account.
  const engine::Engine& eng = engine();
  if (auto ok = eng.ensure_projection_complete(); !ok) return make_unexpected(ok.error());
  const std::string name(account);
  if (!eng.account_exists(account)) return make_unexpected(EngineError::AccountNotFound{name});
  if (is_system_account(account)) {
    return make_unexpected(EngineError::invalid_argument("系统账户不允许关闭"));
  }
  if (eng.close_date(account)) return make_unexpected(EngineError::AccountClosed{name});
  // Closing on the opening day itself is allowed; only an earlier day is refused.
  if (auto opened = eng.open_date(account); opened && day < *opened) {
    return make_unexpected(EngineError::invalid_argument("关闭日期不能早于开立日期（" +
                                                         domain::format_date(*opened) + "）"));
  }
  // The day of the latest activity is still allowed, so an account can be closed on the day of its
  // last entry.
  if (auto latest = eng.latest_activity(account); latest && day < *latest) {
    return make_unexpected(EngineError::invalid_argument("关闭日期不能早于已有条目或归集（最晚 " +
                                                         domain::format_date(*latest) + "）"));
  }
  auto file = eng.account_file(account);
  if (!file) return make_unexpected(EngineError::AccountNotFound{name});
  const fs::path path = *file;
  if (auto ok = ensure_read_whole(path); !ok) return make_unexpected(ok.error());
  auto text = read_text(path);
  if (!text) return make_unexpected(text.error());
  if (auto w = write_text(path, append_close_line(*text, day, account)); !w) {
    return make_unexpected(w.error());
  }
  if (auto loaded = refresh(); !loaded) return make_unexpected(loaded.error());
  // engine() is called again because the reload may have replaced the engine that eng refers to.
  return result(engine().diagnostics(), {path}, false, {});
}

Result<WriteResult, EngineError> Writer::reopen_account(std::string_view account) {
  // Close lines may stand in any file of the ledger, so every file is searched and not just the
  // one that opens the account.
  const engine::Engine& eng = engine();
  if (auto ok = eng.ensure_projection_complete(); !ok) return make_unexpected(ok.error());
  const std::string name(account);
  if (!eng.account_exists(account)) return make_unexpected(EngineError::AccountNotFound{name});
  if (!eng.close_date(account)) return make_unexpected(EngineError::AccountNotClosed{name});

  // All files are read and checked before the first write, and a failed write restores the
  // files already rewritten, so a reopen never stops half done without saying so.
  std::vector<std::pair<fs::path, std::pair<std::string, std::string>>> edits;
  // Nothing is written inside this loop, so eng and its file list stay valid throughout. The
  // writes below run over the collected edits instead.
  for (const fs::path& file : eng.files()) {
    auto text = read_text(file);
    if (!text) return make_unexpected(text.error());
    auto rewritten = remove_close_lines(*text, account);
    if (!rewritten) continue;
    // Only files that hold a close line of this account are checked, so trouble in an unrelated
    // file does not block the reopen, short of a failed read.
    if (auto ok = ensure_read_whole(file); !ok) return make_unexpected(ok.error());
    if (auto ok = check_fingerprint(file); !ok) return make_unexpected(ok.error());
    // Keeps the text as read beside the new one; the edit needs it to restore the file.
    edits.push_back({file, {std::move(*text), std::move(*rewritten)}});
  }
  MultiFileEdit edit(*this);
  std::vector<fs::path> changed;
  for (const auto& [file, texts] : edits) {
    if (auto w = edit.write(file, texts.first, texts.second); !w) {
      // No extra undo step is passed, because a reopen renames no files.
      return make_unexpected(edit.fail(w.error(), {}));
    }
    changed.push_back(file);
  }
  if (auto loaded = reload(); !loaded) return make_unexpected(loaded.error());
  return result(engine().diagnostics(), std::move(changed), false, {});
}

// ---- create ------------------------------------------------------------------------------------

Result<WriteResult, EngineError> Writer::create_account(
    std::string_view account, const std::vector<std::string>& currencies, const Date& day,
    const std::map<std::string, std::string>& metadata) {
  // Writes a new file under "accounts", reloads, and then checks that the ledger really picked the
  // file up. If it did not, the file is taken away again, so a failed create leaves no stray file
  // without naming it.
  const engine::Engine& eng = engine();
  if (auto ok = eng.ensure_projection_complete(); !ok) return make_unexpected(ok.error());
  const std::string name(account);
  if (!domain::validate_account(account)) {
    return make_unexpected(EngineError::invalid_argument("非法账户名：" + name));
  }
  if (auto ok = check_metadata(metadata, [](const std::string& v) { return &v; }); !ok) {
    return make_unexpected(ok.error());
  }
  auto deduped = dedupe_currencies(currencies);
  if (!deduped) return make_unexpected(deduped.error());
  if (eng.account_exists(account)) return make_unexpected(EngineError::AccountExists{name});
  // Keeps an I/O failure apart from a folder that is not there: the first is reported as Io, the
  // second as an unsupported layout.
  auto accounts = store::stat_if_present(*store(), "accounts");
  if (!accounts) return make_unexpected(EngineError::Io{full_path("accounts"), accounts.error()});
  if (!*accounts || !(*accounts)->is_dir) {
    return make_unexpected(EngineError::LayoutUnsupported{full_path("accounts")});
  }
  const fs::path folder = full_path("accounts");
  auto file_name = account_file_name(folder, account);
  if (!file_name) return make_unexpected(file_name.error());
  const fs::path path = folder / *file_name;

  // The open line comes first and the metadata directly below it, with no blank line between,
  // since a blank line would end the block for metadata_block_end. The map yields the metadata
  // sorted by key.
  std::string text = format_open_line(domain::format_date(day), account, *deduped) + "\n";
  for (const auto& [key, value] : metadata) text += format_metadata_line(key, value) + "\n";
  if (auto w = write_text(path, text); !w) return make_unexpected(w.error());

  auto rel = relative(path);
  // Takes the new file away again; a file that stays is named in the error.
  auto remove_new_file = [&](const EngineError& error) {
    // If no relative path could be formed the file cannot be removed, and it is then named in the
    // error like a failed removal.
    const bool removed = rel && store()->remove_file(*rel).has_value();
    return with_unrestored(
        error, removed ? std::vector<std::string>{} : std::vector<std::string>{path.string()});
  };
  if (auto loaded = refresh(); !loaded) return make_unexpected(remove_new_file(loaded.error()));
  auto opened_in = engine().account_file(account);
  // A successful write is not enough: the file counts only if the reloaded ledger opens the
  // account from exactly this path.
  if (!opened_in || !same_path(*opened_in, path)) {
    // An include that a syntax error keeps the reader from is the likelier cause than a layout
    // without one, and the one the user can mend.
    auto hidden = ensure_read_whole(path);
    // hidden was worked out while the new file was still on disk; building the error is what
    // removes it.
    EngineError error = remove_new_file(hidden ? EngineError(EngineError::LayoutUnsupported{path})
                                               : hidden.error());
    (void)refresh();
    return make_unexpected(std::move(error));
  }
  return finish({path}, {name});
}

}  // namespace ledger_core::write
