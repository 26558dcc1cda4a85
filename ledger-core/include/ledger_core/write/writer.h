#pragma once

// The Writer: the only component that changes journal files. It owns the loaded Engine, shares
// the ledger's Store, guards every write against changes made outside it, and ends every edit
// with a finishing pass that reloads the ledger, pads failing balance assertions, deletes unused
// pads and moves open dates back.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_core/date.h"
#include "ledger_core/decimal.h"
#include "ledger_core/engine/diagnostic.h"
#include "ledger_core/engine/error.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"
#include "ledger_core/write/files.h"
#include "ledger_core/write/lines.h"

namespace ledger_core::engine {
class Engine;
}
namespace ledger_core::engine::parser {
class Parser;
}
namespace ledger_core::engine::syntax {
struct ParseCache;
}

namespace ledger_core::write {

// One pad inserted by the finishing pass for a failing balance assertion.
struct AutoPad {
  std::string account;
  std::string currency;
  std::filesystem::path file;  // full path of the file holding the assertion and the new pad
  Decimal amount;              // expected minus accumulated: what the pad adds
  Date date;                   // the assertion's date (the pad stands on the day before)

  bool operator==(const AutoPad& o) const {
    return account == o.account && currency == o.currency && file == o.file &&
           amount.identical(o.amount) && date == o.date;
  }
};

// The result of every writer operation that changes files.
struct WriteResult {
  std::vector<std::filesystem::path> changed;  // full paths, sorted by path_less, no duplicates
  std::vector<engine::model::Diagnostic> diagnostics;  // of the ledger as loaded last
  std::vector<AutoPad> auto_padded;
  bool pad_removed = false;
};

// One entry as the user enters it.
struct EntryInput {
  std::string account;
  std::string description;
  Decimal amount;  // written with the scale it was given
  std::string currency;
  Date date;
  std::optional<std::string> counter_account;  // none: Equity:Adjustments
  std::vector<std::string> tags;
};

class Writer {
 public:
  using ParserPtr = std::shared_ptr<engine::parser::Parser>;

  // Loads the ledger of `store` (with `parser` when given, else the built-in reader) and
  // captures the fingerprints of its files. A load or capture failure leaves no writer. Then the
  // temporary files that interrupted atomic writes of a process no longer running left in the
  // watched folders are removed.
  static Result<Writer, EngineError> load_store(std::shared_ptr<store::Store> store,
                                                ParserPtr parser = nullptr);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // ---- state ------------------------------------------------------------------------------

  const engine::Engine& engine() const { return *engine_; }
  const std::shared_ptr<store::Store>& store() const { return files_.store(); }
  const ParserPtr& parser() const { return parser_; }
  // True when the last load of the journal files succeeded.
  bool loaded() const { return loaded_; }
  // Why the last load could not read the files when the system had no descriptor to spare for
  // them: the files themselves may be fine, and a load once
  // descriptors are free again reads them. None after any other outcome.
  const std::optional<EngineError>& short_of_descriptors() const { return short_of_descriptors_; }
  // How many loads took the text appended to a file into the engine instead of analysing the
  // whole ledger again (for tests and measurements).
  std::uint64_t appended_loads() const { return appended_loads_; }
  const JournalFiles::Fingerprints& fingerprints() const { return files_.fingerprints(); }
  const JournalFiles::Listings& listings() const { return files_.listings(); }

  // Replaces the parser and marks the writer not loaded; does not reload.
  void set_parser(ParserPtr parser);

  // Loads the ledger again. On failure the old engine stays, loaded becomes false and the error
  // is returned; on success the engine is replaced, loaded becomes true and the fingerprints are
  // captured again (a capture failure is returned; the new engine stays).
  Result<void, EngineError> reload();
  Result<void, EngineError> refresh() { return reload(); }

  // Reloads when not loaded, or when a journal file, the root's "transfers.bean" or the visible
  // entries of a watched folder changed since the last capture. True when it reloaded.
  Result<bool, EngineError> reload_if_changed();

  // Rebuilds the fingerprints and listings from the engine's files.
  Result<void, EngineError> capture_fingerprints();

  // Removes, from every watched folder, the temporary files of atomic writes whose process no
  // longer runs (nothing else, and nothing of a running process). Failures are ignored.
  void remove_stale_temp_files() const;

  // ---- guarded file access (paths are full paths unless said) ------------------------------

  Result<std::filesystem::path, EngineError> relative(const std::filesystem::path& path) const {
    return files_.relative(path);
  }
  Result<void, EngineError> check_fingerprint(const std::filesystem::path& path) const {
    return files_.check_fingerprint(path);
  }
  Result<void, EngineError> write_text(const std::filesystem::path& path, std::string_view text) {
    appended_.reset();
    return files_.write_text(path, text);
  }
  Result<std::string, EngineError> read_text(const std::filesystem::path& path) const {
    return files_.read_text(path);
  }
  // The root joined with a root-relative path.
  std::filesystem::path full_path(const std::filesystem::path& rel) const {
    return files_.full(rel);
  }

  // Nothing, or EngineError::Parse of the syntax error at which the reader stopped reading
  // `file` (a full path), where text that a structured write put would be acknowledged and never
  // read. A file the load did not reach is judged by the ledger's first syntax error, below which
  // the include that names it may stand. Raw file writes are not held to this: they are how such
  // a file is mended.
  Result<void, EngineError> ensure_read_whole(const std::filesystem::path& file) const;

