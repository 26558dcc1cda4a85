/*
 * Maps asset paths given relative to `.ledger` onto paths inside the store, and runs reads,
 * writes, locks and copies through that store. Most calls pass through `checked`, which normalises
 * the path and asks the store whether it is allowed before the disk is touched. `append_line`
 * builds on `lock`, `read` and `write`, in that order; `copy_from` and the JSON text methods build
 * on the plain ones and wrap their failures in an AssetError that names the path. `store_` is the
 * only state the methods share here.
 */
#include "ledger_core/assets/ledger_assets.h"

#include <cstdint>

#include "ledger_core/plain_file.h"
#include "store/utf8.h"

namespace ledger_core::assets {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = ".ledger";
// Lock files of appenders live apart from the files they guard: those are replaced by rename,
// and a lock must stay on one file for every process.
constexpr const char* kLockFolder = ".ledger/.locks";

// A lock file name that is unique per asset path: '%' and '/' escaped; very long paths hashed
// (FNV-1a, the same in every process).
std::string lock_name(const std::string& normalised) {
  std::string name;
  for (char c : normalised) {
    if (c == '%') {
      // Escaping '%' as well keeps names apart: "a/b" becomes "a%2Fb", while a path that literally
      // holds "a%2Fb" becomes "a%252Fb".
      name += "%25";
    } else if (c == '/') {
      name += "%2F";
    } else {
      name += c;
    }
  }
  // The length is taken after escaping, so a 150-byte path with 30 slashes grows to 210 and is
  // hashed. The hashed name is 26 bytes with its suffix, well under the 255 that common
  // filesystems allow.
  if (name.size() > 200) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Hashes the path before escaping. The char is read as unsigned, so bytes above 0x7f do not
    // sign-extend and change the hash between platforms.
    for (unsigned char c : normalised) h = (h ^ c) * 0x100000001b3ULL;
    static const char* digits = "0123456789abcdef";
    name = "hash-";
    // Sixteen hex digits, highest four bits first, leading zeros kept.
    for (int shift = 60; shift >= 0; shift -= 4) name += digits[(h >> shift) & 0xf];
  }
  return name + ".lock";
}

IoError not_utf8() { return IoError::invalid_data("账本资产不是 UTF-8"); }

// Bytes read with a limit as text: those past the limit are cut anywhere, and the caller refuses
// them for their length, so only text within the limit must be UTF-8.
Result<std::string, IoError> limited_text(Result<std::string, IoError> bytes, std::uint64_t limit) {
  if (bytes && bytes->size() <= limit && !store::detail::is_utf8(*bytes)) {
    return make_unexpected(not_utf8());
  }
  return bytes;
}

}  // namespace

Result<fs::path, IoError> LedgerAssets::path(const fs::path& path) const {
  auto norm = store::normalize_rel(path);
  if (!norm) return make_unexpected(norm.error());
  // An empty path means the asset folder itself; joining an empty part would leave a trailing
  // slash on it.
  if (norm->empty()) return fs::path(kFolder);
  return fs::path(kFolder) / *norm;
}

// Unlike `path`, joins the store's root in front and cannot fail: a path that does not normalise
// shows as the asset folder.
fs::path LedgerAssets::display_path(const fs::path& path) const {
  const fs::path base = store_->root() / kFolder;
  auto norm = store::normalize_rel(path);
  if (!norm || norm->empty()) return base;
  return base / *norm;
}

// `path` only maps and normalises; this also asks the store for permission, so a method that
// touches the mapped path should start here or do its own check.
Result<fs::path, IoError> LedgerAssets::checked(const fs::path& path) const {
  auto mapped = this->path(path);
  if (!mapped) return mapped;
  if (auto allowed = store_->ensure_allowed(*mapped); !allowed)
    return make_unexpected(std::move(allowed.error()));
  return mapped;
}

Result<std::string, IoError> LedgerAssets::read(const fs::path& path) const {
  auto mapped = checked(path);
  if (!mapped) return make_unexpected(std::move(mapped.error()));
  return store_->read(*mapped);
}

Result<std::string, IoError> LedgerAssets::read_to_string(const fs::path& path) const {
  auto bytes = read(path);
  if (!bytes) return bytes;
  // Text that is not UTF-8 is an error here, while `read` hands out the bytes as they are.
  if (!store::detail::is_utf8(*bytes)) return make_unexpected(not_utf8());
  return bytes;
}

