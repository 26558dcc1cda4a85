/*
 * Reads and writes journal files while guarding against changes made by others. capture records a
 * fingerprint for each file and the names in each watched folder, and later writes go ahead only
 * if the target still matches its record. A file without a record is expected not to exist. Writes
 * take one lock for the whole journal, check, replace the file and then store the new fingerprint,
 * so the next write through the same object passes the check. Records are keyed by path_key, while
 * the store is addressed by paths relative to the root.
 */
#include "ledger_core/write/files.h"

#include <algorithm>
#include <unordered_set>

#include "ledger_core/hash.h"
#include "ledger_core/write/lines.h"

namespace ledger_core::write {

namespace fs = std::filesystem;

namespace {

// What an edit may add to a file without its text being copied to grow.
constexpr std::size_t kEditRoom = 64 * 1024;

constexpr std::string_view kTransfers = "transfers.bean";
constexpr std::string_view kLockFolder = ".ledger/.locks";
// Beside the lock files of the metadata appenders, whose names escape every "%", so none of
// them can be this one.
constexpr std::string_view kWriteLock = ".ledger/.locks/%journal.lock";

// The components of a path, "/" and "\" both separating, empty ones dropped.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string text = path.generic_string();
  std::size_t start = 0;
  // Runs one step past the end so that the last component is flushed too: "a//b\c" gives "a", "b"
  // and "c".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

Result<Fingerprint, EngineError> Fingerprint::read(const store::Store& store, const fs::path& rel) {
  auto read = store.hash_stat(rel);
  if (!read) return make_unexpected(EngineError(EngineError::Io{rel, read.error()}));
  return Fingerprint{read->stat.size, read->hash, read->stat.modified};
}

// Leaves out the modification time, so a file that was rewritten with the same bytes keeps its
// token.
std::string Fingerprint::version_token() const { return std::to_string(size) + ":" + hex16(hash); }

// Spellings that differ only in separators share a key: "/j//a.bean" and "/j\a.bean" both become
// "/j/a.bean". "." and ".." are not resolved. The leading slash is kept so that absolute and
// relative paths stay apart.
std::string path_key(const fs::path& path) {
  const std::string text = path.generic_string();
  std::string key;
  if (!text.empty() && (text[0] == '/' || text[0] == '\\')) key = "/";
  bool first = true;
  for (const auto& c : components(path)) {
    if (!first) key += '/';
    key += c;
    first = false;
  }
  return key;
}

// Compares component by component, not as plain text: "a/b" sorts before "a.b", because "a" is
// less than "a.b", although "." comes before "/" as a character.
bool path_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

void sort_unique_paths(std::vector<fs::path>& paths) {
  // "a//b" and "a/b" compare as equal, so the stable sort makes unique keep the spelling that was
  // given first.
  std::stable_sort(paths.begin(), paths.end(), path_less);
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const fs::path& a, const fs::path& b) { return a.compare(b) == 0; }),
              paths.end());
}

std::vector<std::string> visible_names(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) { return !n.empty() && n[0] == '.'; });
  std::sort(names.begin(), names.end());
  return names;
}

EngineError write_error(const fs::path& path, const IoError& error) {
  if (error.kind == IoErrorKind::PermissionDenied || error.kind == IoErrorKind::ReadOnlyFilesystem)
    return EngineError::NotWritable{path};
  return EngineError::Io{path, error};
}