  // As ensure_read_whole for every file of the ledger at once (a rename rewrites them all), where
  // an "unsupported_directive" diagnostic refuses as well (EngineError::UnsupportedDirective):
  // the first of the two in the engine's order.
  Result<void, EngineError> ensure_ledger_read_whole() const;

  // The file name for a new account file in `folder` (a full path): the account's last
  // component in ASCII lower case plus ".bean", or "-2", "-3", ... before ".bean" while the
  // name is taken.
  Result<std::string, EngineError> account_file_name(const std::filesystem::path& folder,
                                                     std::string_view account) const;

  // ---- finishing pass ---------------------------------------------------------------------

  // The pass after an edit: reload, pad the failing assertions of `accounts`, delete unused
  // pads, move open dates back to the earliest reference, reload. `changed` are the files the
  // edit wrote.
  Result<WriteResult, EngineError> finish(std::vector<std::filesystem::path> changed,
                                          const std::vector<std::string>& accounts);

  // The pass after a raw file command: as finish for every account with a failing assertion,
  // without moving open dates. A ledger that no longer loads gives one "read_unavailable"
  // diagnostic instead of an error.
  Result<WriteResult, EngineError> finish_file_write(std::vector<std::filesystem::path> changed);

  // Pads the failing, not closed assertions of `accounts` (up to four rounds); the pads
  // recorded, one per (account, currency, date).
  Result<std::vector<AutoPad>, EngineError> auto_pad_failed_assertions(
      const std::vector<std::string>& accounts);

  // Deletes every pad line reported unused (only lines that really are pad lines of the
  // reported account) and reloads; the files rewritten.
  Result<std::vector<std::filesystem::path>, EngineError> cleanup_unused_pads();

  // A WriteResult from the given parts: paths sorted and deduplicated, diagnostics copied.
  static WriteResult result(const std::vector<engine::model::Diagnostic>& diagnostics,
                            std::vector<std::filesystem::path> changed, bool pad_removed,
                            std::vector<AutoPad> auto_padded);

  // ---- entries ----------------------------------------------------------------------------

  // Checks the entry against the loaded ledger, appends it as a two-posting transaction to its
  // file ("transfers.bean" for a transfer to an asset or liability account, else the account's
  // own file) and runs finish with the account and the counter account. Text that would break
  // the line format is refused with EngineError::InvalidArgument before anything is written.
  Result<WriteResult, EngineError> add_entry(const EntryInput& input);

  // Appends text blocks to the end of a journal file after a blank line (none in an empty or
  // new file); each block ends with "\n". An empty list touches nothing.
  Result<void, EngineError> append_blocks(const std::filesystem::path& path,
                                          const std::vector<std::string>& blocks);

  // ---- balance and pad lines --------------------------------------------------------------

  // Writes the balance line of (account, date, currency) into `path`: replaces the first such
  // line, drops any further one, or appends it at the end of the file.
  Result<void, EngineError> upsert_balance(const std::filesystem::path& path,
                                           std::string_view account, const Date& date,
                                           const Decimal& amount, std::string_view currency);

  // Puts exactly one system pad line (dated the day before `date`) directly above the balance
  // lines of (account, date) in `path`, replacing the pad lines right above them, with the
  // lines of `currencies` first. An empty set, or no such balance line, writes nothing.
  Result<void, EngineError> normalize_pads(const std::filesystem::path& path,
                                           std::string_view account, const Date& date,
                                           const std::set<std::string>& currencies);

  // --- operations defined in the account, calibration and raw file sources (owned by the
  // --- account and ledger operations; declared in writer_ops.inc, not here) ----------------
#include "ledger_core/write/writer_ops.inc"
  // --- end of those operations -------------------------------------------------------------

 private:
  Writer(std::unique_ptr<engine::Engine> engine, std::shared_ptr<store::Store> store,
         ParserPtr parser);

  // One load of the ledger: replaces the engine, sets loaded, captures fingerprints. Reuses and
  // updates the parse cache when there is one; a failed load drops it.
  Result<void, EngineError> load();

  // Starts keeping the parse of each journal file between loads (built-in reader only). Called
  // by the finishing passes: a writer that never writes does not pay the cache's memory.
  void keep_parses();

  // The load after append_blocks (of a loaded writer), when it can take the appended text into the
  // engine as it is and that gives exactly the engine a new load would: the file was read cleanly
  // (no parse error, no metadata left pushed, a line end last) and nothing else changed since
  // (every file holds the bytes the engine read, the appended one those written, the watched
  // folders list the same names, no include missed its file). A parse cache entry of the file
  // takes the new directives too. False, with nothing changed, when a whole load is needed.
  bool load_appended();

  // Text that append_blocks appended to a journal file, for the next load; any other write
  // through the writer drops it.
  struct Appended {
    std::filesystem::path path;
    Fingerprint before;       // of the file's bytes before
    bool clean_end = false;   // they were empty or ended with a line end
    std::uint32_t lines = 0;  // their line ends
    std::string text;         // what was appended
  };

  std::unique_ptr<engine::Engine> engine_;
  JournalFiles files_;
  ParserPtr parser_;
  std::unique_ptr<engine::syntax::ParseCache> parse_cache_;
  bool loaded_ = false;
  std::optional<EngineError> short_of_descriptors_;
  std::optional<Appended> appended_;
  std::uint64_t appended_loads_ = 0;
  bool captured_ = false;  // the last capture of fingerprints and listings succeeded
};

// The input checks of new journal text: no line-breaking character in the description, the
// accounts or the tags, valid tags and a valid currency. EngineError::InvalidArgument otherwise.
Result<void, EngineError> check_entry_text(const EntryInput& input);

}  // namespace ledger_core::write