Result<std::string, IoError> LedgerAssets::read_text_limited(const fs::path& path,
                                                             std::uint64_t limit) const {
  auto mapped = checked(path);
  if (!mapped) return make_unexpected(std::move(mapped.error()));
  // A file past the limit is not an error here: the result is then longer than `limit`, and
  // callers must test its size before using it as text.
  return limited_text(store_->read_limited(*mapped, limit), limit);
}

Result<std::string, IoError> LedgerAssets::read_placed_text(const fs::path& path,
                                                            std::uint64_t limit) const {
  // No link is followed below the root, so none can lead the read out of it either.
  auto mapped = this->path(path);
  if (!mapped) return make_unexpected(std::move(mapped.error()));
  auto bytes = store_->read_placed(*mapped, limit);
  if (!bytes) return make_unexpected(std::move(bytes.error()));
  return limited_text(std::move(*bytes), limit);
}

bool LedgerAssets::is_placed_file(const fs::path& path) const {
  // With a limit of 0, any byte returned is past the limit, so the UTF-8 check does not apply and
  // a binary file counts as well.
  return read_placed_text(path, 0).has_value();
}

Result<std::vector<std::string>, IoError> LedgerAssets::read_dir(const fs::path& path) const {
  auto mapped = checked(path);
  if (!mapped) return make_unexpected(std::move(mapped.error()));
  return store_->read_dir(*mapped);
}

Result<store::FileStat, IoError> LedgerAssets::stat(const fs::path& path) const {
  auto mapped = checked(path);
  if (!mapped) return make_unexpected(std::move(mapped.error()));
  return store_->stat(*mapped);
}

// False also covers a path that is refused, so callers cannot tell that from a missing asset;
// `is_file` and `is_dir` answer alike.
bool LedgerAssets::exists(const fs::path& path) const {
  auto mapped = checked(path);
  return mapped && store_->exists(*mapped);
}

bool LedgerAssets::is_file(const fs::path& path) const {
  auto mapped = checked(path);
  return mapped && store_->is_file(*mapped);
}

bool LedgerAssets::is_dir(const fs::path& path) const {
  auto mapped = checked(path);
  return mapped && store_->is_dir(*mapped);
}

Result<void, IoError> LedgerAssets::write(const fs::path& path, std::string_view bytes) const {
  auto mapped = checked(path);
  if (!mapped) return make_unexpected(std::move(mapped.error()));
  const fs::path parent = mapped->parent_path();
  // The parent is empty only when the path is the asset folder itself.
  if (!parent.empty()) {
    if (auto made = store_->create_dir_all(parent); !made) return made;
  }
  // The folders just made may have changed what the path resolves to.
  if (auto allowed = store_->ensure_allowed(*mapped); !allowed) return allowed;
  return store_->write_atomic(*mapped, bytes);
}

Result<store::StoreLock, IoError> LedgerAssets::lock(const fs::path& path) const {
  auto mapped = checked(path);
  if (!mapped) return make_unexpected(std::move(mapped.error()));
  // The lock folder already carries the `.ledger` prefix, so it goes to the store without `path`.
  // It is made only after the asset path has passed its check.
  if (auto made = store_->create_dir_all(kLockFolder); !made) return make_unexpected(made.error());
  auto asset = store::normalize_rel(path);
  if (!asset) return make_unexpected(std::move(asset.error()));
  // Named after the normalised path, so two spellings of one asset share a lock.
  return store_->lock(fs::path(kLockFolder) / lock_name(asset->native()));
}

Result<void, IoError> LedgerAssets::append_line(const fs::path& path, std::string_view text) const {
  // Every appender of this file holds the lock from its read to its replacement, so none can
  // replace the file with content that misses another's line.
  auto lock = this->lock(path);
  if (!lock) return make_unexpected(std::move(lock.error()));

  auto content = read(path);
  if (!content) {
    // A missing file counts as empty, so the first append creates it. Other read errors must stop
    // here, or the write below would replace existing lines with just the new one.
    if (content.error().kind != IoErrorKind::NotFound)
      return make_unexpected(std::move(content.error()));
    content = std::string();
  }
  content->append(text);
  // Ends the text with a newline only if it lacks one: "a" and "a\n" both add "a\n", and empty
  // text adds a blank line.
  if (text.empty() || text.back() != '\n') content->push_back('\n');
  return write(path, *content);
}