JournalFiles::JournalFiles(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

const fs::path& JournalFiles::root() const { return store_->root(); }

fs::path JournalFiles::full(const fs::path& rel) const {
  // Appending an empty path would add a trailing separator to the root.
  if (rel.empty()) return root();
  return root() / rel;
}

// Accepts paths under the root as well as paths already relative to it. With the root "/data/j",
// "/data/j/2024/a.bean" becomes "2024/a.bean". Whole components are compared, so "/data/jx/a.bean"
// does not count as inside; it goes on unstripped, and normalize_rel decides whether it is
// refused.
Result<fs::path, EngineError> JournalFiles::relative(const fs::path& path) const {
  const auto root_parts = components(root());
  auto parts = components(path);
  const bool absolute = !path.empty() && (path.native()[0] == '/' || path.native()[0] == '\\');
  const bool root_absolute = !root().empty() && root().native()[0] == '/';
  fs::path rest = path;
  if (absolute == root_absolute && parts.size() >= root_parts.size() &&
      std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
    rest.clear();
    for (std::size_t i = root_parts.size(); i < parts.size(); ++i) rest /= parts[i];
  }
  auto normalized = store::normalize_rel(rest);
  if (!normalized) return make_unexpected(EngineError(EngineError::PathOutsideRoot{path}));
  return *normalized;
}

// Starts a new baseline for the change checks. An entry in known at the same index as a file saves
// reading it again; known may be shorter than files.
Result<void, EngineError> JournalFiles::capture(
    const std::vector<fs::path>& files,
    const std::vector<std::optional<engine::syntax::FileVersion>>& known) {
  const fs::path root_copy = root();
  fingerprints_.clear();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path& file = files[i];
    if (i < known.size() && known[i]) {
      fingerprints_[path_key(file)] =
          Fingerprint{known[i]->size, known[i]->hash, known[i]->modified};
      continue;
    }
    auto rel = relative(file);
    if (!rel) return make_unexpected(rel.error());
    auto fp = Fingerprint::read(*store_, *rel);
    if (!fp) return make_unexpected(fp.error());
    fingerprints_[path_key(file)] = *fp;
  }
  // "transfers.bean" is watched even when no include names it, so that its creation counts.
  if (fingerprints_.count(path_key(root_copy / kTransfers)) == 0 &&
      store_->exists(fs::path(kTransfers))) {
    auto fp = Fingerprint::read(*store_, fs::path(kTransfers));
    if (!fp) return make_unexpected(fp.error());
    fingerprints_[path_key(root_copy / kTransfers)] = *fp;
  }

  std::vector<fs::path> folders{root_copy};
  // The root is watched in any case, and each parent folder is listed once however many files it
  // holds.
  std::unordered_set<std::string> seen{path_key(root_copy)};
  for (const auto& file : files) {
    fs::path parent = file.parent_path();
    if (seen.insert(path_key(parent)).second) folders.push_back(parent);
  }
  Listings listings;
  Listings all_names;
  for (const auto& folder : folders) {
    auto rel = relative(folder);
    if (!rel) return make_unexpected(rel.error());
    auto names = store_->read_dir(*rel);
    if (!names) continue;  // a folder that cannot be listed is not watched
    // The visible names are copied out first, because the next line moves the full list away.
    listings[path_key(folder)] = visible_names(*names);
    all_names[path_key(folder)] = std::move(*names);
  }
  // The lists are swapped in only after every folder was handled, so an error on the way leaves
  // the former ones in place.
  listings_ = std::move(listings);
  all_names_ = std::move(all_names);
  return {};
}

// With a record, the file must be readable and equal to it; failing to read it counts as a change.
// Without a record, the file must still be absent.
Result<void, EngineError> JournalFiles::check_fingerprint(const fs::path& path) const {
  auto rel = relative(path);
  if (!rel) return make_unexpected(rel.error());
  auto it = fingerprints_.find(path_key(path));
  if (it != fingerprints_.end()) {
    auto current = Fingerprint::read(*store_, *rel);
    if (!current || !(*current == it->second)) {
      return make_unexpected(EngineError(EngineError::ChangedExternally{path}));
    }
    return {};
  }
  if (store_->exists(*rel)) {
    return make_unexpected(EngineError(EngineError::ChangedExternally{path}));
  }
  return {};
}

// The caller has to keep the returned lock until its write is done. The path does not select the
// lock; it only names the file in the error.
Result<store::StoreLock, EngineError> JournalFiles::lock_writes(const fs::path& path) const {
  if (auto made = store_->create_dir_all(fs::path(kLockFolder)); !made) {
    return make_unexpected(write_error(path, made.error()));
  }
  auto lock = store_->lock(fs::path(kWriteLock));
  if (!lock) return make_unexpected(write_error(path, lock.error()));
  return std::move(*lock);
}

Result<void, EngineError> JournalFiles::write_text(const fs::path& path, std::string_view text) {
  auto rel = relative(path);
  if (!rel) return make_unexpected(rel.error());
  // The lock comes before the check, so another writer using the same lock cannot change the file
  // between the check and the replacement.
  auto lock = lock_writes(path);
  if (!lock) return make_unexpected(lock.error());
  if (auto ok = check_fingerprint(path); !ok) return ok;
  return replace(path, *rel, text);
}

// Expects the lock to be held and the fingerprint checked. The hash is taken from the text itself,
// which saves reading the file back, and must be the one hash_stat would report, since the two are
// compared later.
Result<void, EngineError> JournalFiles::replace(const fs::path& path, const fs::path& rel,
                                                std::string_view text) {
  auto written = store_->write_atomic_stat(rel, text);
  if (!written) return make_unexpected(write_error(path, written.error()));
  fingerprints_[path_key(path)] = Fingerprint{written->size, siphash13(text), written->modified};
  return {};
}

