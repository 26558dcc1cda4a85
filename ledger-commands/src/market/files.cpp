/*
 * Converts the market's JSON records between text and values, and keeps the gate and lock files in
 * the ledger's assets. Decoders report failure as plain text, the file reads fall back to a
 * default record, and the writes return a CommandError. Reads and writes take no lock themselves:
 * a caller that changes a record holds the result of lock_plugin_files from before the read until
 * after the write.
 */
#include "ledger_commands/market/files.h"

#include <utility>

#include "ledger_commands/market/common.h"
#include "ledger_core/json/reader.h"

namespace ledger_commands::market {

namespace json = ledger_core::json;
using error::CommandError;
using ledger_core::make_unexpected;

namespace {

// The whole text must be one JSON object; its members are read by the record's rules.
template <class T>
Result<T, std::string> decode_object(std::string_view text) {
  auto doc = json::parse_document(text);
  // The error is passed on as bare text so that the caller picks its form: state lists it among
  // its errors, while update wraps it in an AssetError.
  if (!doc) return make_unexpected(doc.error().text());
  json::Node root(*doc);
  // Tested before the members are decoded, so that a top-level array or number is refused with the
  // name of the record that was expected.
  if (root.kind() != json::Kind::Object)
    return make_unexpected(root.error_on("invalid type: " + root.describe() + ", expected struct " +
                                         std::string(json::Record<T>::name))
                               .text());
  auto record = json::decode<T>(root);
  if (!record) return make_unexpected(record.error().text());
  return std::move(*record);
}

// A missing file, an unreadable one and one that does not decode all give T{}; the caller cannot
// tell them from a stored default record.
template <class T>
T read_or_default(const ledger_core::assets::LedgerAssets& assets, std::string_view path,
                  Result<T, std::string> (*decode)(std::string_view)) {
  auto text = assets.read_to_string(std::string(path));
  if (!text) return T{};
  auto record = decode(*text);
  if (!record) return T{};
  return std::move(*record);
}

Result<void, CommandError> write_record(const ledger_core::assets::LedgerAssets& assets,
                                        std::string_view path, const std::string& text) {
  // Checked before the write, so text that is not UTF-8 is refused while the existing file is
  // still untouched.
  if (auto bad = json::utf8_error(text)) {
    return make_unexpected(
        map_asset_error(ledger_core::assets::AssetError::json(std::string(path), *bad)));
  }
  if (auto written = assets.write(std::string(path), text); !written) {
    return make_unexpected(map_asset_error(
        ledger_core::assets::AssetError::io_error(std::string(path), std::move(written.error()))));
  }
  return {};
}

}  // namespace

Result<Manifest, std::string> decode_manifest(std::string_view text) {
  return decode_object<Manifest>(text);
}

Result<Manifest, std::string> decode_manifest_bytes(std::string_view bytes) {
  // Raw bytes are checked for encoding before parsing, and the detail of the fault is replaced by
  // one fixed message.
  if (json::utf8_error(bytes)) return make_unexpected(std::string("账本资产不是 UTF-8"));
  return decode_object<Manifest>(bytes);
}

Result<Gate, std::string> decode_gate(std::string_view text) { return decode_object<Gate>(text); }

Result<LockFile, std::string> decode_lock(std::string_view text) {
  return decode_object<LockFile>(text);
}

std::string gate_text(const Gate& gate) { return json::to_file_text(gate); }

std::string lock_text(const LockFile& lock) { return json::to_file_text(lock); }

Gate read_gate(const ledger_core::assets::LedgerAssets& assets) {
  return read_or_default<Gate>(assets, kGatePath, &decode_gate);
}

// When no record can be read, an id has no entry; installed_version then turns to the plugin's own
// manifest.
LockFile read_lock(const ledger_core::assets::LedgerAssets& assets) {
  return read_or_default<LockFile>(assets, kLockPath, &decode_lock);
}

Result<void, CommandError> write_gate(const ledger_core::assets::LedgerAssets& assets,
                                      const Gate& gate) {
  return write_record(assets, kGatePath, gate_text(gate));
}

Result<void, CommandError> write_lock(const ledger_core::assets::LedgerAssets& assets,
                                      const LockFile& lock) {
  return write_record(assets, kLockPath, lock_text(lock));
}

// Package operations take this lock before finish_interrupted and keep the returned StoreLock
// until their last record is written, so that operations of other processes cannot mix with
// theirs.
Result<ledger_core::store::StoreLock, CommandError> lock_plugin_files(
    const ledger_core::assets::LedgerAssets& assets) {
  static constexpr std::string_view kLockFolder = ".locks";
  // The folder has to exist before a lock file can be opened in it, and a ledger may not have one
  // yet.
  if (auto made = assets.create_dir_all(std::string(kLockFolder)); !made)
    return make_unexpected(map_io_error(std::string(kLockFolder), made.error()));
  // The store locks a mapped path, not the ledger-relative text, so the name goes through
  // assets.path first; a name refused there ends the attempt before any lock is taken.
  auto lock_file = assets.path(std::string(kLockFolder) + "/market.lock");
  if (!lock_file) return make_unexpected(map_io_error(".locks/market.lock", lock_file.error()));
  auto lock = assets.store()->lock(*lock_file);
  if (!lock) return make_unexpected(map_io_error(".locks/market.lock", lock.error()));
  // Ownership of the lock moves to the caller, whose StoreLock then decides how long it is held.
  return std::move(*lock);
}

}  // namespace ledger_commands::market
