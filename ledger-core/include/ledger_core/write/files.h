#pragma once

// Guarded access to the journal files of one ledger root: root-relative paths, tolerant reads,
// writes that refuse to go over a change made outside the system, and the fingerprints and
// folder listings that notice such changes. The Writer keeps one of these; every journal file
// the system changes is written through write_text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_core/engine/error.h"
#include "ledger_core/engine/syntax.h"
#include "ledger_core/io_error.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"

namespace ledger_core::write {

using engine::error::EngineError;

// The change stamp of one file. Equal when size, hash and modification time are all equal (two
// absent times are equal, an absent one never equals a present one).
struct Fingerprint {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;  // siphash13 of the content
  std::optional<std::chrono::system_clock::time_point> modified;

  bool operator==(const Fingerprint&) const = default;

  // The store's read_stat of the file, and the hash of the bytes read. A failure is
  // EngineError::Io carrying `rel` and the system error.
  static Result<Fingerprint, EngineError> read(const store::Store& store,
                                               const std::filesystem::path& rel);

  // "{size}:{hash as 16 lowercase hex digits}"; the modification time is not part of it.
  std::string version_token() const;
};

// The key under which a full path is kept: its components joined by "/", where "/" and "\"
// both separate components and empty components are dropped.
std::string path_key(const std::filesystem::path& path);

// Paths compared component by component, each component by its bytes.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Sorts paths with path_less and removes adjacent duplicates.
void sort_unique_paths(std::vector<std::filesystem::path>& paths);

// The names that change detection looks at: those not beginning with ".", in byte order.
std::vector<std::string> visible_names(std::vector<std::string> names);

// A system error met while writing `path`: "permission denied" becomes EngineError::NotWritable
// (the system error dropped), every other kind EngineError::Io.
EngineError write_error(const std::filesystem::path& path, const IoError& error);

class JournalFiles {
 public:
  using Fingerprints = std::map<std::string, Fingerprint>;           // by path_key
  using Listings = std::map<std::string, std::vector<std::string>>;  // by path_key of the folder

  explicit JournalFiles(std::shared_ptr<store::Store> store);

  const std::shared_ptr<store::Store>& store() const { return store_; }
  // The ledger root (the store's root).
  const std::filesystem::path& root() const;
  // The full path of a root-relative path: the root joined with it.
  std::filesystem::path full(const std::filesystem::path& rel) const;

  // The root-relative form of a full or relative path: the root is stripped from the front when
  // the path starts with it, the rest normalised. Refusals are EngineError::PathOutsideRoot
  // carrying the caller's path.
  Result<std::filesystem::path, EngineError> relative(const std::filesystem::path& path) const;

  // Rebuilds the fingerprints of `files` (full paths) and of the root's "transfers.bean" when it
  // exists, and the listings of the root and of every folder holding one of `files`. On a
  // failure the fingerprints hold the files read so far and the listings are unchanged.
  // `known`, when not empty, runs parallel to `files` and gives the version a file had when the
  // loader read it: that file is not read again, so the fingerprint names exactly the text the
  // ledger was built from, even when someone changed the file since.
  Result<void, EngineError> capture(
      const std::vector<std::filesystem::path>& files,
      const std::vector<std::optional<engine::syntax::FileVersion>>& known = {});

  // Whether a file may be written without losing an outside edit: a recorded file must still
  // have its fingerprint; an unrecorded one must not exist. Else EngineError::ChangedExternally.
  Result<void, EngineError> check_fingerprint(const std::filesystem::path& path) const;

  // The guarded write: check_fingerprint, the atomic replacement, then the new fingerprint is
  // recorded under `path`. The three run under the ledger's write lock (see lock_writes), and the
  // new fingerprint describes the bytes written, never what the file holds a moment later.
  Result<void, EngineError> write_text(const std::filesystem::path& path, std::string_view text);

  // The guarded change of one file's text, read once: under the ledger's write lock the file is
  // read (a missing file as ""), checked as UTF-8 and against its fingerprint as
  // check_fingerprint would, handed to `edit`, and the result written as write_text writes it.
  // Errors as read_text, then as write_text. `before`, when given, receives the fingerprint of
  // the bytes read (none for a missing file).
  Result<void, EngineError> edit_text(const std::filesystem::path& path,
                                      const std::function<std::string(std::string)>& edit,
                                      std::optional<Fingerprint>* before = nullptr);

  // The lock that every process of this system holds while it compares a journal file with what
  // it expects and replaces it, so that no two of them can both pass the comparison and each
  // overwrite the other's change. Held until the returned lock is destroyed; not reentrant. A
  // failure to take it is reported as a failure to write `path`.
  Result<store::StoreLock, EngineError> lock_writes(const std::filesystem::path& path) const;

  // The whole file as UTF-8 text; a missing file reads as "". Other failures are
  // EngineError::Io, bad content EngineError::InvalidUtf8, both carrying `path`.
  Result<std::string, EngineError> read_text(const std::filesystem::path& path) const;

  // True when one of `files` (full paths; the root's "transfers.bean" is added when missing)
  // or one of the listed folders differs from what the last capture recorded.
  Result<bool, EngineError> changed_since_capture(
      const std::vector<std::filesystem::path>& files) const;

  // Whether a watched folder lists other names than the last capture recorded: the visible ones,
  // and the names beginning with "." for which `hidden` (the folder's path_key, the name) answers
  // true. A folder that cannot be listed now counts as empty.
  using HiddenNames = std::function<bool(const std::string&, const std::string&)>;
  Result<bool, EngineError> listings_changed(const HiddenNames& hidden = {}) const;

  const Fingerprints& fingerprints() const { return fingerprints_; }
  const Listings& listings() const { return listings_; }

 private:
  // The atomic replacement of `path` (root-relative `rel`) and the record of its new fingerprint.
  Result<void, EngineError> replace(const std::filesystem::path& path,
                                    const std::filesystem::path& rel, std::string_view text);

  std::shared_ptr<store::Store> store_;
  Fingerprints fingerprints_;
  Listings listings_;
  // The same folders with every name, those beginning with "." too: what an include line's
  // wildcard can match.
  Listings all_names_;
};

}  // namespace ledger_core::write