Result<void, IoError> LedgerAssets::rename(const fs::path& from, const fs::path& to) const {
  auto source = checked(from);
  if (!source) return make_unexpected(std::move(source.error()));
  // Only mapped at this point; the permission check waits until the target's parent folders exist,
  // since they affect how the path resolves.
  auto target = this->path(to);
  if (!target) return make_unexpected(std::move(target.error()));
  const fs::path parent = target->parent_path();
  if (!parent.empty()) {
    if (auto made = store_->create_dir_all(parent); !made) return made;
  }
  if (auto allowed = store_->ensure_allowed(*target); !allowed) return allowed;
  return store_->rename(*source, *target);
}

Result<void, IoError> LedgerAssets::remove_file(const fs::path& path) const {
  auto mapped = checked(path);
  if (!mapped) return make_unexpected(std::move(mapped.error()));
  return store_->remove_file(*mapped);
}

// An empty path maps to `.ledger`, so it asks for the whole tree to go, lock files included.
Result<void, IoError> LedgerAssets::remove_dir_all(const fs::path& path) const {
  auto mapped = checked(path);
  if (!mapped) return make_unexpected(std::move(mapped.error()));
  return store_->remove_dir_all(*mapped);
}

Result<void, IoError> LedgerAssets::create_dir_all(const fs::path& path) const {
  auto mapped = checked(path);
  if (!mapped) return make_unexpected(std::move(mapped.error()));
  return store_->create_dir_all(*mapped);
}

// Walks the source depth first and stops at the first failure, keeping what was already copied.
// Source paths go to the source store unmapped, while targets land under `.ledger`. Errors name
// the side that failed.
Result<void, AssetError> LedgerAssets::copy_from(const store::Store& source,
                                                 const fs::path& source_path,
                                                 const fs::path& target_path) const {
  auto names = source.read_dir(source_path);
  if (!names)
    return make_unexpected(AssetError::io_error(source_path.string(), std::move(names.error())));
  for (const std::string& name : *names) {
    const fs::path from = source_path / name;
    const fs::path to = target_path / name;
    auto st = source.stat(from);
    if (!st) return make_unexpected(AssetError::io_error(from.string(), std::move(st.error())));
    if (st->is_dir) {
      // Made before descending, so empty subfolders are copied too.
      if (auto made = create_dir_all(to); !made) {
        return make_unexpected(AssetError::io_error(to.string(), std::move(made.error())));
      }
      if (auto copied = copy_from(source, from, to); !copied) return copied;
      continue;
    }
    // Existing targets are kept, so a repeated run adds just what is missing. A refused target
    // also reads as absent, and `write` then reports the error.
    if (exists(to)) continue;
    auto bytes = source.read(from);
    if (!bytes)
      return make_unexpected(AssetError::io_error(from.string(), std::move(bytes.error())));
    if (auto written = write(to, *bytes); !written) {
      return make_unexpected(AssetError::io_error(to.string(), std::move(written.error())));
    }
  }
  return {};
}

Result<std::optional<std::string>, AssetError> LedgerAssets::read_json_text(
    const fs::path& path) const {
  auto text = read_to_string(path);
  if (!text) {
    // A missing file is a success with no value, so callers can tell "not there yet" from a failed
    // read. The text is not parsed here.
    if (text.error().kind == IoErrorKind::NotFound) return std::optional<std::string>();
    return make_unexpected(AssetError::io_error(path.string(), std::move(text.error())));
  }
  return std::optional<std::string>(std::move(*text));
}

Result<void, AssetError> LedgerAssets::write_json_text(const fs::path& path,
                                                       std::string_view pretty) const {
  std::string bytes;
  bytes.reserve(pretty.size() + 1);
  bytes.append(pretty);
  // Added even if the text already ends in one: "{}" is stored as three bytes, and
  // `read_json_text` returns the newline with it.
  bytes.push_back('\n');
  if (auto written = write(path, bytes); !written) {
    return make_unexpected(AssetError::io_error(path.string(), std::move(written.error())));
  }
  return {};
}

}  // namespace ledger_core::assets
