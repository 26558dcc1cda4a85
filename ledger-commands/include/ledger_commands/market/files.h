#pragma once

// The package manager's files in ".ledger": each plugin's "manifest.json", the lock file
// "plugins.lock.json" and the load gate "plugins.json". Readers take keys exactly, ignore unknown
// keys, refuse a key given twice ("duplicate field `k`") and name the first missing required key
// ("missing field `k`"); their errors end with " at line L column C". The lock file and the gate
// are written pretty (two-space indentation, keys in the order below, a final line feed) and
// replaced atomically.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ledger_commands/descriptor.h"
#include "ledger_commands/error.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/json/record.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"

namespace ledger_commands::market {

using ledger_core::Result;

inline constexpr std::string_view kGatePath = "plugins.json";
inline constexpr std::string_view kLockPath = "plugins.lock.json";
inline constexpr std::string_view kPluginsDir = "plugins";

// One plugin's description, read from its "manifest.json"; never written by this system.
struct Manifest {
  std::string id;
  std::string name;
  std::string version;
  std::uint32_t api_version = 0;
  std::string description;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
  std::optional<std::string> license;
  std::optional<std::string> min_app_version;
  std::vector<descriptor::Platform> platforms;  // empty: every platform
  std::optional<nlohmann::json> settings;       // null reads as none
  bool headless = false;

  bool operator==(const Manifest&) const = default;
};

// One installed plugin in the lock file.
struct LockEntry {
  std::string version;
  std::uint32_t api_version = 0;
  std::string sha256;
  std::string source;
  std::optional<std::string> source_detail;
  std::string installed_at;

  bool operator==(const LockEntry&) const = default;
};

// "plugins.lock.json"; `plugins` is written in plugin id byte order.
struct LockFile {
  std::uint32_t version = 1;
  std::map<std::string, LockEntry> plugins;

  bool operator==(const LockFile&) const = default;
};

// "plugins.json", the load gate: the master switch and the plugins switched off one by one.
struct Gate {
  bool enabled = false;
  std::vector<std::string> disabled;

  bool operator==(const Gate&) const = default;
};

// A manifest from UTF-8 text; the error is the reader's text with its line and column.
Result<Manifest, std::string> decode_manifest(std::string_view text);
// A manifest from a package's bytes: bytes that are not UTF-8 fail with "账本资产不是 UTF-8".
Result<Manifest, std::string> decode_manifest_bytes(std::string_view bytes);
// The gate and the lock file from text (same rules).
Result<Gate, std::string> decode_gate(std::string_view text);
Result<LockFile, std::string> decode_lock(std::string_view text);
// The written forms: pretty text with the final line feed.
std::string gate_text(const Gate& gate);
std::string lock_text(const LockFile& lock);

// "plugins.json"; a missing, unreadable or undecodable file gives the default gate.
Gate read_gate(const ledger_core::assets::LedgerAssets& assets);
// Replaces "plugins.json" atomically. Failure: "path_outside_ledger" (the store refused the path),
// "market_io_error" (other I/O) or "market_index_invalid" (not encodable), with the message
// "plugins.json：{error}".
Result<void, error::CommandError> write_gate(const ledger_core::assets::LedgerAssets& assets,
                                             const Gate& gate);
// "plugins.lock.json"; a missing, unreadable or undecodable file gives the default lock file.
LockFile read_lock(const ledger_core::assets::LedgerAssets& assets);
// Replaces "plugins.lock.json" atomically; failures as for write_gate.
Result<void, error::CommandError> write_lock(const ledger_core::assets::LedgerAssets& assets,
                                             const LockFile& lock);

// The exclusive lock that every read-modify-write of "plugins.json" and "plugins.lock.json" holds,
// in every process (a flock on ".ledger/.locks/market.lock", apart from the files it guards, which
// are replaced by rename). Waits until free; not reentrant. Failure: "market_io_error" (or
// "path_outside_ledger").
Result<ledger_core::store::StoreLock, error::CommandError> lock_plugin_files(
    const ledger_core::assets::LedgerAssets& assets);

}  // namespace ledger_commands::market

template <>
struct ledger_core::json::Record<ledger_commands::market::Manifest> {
  using T = ledger_commands::market::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("version", &T::version),
      field("apiVersion", &T::api_version),
      field("description", &T::description).defaulted(),
      field("author", &T::author),
      field("homepage", &T::homepage),
      field("license", &T::license),
      field("minAppVersion", &T::min_app_version),
      field("platforms", &T::platforms).defaulted(),
      field("settings", &T::settings),
      field("headless", &T::headless).defaulted(),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::market::LockEntry> {
  using T = ledger_commands::market::LockEntry;
  static constexpr std::string_view name = "LockEntry";
  static constexpr auto fields = std::tuple{
      field("version", &T::version),
      field("apiVersion", &T::api_version),
      field("sha256", &T::sha256),
      field("source", &T::source),
      field("sourceDetail", &T::source_detail),
      field("installedAt", &T::installed_at),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::market::LockFile> {
  using T = ledger_commands::market::LockFile;
  static constexpr std::string_view name = "LockFile";
  static constexpr auto fields = std::tuple{
      field("version", &T::version).defaulted(),
      field("plugins", &T::plugins).defaulted(),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::market::Gate> {
  using T = ledger_commands::market::Gate;
  static constexpr std::string_view name = "Gate";
  static constexpr auto fields = std::tuple{
      field("enabled", &T::enabled).defaulted(),
      field("disabled", &T::disabled).defaulted(),
  };
};
