/*
 * Lays down the starting files of a new ledger inside a store, and refuses to touch a place that
 * already holds something else. init_ledger_store checks the root listing and then the accounts
 * directory against short lists of tolerated names, writes the two account files through
 * write_skeleton_file, then handles transfers.bean and finally main.bean. That order matters:
 * main.bean marks a finished ledger, so a run that stops earlier leaves only pieces that the next
 * run accepts and completes. Store calls take paths relative to the root, while errors and the
 * result carry full paths.
 */
#include "ledger_core/write/layout.h"

#include <algorithm>
#include <array>

#include "ledger_core/domain.h"
#include "ledger_core/engine/journal_reader.h"
#include "ledger_core/write/files.h"
#include "ledger_core/write/lines.h"

namespace ledger_core::write {

namespace {

namespace fs = std::filesystem;

// main.bean is absent from this list because its presence is tested earlier and reported as an
// existing ledger. Matching is exact, including letter case.
constexpr std::array<std::string_view, 6> kRootNames = {
    ".ledger", "accounts", ".DS_Store", "Thumbs.db", "desktop.ini", "transfers.bean"};
constexpr std::array<std::string_view, 5> kAccountsNames = {
    ".DS_Store", "Thumbs.db", "desktop.ini", "adjustments.bean", "opening-balances.bean"};

// N is deduced from the array, so lists of different lengths share this check. Temporary names
// pass whatever the list holds.
template <std::size_t N>
bool allowed(std::string_view name, const std::array<std::string_view, N>& names) {
  return is_transient_temp(name) || std::find(names.begin(), names.end(), name) != names.end();
}

// Blank lines and a single open line of `account` (any date the journal reads, any currencies
// or comment after it) are what an interrupted earlier run may have left behind.
bool acceptable_skeleton(std::string_view text, std::string_view account) {
  // Counts lines that are not blank, so an empty file passes with zero. A line holding just a
  // comment counts too, and then fails because no tokens remain once the comment is cut off.
  int non_blank = 0;
  for (const std::string& line : split_lines(text)) {
    if (is_blank(line)) continue;
    if (++non_blank > 1) return false;
    std::string_view code = line;
    if (auto semi = code.find(';'); semi != std::string_view::npos) code = code.substr(0, semi);
    auto toks = tokens(code);
    if (toks.size() < 3 || !engine::journal::parse_date_text(toks[0]) || toks[1] != "open" ||
        toks[2] != account) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Both conditions must hold: ".main.bean.tmp-7" passes, while "main.bean.tmp-7" lacks the leading
// dot and does not.
bool is_transient_temp(std::string_view name) {
  return !name.empty() && name.front() == '.' && name.find(".tmp-") != std::string_view::npos;
}

// `rel` is what the store reads; `full` serves the error values alone. A failed read and badly
// encoded content stay distinct errors.
Result<std::string, EngineError> read_utf8(const store::Store& store, const fs::path& rel,
                                           const fs::path& full) {
  auto bytes = store.read(rel);
  if (!bytes) return make_unexpected(EngineError::Io{full, bytes.error()});
  if (!is_valid_utf8(*bytes)) return make_unexpected(EngineError::InvalidUtf8{full});
  return std::move(*bytes);
}

// Existing content is checked before it is replaced, so anything beyond an acceptable skeleton is
// refused and left as it was. An accepted one is overwritten, which brings its date up to this
// run: a file opened on 2024-01-01 and found again on 2024-01-02 ends with the later date.
Result<void, EngineError> write_skeleton_file(const store::Store& store, const fs::path& rel,
                                              std::string_view text, std::string_view account,
                                              const fs::path& root) {
  const fs::path full = root / rel;
  if (store.exists(rel)) {
    auto existing = read_utf8(store, rel, full);
    if (!existing) return make_unexpected(existing.error());
    if (!acceptable_skeleton(*existing, account)) {
      return make_unexpected(EngineError::LedgerNotEmpty{full});
    }
  }
  if (auto w = store.write_atomic(rel, text); !w) {
    return make_unexpected(EngineError::Io{full, w.error()});
  }
  return {};
}

Result<WriteResult, EngineError> init_ledger_store(const store::Store& store, const Date& day) {
  const fs::path root = store.root();
  const fs::path here;  // the root, as the store names it
  const fs::path accounts = "accounts";

  if (store.exists(here)) {
    if (!store.is_dir(here)) {
      return make_unexpected(EngineError::invalid_argument("不是目录：" + root.string()));
    }
  } else if (auto made = store.create_dir_all(here); !made) {
    return make_unexpected(EngineError::Io{root, made.error()});
  }

  if (store.exists("main.bean"))
    return make_unexpected(EngineError::LedgerExists{root / "main.bean"});

  // The root is listed before the accounts directory is created, so a directory with foreign
  // content is refused without gaining a new subdirectory.
  auto names = store.read_dir(here);
  if (!names) return make_unexpected(EngineError::Io{root, names.error()});
  for (const std::string& name : *names) {
    if (!allowed(name, kRootNames)) return make_unexpected(EngineError::LedgerNotEmpty{root});
  }

  if (store.exists(accounts)) {
    if (!store.is_dir(accounts)) {
      return make_unexpected(EngineError::LedgerNotEmpty{root / accounts});
    }
  } else if (auto made = store.create_dir_all(accounts); !made) {
    return make_unexpected(EngineError::Io{root / accounts, made.error()});
  }
  auto account_names = store.read_dir(accounts);
  if (!account_names)
    return make_unexpected(EngineError::Io{root / accounts, account_names.error()});
  for (const std::string& name : *account_names) {
    if (!allowed(name, kAccountsNames)) {
      return make_unexpected(EngineError::LedgerNotEmpty{root / accounts});
    }
  }

  const std::string date = day.to_string();
  const fs::path opening = accounts / "opening-balances.bean";
  const fs::path adjustments = accounts / "adjustments.bean";
  if (auto w = write_skeleton_file(store, opening, date + " open Equity:Opening-Balances\n",
                                   "Equity:Opening-Balances", root);
      !w) {
    return make_unexpected(w.error());
  }
  // The opened account is spelled out in the text but checked through the constant. The two must
  // stay equal, or a rerun would refuse the file an interrupted run had written.
  if (auto w = write_skeleton_file(store, adjustments, date + " open Equity:Adjustments\n",
                                   domain::kAdjustmentsAccount, root);
      !w) {
    return make_unexpected(w.error());
  }

  // An existing transfers.bean may hold nothing but white space and is then left alone; a missing
  // one is created empty.
  const fs::path transfers = "transfers.bean";
  if (store.exists(transfers)) {
    auto text = read_utf8(store, transfers, root / transfers);
    if (!text) return make_unexpected(text.error());
    if (!is_blank(*text)) return make_unexpected(EngineError::LedgerNotEmpty{root / transfers});
  } else if (auto w = store.write_atomic(transfers, ""); !w) {
    return make_unexpected(EngineError::Io{root / transfers, w.error()});
  }

  // Keep this write last. Once main.bean exists, the check near the top rejects another run, so
  // writing it sooner could leave a partial ledger that can't be completed by running again.
  if (auto w = store.write_atomic("main.bean", kNewMainText); !w) {
    return make_unexpected(EngineError::Io{root / "main.bean", w.error()});
  }

  WriteResult result;
  result.changed = {root / opening, root / adjustments, root / transfers, root / "main.bean"};
  return result;
}

}  // namespace ledger_core::write