// Reads, checks and replaces under one lock, and edit runs while it is held. A missing file
// without a record is passed to edit as empty text and then created; before is left untouched in
// that case.
Result<void, EngineError> JournalFiles::edit_text(
    const fs::path& path, const std::function<std::string(std::string)>& edit,
    std::optional<Fingerprint>* before) {
  auto rel = relative(path);
  if (!rel) return make_unexpected(rel.error());
  auto lock = lock_writes(path);
  if (!lock) return make_unexpected(lock.error());
  const auto recorded = fingerprints_.find(path_key(path));
  // Room beyond the file for what an edit adds: appending to a large file then copies nothing.
  std::string text;
  // For a recorded file of 1,048,576 bytes this reserves 1,114,112.
  if (recorded != fingerprints_.end())
    text.reserve(static_cast<std::size_t>(recorded->second.size) + kEditRoom);
  auto read = store_->read_stat_into(*rel, text);
  if (read) {
    if (!is_valid_utf8(text)) return make_unexpected(EngineError(EngineError::InvalidUtf8{path}));
    // The bytes in hand are the ones checked: nothing can change between the check and the edit.
    const Fingerprint read_print{read->size, siphash13(text), read->modified};
    if (recorded == fingerprints_.end() || !(read_print == recorded->second)) {
      return make_unexpected(EngineError(EngineError::ChangedExternally{path}));
    }
    if (before) *before = read_print;
  } else if (read.error().kind != IoErrorKind::NotFound) {
    return make_unexpected(EngineError(EngineError::Io{path, read.error()}));
  } else if (recorded != fingerprints_.end()) {
    return make_unexpected(EngineError(EngineError::ChangedExternally{path}));
  }
  return replace(path, *rel, edit(std::move(text)));
}

// A missing file reads as empty text, so callers can build a new file the same way they edit an
// old one. No lock is taken: a change after the last record is caught when the text is written
// back.
Result<std::string, EngineError> JournalFiles::read_text(const fs::path& path) const {
  auto rel = relative(path);
  if (!rel) return make_unexpected(rel.error());
  auto content = store_->read(*rel);
  if (!content) {
    if (content.error().kind == IoErrorKind::NotFound) return std::string();
    return make_unexpected(EngineError(EngineError::Io{path, content.error()}));
  }
  if (!is_valid_utf8(*content)) return make_unexpected(EngineError(EngineError::InvalidUtf8{path}));
  return std::move(*content);
}

Result<bool, EngineError> JournalFiles::changed_since_capture(
    const std::vector<fs::path>& files) const {
  std::vector<fs::path> list = files;
  const fs::path transfers = root() / kTransfers;
  const std::string transfers_key = path_key(transfers);
  if (std::none_of(list.begin(), list.end(),
                   [&](const fs::path& f) { return path_key(f) == transfers_key; })) {
    // Added even when the caller does not list it, to match capture, which records it whenever it
    // exists.
    list.push_back(transfers);
  }
  for (const auto& file : list) {
    auto rel = relative(file);
    if (!rel) return make_unexpected(rel.error());
    auto current = Fingerprint::read(*store_, *rel);
    auto it = fingerprints_.find(path_key(file));
    if (it != fingerprints_.end()) {
      if (!current || !(*current == it->second)) return true;
    } else if (current) {
      return true;  // a file that appeared
    }
  }
  return listings_changed();
}

// Compares each watched folder with its captured names. Names starting with a dot count only if
// hidden accepts them.
Result<bool, EngineError> JournalFiles::listings_changed(const HiddenNames& hidden) const {
  for (const auto& entry : all_names_) {
    // Plain references, not a structured binding: clang before 16 cannot capture a binding in a
    // lambda.
    const std::string& key = entry.first;
    const auto& stored = entry.second;
    auto rel = relative(fs::path(key));
    if (!rel) return make_unexpected(rel.error());
    // Both lists come sorted; the names that do not count are skipped in both.
    auto counts = [&](const std::string& name) {
      return name.empty() || name[0] != '.' || (hidden && hidden(key, name));
    };
    auto names = store_->read_dir(*rel);
    // A folder that can no longer be listed is treated as empty, which is a change if it held a
    // name that counts.
    if (!names) names.emplace();
    auto a = stored.begin();
    auto b = names->begin();
    // Walks both lists in step. Stored ".git", "a.bean" against current ".tmp", "a.bean" is no
    // change; a further "b.bean" is left over at the end and is one.
    for (;;) {
      while (a != stored.end() && !counts(*a)) ++a;
      while (b != names->end() && !counts(*b)) ++b;
      if (a == stored.end() || b == names->end()) {
        if (a != stored.end() || b != names->end()) return true;
        break;
      }
      if (*a++ != *b++) return true;
    }
  }
  return false;
}

}  // namespace ledger_core::write
