#include "ledger_commands/market/install.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "ledger_commands/market/common.h"
#include "ledger_commands/market/files.h"
#include "ledger_commands/market/semver.h"
#include "ledger_core/json/writer.h"
#include "ledger_core/unicode.h"

namespace ledger_commands::market {
namespace {

// What an install, update or uninstall is about to commit. It is written beside the folders it
// names before the rename that commits the change and removed once the change is complete; if
// the process dies in between, the next package operation reads it to finish the change or to
// take it back, so that the plugin folder and the lock file agree again.
struct Intent {
  std::string action;  // "install", "update" or "uninstall"
  std::string id;
  std::optional<LockEntry> previous;  // the lock entry before the change
  std::optional<LockEntry> entry;     // the lock entry after it; none for an uninstall
  bool enable = false;
  std::string staging;  // names in "plugins"; empty when the change has no such folder
  std::string backup;
};

}  // namespace
}  // namespace ledger_commands::market

template <>
struct ledger_core::json::Record<ledger_commands::market::Intent> {
  using T = ledger_commands::market::Intent;
  static constexpr std::string_view name = "Intent";
  static constexpr auto fields = std::tuple{
      field("action", &T::action), field("id", &T::id),         field("previous", &T::previous),
      field("entry", &T::entry),   field("enable", &T::enable), field("staging", &T::staging),
      field("backup", &T::backup),
  };
};

namespace ledger_commands::market {

namespace fs = std::filesystem;
using error::CommandError;
using ledger_core::IoError;
using ledger_core::IoErrorKind;
using ledger_core::make_unexpected;
using ledger_core::assets::AssetError;

std::atomic<std::uint64_t> STAGING_COUNTER{0};

namespace {

constexpr std::string_view kLogPath = "logs/plugin-install.log";

std::string plugin_path(std::string_view id) { return "plugins/" + std::string(id); }

CommandError conflict(std::string message) {
  return CommandError::make("market_plugin_conflict", message);
}

// What the file system holds at a path of ".ledger", links not followed. Every component from
// "plugins" down is looked at, so a linked "plugins" folder is seen as well.
enum class Kind { Missing, Folder, File, Link };

Kind kind_of(const LedgerAssets& assets, const std::string& rel) {
  fs::path p = assets.store()->root() / ".ledger";
  Kind kind = Kind::Folder;
  for (const auto& part : fs::path(rel)) {
    p /= part;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || st.type() == fs::file_type::not_found) return Kind::Missing;
    if (fs::is_symlink(st)) return Kind::Link;
    kind = fs::is_directory(st) ? Kind::Folder : Kind::File;
  }
  return kind;
}

IoError link_refused() { return IoError::permission_denied("不跟随符号链接"); }

// A "plugins" that is a link is not the plugins folder: it reads as missing, and nothing is
// written, renamed or removed through it.
bool plugins_linked(const LedgerAssets& assets) {
  return kind_of(assets, std::string(kPluginsDir)) == Kind::Link;
}

CommandError asset_io(const std::string& path, IoError error) {
  return map_asset_error(AssetError::io_error(path, std::move(error)));
}

// One name in "plugins", as text (U+FFFD for what is not UTF-8), with what it is on disk.
struct PluginsEntry {
  std::string name;
  bool utf8 = true;     // the name on disk is UTF-8
  bool folder = false;  // a folder, not a link to one
};

// The entries of "plugins" in byte order of their text. The folder is listed by its own names,
// so that a name which is not UTF-8 is still seen for what it is.
std::vector<PluginsEntry> list_plugins(const LedgerAssets& assets) {
  std::vector<PluginsEntry> out;
  if (kind_of(assets, std::string(kPluginsDir)) != Kind::Folder) return out;
  std::error_code ec;
  fs::directory_iterator it(assets.store()->root() / ".ledger" / kPluginsDir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string raw = it->path().filename().native();
    std::error_code type_ec;
    const fs::file_status st = it->symlink_status(type_ec);
    out.push_back(PluginsEntry{ledger_core::unicode::to_utf8_lossy(raw),
                               ledger_core::unicode::is_valid_utf8(raw),
                               !type_ec && fs::is_directory(st)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PluginsEntry& a, const PluginsEntry& b) { return a.name < b.name; });
  return out;
}

// A file in "plugins" that anybody may have put there (an installed plugin's manifest, an intent
// left by another process): read without following links, which read as missing, and at most
// `limit` bytes; a longer file is refused with "<name> 超过 1 MB".
Result<std::string, IoError> read_placed(const LedgerAssets& assets, const std::string& path,
                                         std::uint64_t limit = kMaxManifestBytes) {
  auto text = assets.read_placed_text(path, limit);
  if (text && text->size() > limit) {
    return make_unexpected(
        IoError{IoErrorKind::InvalidData, fs::path(path).filename().string() + " 超过 1 MB"});
  }
  return text;
}

// The installed version: the lock entry's, else the manifest's when it reads; else none.
std::optional<std::string> installed_version(const LedgerAssets& assets, const std::string& id) {
  LockFile lock = read_lock(assets);
  if (auto it = lock.plugins.find(id); it != lock.plugins.end()) return it->second.version;
  auto text = read_placed(assets, plugin_path(id) + "/manifest.json");
  if (!text) return std::nullopt;
  auto manifest = decode_manifest(*text);
  if (!manifest) return std::nullopt;
  return manifest->version;
}

constexpr std::string_view kStaging = ".staging-";
constexpr std::string_view kBackup = ".backup-";
constexpr std::string_view kIntent = ".intent-";

// prefix, id, "-", this process's id, "-", the next counter value: a name in "plugins" that no
// other install, in this process or another, makes at the same time.
std::string numbered_name(std::string_view prefix, std::string_view id) {
  return std::string(prefix) + std::string(id) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(STAGING_COUNTER.fetch_add(1));
}

// The intent of the change whose staging or backup folder is `folder`: same id and numbers.
std::string intent_name(std::string_view folder, std::string_view prefix) {
  return std::string(kIntent) + std::string(folder.substr(prefix.size()));
}

// The plugin id and the process id in a name made by numbered_name with `prefix`.
struct Owner {
  std::string id;
  long pid = 0;
};

std::optional<Owner> owner_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  // Numbers are taken from the end: an id may hold "-" itself.
  auto take_number = [&name]() -> std::optional<std::uint64_t> {
    const std::size_t dash = name.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(dash + 1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return std::nullopt;
    name = name.substr(0, dash);
    return value;
  };
  if (!take_number()) return std::nullopt;
  const auto pid = take_number();
  if (!pid || *pid > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ||
      !is_valid_plugin_id(name))
    return std::nullopt;
  return Owner{std::string(name), static_cast<long>(*pid)};
}

// Switches `id` on (every copy taken out of "disabled") or off (added once, the list then
// sorted; a list that already holds it is left as it is).
void switch_plugin(std::vector<std::string>& disabled, const std::string& id, bool on) {
  if (on) {
    disabled.erase(std::remove(disabled.begin(), disabled.end(), id), disabled.end());
  } else if (std::find(disabled.begin(), disabled.end(), id) == disabled.end()) {
    disabled.push_back(id);
    std::sort(disabled.begin(), disabled.end());
  }
}

// Writes a staging file in place: the staging folder is new and private to this install, and the
// swap that follows is what makes the new version visible.
Result<void, CommandError> write_staging_file(const LedgerAssets& assets, const std::string& rel,
                                              std::string_view bytes) {
  const fs::path parent = fs::path(rel).parent_path();
  if (auto made = assets.create_dir_all(parent); !made)
    return make_unexpected(map_io_error(rel, made.error()));
  auto mapped = assets.path(rel);
  if (!mapped) return make_unexpected(map_io_error(rel, mapped.error()));
  if (auto allowed = assets.store()->ensure_allowed(*mapped); !allowed)
    return make_unexpected(map_io_error(rel, allowed.error()));
  if (auto written = assets.store()->write(*mapped, bytes); !written)
    return make_unexpected(map_io_error(rel, written.error()));
  return {};
}

Result<void, IoError> rename_folder(const LedgerAssets& assets, const std::string& from,
                                    const std::string& to) {
  if (kind_of(assets, from) == Kind::Link || kind_of(assets, to) == Kind::Link)
    return make_unexpected(link_refused());
  return assets.rename(from, to);
}

// Removes a folder with everything in it, or a file; a failure leaves it for a later sweep.
void remove_ignoring(const LedgerAssets& assets, const std::string& path) {
  if (kind_of(assets, path) == Kind::File) {
    (void)assets.remove_file(path);
  } else {
    (void)remove_dir_all(assets, path);
  }
}

Result<void, CommandError> write_intent(const LedgerAssets& assets, const std::string& path,
                                        const Intent& intent) {
  if (auto written = assets.write(path, ledger_core::json::to_text(intent)); !written)
    return make_unexpected(asset_io(path, std::move(written.error())));
  return {};
}

// Finishes the change of an intent whose process is gone, or takes it back when its commit did
// not happen. False when a file could not be written: the intent then stays for the next try.
bool resume(const LedgerAssets& assets, const Intent& intent) {
  const std::string plugin = plugin_path(intent.id);
  const std::string staging = "plugins/" + intent.staging;
  const std::string backup = "plugins/" + intent.backup;
  const bool uninstall = intent.action == "uninstall";
  // An install commits when its staging folder becomes the plugin folder, an uninstall when the
  // plugin folder becomes its backup folder.
  const bool committed = uninstall ? kind_of(assets, plugin) == Kind::Missing
                                   : kind_of(assets, staging) == Kind::Missing;
  if (!committed) {
    if (!uninstall) {
      if (!intent.backup.empty() && kind_of(assets, plugin) == Kind::Missing &&
          kind_of(assets, backup) == Kind::Folder && !rename_folder(assets, backup, plugin))
        return false;
      remove_ignoring(assets, staging);
    }
    return true;
  }
  // The lock entry and the switch are brought where the change was taking them, unless the entry
  // is no longer the one the change started from (then a later change has passed over it).
  LockFile lock = read_lock(assets);
  const auto found = lock.plugins.find(intent.id);
  const std::optional<LockEntry> current =
      found == lock.plugins.end() ? std::nullopt : std::optional<LockEntry>(found->second);
  if (current == intent.previous && current != intent.entry) {
    if (intent.entry) {
      lock.plugins[intent.id] = *intent.entry;
    } else {
      lock.plugins.erase(intent.id);
    }
    if (!write_lock(assets, lock)) return false;
    Gate gate = read_gate(assets);
    switch_plugin(gate.disabled, intent.id, uninstall || intent.enable);
    (void)write_gate(assets, gate);
  }
  if (!intent.backup.empty()) remove_ignoring(assets, backup);
  return true;
}

// Brings back what package operations of processes that are gone left half done: their intents
// are finished or taken back, then their staging and backup folders and the temporary files of
// their atomic writes are removed. Runs under the plugin-files lock, so no package operation of
// any process is under way; the process check keeps a live process's files out of reach all the
// same. A process id taken over by another process keeps that dead process's leftovers until
// the other one ends. What fails here is tried again by the next package operation.
void finish_interrupted(const LedgerAssets& assets) {
  const std::string plugins(kPluginsDir);
  if (plugins_linked(assets)) return;
  auto names = assets.read_dir(plugins);
  if (names) {
    bool resumed = false;
    for (const std::string& name : *names) {
      const auto owner = owner_of(name, kIntent);
      if (!owner || !ledger_core::store::process_gone(owner->pid)) continue;
      const std::string path = plugins + "/" + name;
      std::optional<Intent> intent;
      if (auto text = read_placed(assets, path)) {
        if (auto decoded = ledger_core::json::decode_text<Intent>(*text))
          intent = std::move(*decoded);
      }
      // An intent that does not read, or names folders of another change, is only removed: its
      // folders are then swept below like any other leftovers.
      const bool usable =
          intent && intent->id == owner->id &&
          (intent->staging.empty() || owner_of(intent->staging, kStaging)) &&
          (intent->backup.empty() || owner_of(intent->backup, kBackup)) &&
          (intent->action == "uninstall" ? !intent->backup.empty() : !intent->staging.empty());
      if (usable && !resume(assets, *intent)) continue;
      (void)assets.remove_file(path);
      resumed = true;
    }
    if (resumed) names = assets.read_dir(plugins);
  }
  if (names) {
    for (const std::string& name : *names) {
      for (const std::string_view prefix : {kStaging, kBackup}) {
        const auto owner = owner_of(name, prefix);
        const std::string path = plugins + "/" + name;
        if (owner && ledger_core::store::process_gone(owner->pid) &&
            kind_of(assets, path) == Kind::Folder)
          remove_ignoring(assets, path);
      }
    }
  }
  const ledger_core::store::Store& store = *assets.store();
  const std::pair<std::string_view, std::string_view> temporaries[] = {
      {"", ".plugins"}, {"logs", ".plugin-install.log"}, {kPluginsDir, ""}};
  for (const auto& [folder, prefix] : temporaries) {
    if (auto rel = assets.path(std::string(folder)))
      (void)ledger_core::store::remove_stale_temp_files(store, *rel, prefix);
  }
}

}  // namespace

Result<std::strong_ordering, CommandError> compare_versions(std::string_view a,
                                                            std::string_view b) {
  auto va = Version::parse(a);
  if (!va) {
    return make_unexpected(
        CommandError::make("market_plugin_incompatible",
                           "版本不是 SemVer：" + std::string(a) + "（" + va.error() + "）"));
  }
  auto vb = Version::parse(b);
  if (!vb) {
    return make_unexpected(
        CommandError::make("market_plugin_incompatible",
                           "版本不是 SemVer：" + std::string(b) + "（" + vb.error() + "）"));
  }
  return compare(*va, *vb);
}

void log_install(const LedgerAssets& assets, nlohmann::json value) {
  try {
    if (value.is_object()) value["time"] = unix_seconds_now();
    (void)assets.append_line(std::string(kLogPath), ledger_core::json::to_text(value));
  } catch (...) {
    // The log never undoes or fails an operation.
  }
}

void log_failure(const LedgerAssets& assets, std::string_view principal, std::string_view action,
                 std::string_view id, const CommandError& error) {
  log_install(assets, nlohmann::json{{"code", error.code},
                                     {"command", "core.plugin_" + std::string(action)},
                                     {"id", std::string(id)},
                                     {"message", error.message},
                                     {"principal", std::string(principal)}});
}

Result<void, CommandError> remove_dir_all(const LedgerAssets& assets, const std::string& path) {
  switch (kind_of(assets, path)) {
    case Kind::Missing:
      return {};
    case Kind::Link:
      return make_unexpected(asset_io(path, link_refused()));
    default:
      break;
  }
  if (auto removed = assets.remove_dir_all(path); !removed) {
    if (removed.error().kind == IoErrorKind::NotFound) return {};
    return make_unexpected(asset_io(path, std::move(removed.error())));
  }
  return {};
}

StateAnswer install_prepared(const LedgerAssets& assets, const MarketConfig& settings,
                             const PreparedPackage& package, bool enable, bool allow_downgrade,
                             std::string_view principal, std::string_view action) {
  const std::string& id = package.manifest.id;
  const std::string& version = package.manifest.version;
  auto fail = [&](CommandError error) -> StateAnswer {
    log_failure(assets, principal, action, id, error);
    return make_unexpected(std::move(error));
  };
  auto guard = lock_plugin_files(assets);
  if (!guard) return fail(std::move(guard.error()));
  finish_interrupted(assets);
  if (plugins_linked(assets)) return fail(asset_io(std::string(kPluginsDir), link_refused()));

  const std::optional<std::string> installed = installed_version(assets, id);
  bool downgrade = false;
  if (installed) {
    if (!allow_downgrade) {
      auto order = compare_versions(version, *installed);
      if (!order) return make_unexpected(std::move(order.error()));
      if (*order != std::strong_ordering::greater) {
        return fail(conflict("已安装同版本或更高版本：" + id + " 现有 " + *installed + "，包为 " +
                             version));
      }
    } else {
      auto order = compare_versions(version, *installed);
      downgrade = order && *order == std::strong_ordering::less;
    }
  }

  const std::string plugin = plugin_path(id);
  const std::string staging_name = numbered_name(kStaging, id);
  const std::string backup_name = numbered_name(kBackup, id);
  const std::string staging = "plugins/" + staging_name;
  const std::string backup = "plugins/" + backup_name;
  const std::string intent_path = "plugins/" + intent_name(staging_name, kStaging);

  auto staged = [&]() -> Result<void, CommandError> {
    if (auto cleared = remove_dir_all(assets, staging); !cleared) return cleared;
    for (const auto& file : package.files) {
      if (auto written =
              write_staging_file(assets, staging + "/" + file.path.slash_text(), file.bytes);
          !written)
        return written;
    }
    for (const char* name : {"data.json", "settings.json"}) {
      const std::string old_file = plugin + "/" + name;
      const Kind kind = kind_of(assets, old_file);
      if (kind == Kind::Missing || kind == Kind::Folder) continue;
      if (kind == Kind::Link) return make_unexpected(map_io_error(old_file, link_refused()));
      auto bytes = assets.read(old_file);
      if (!bytes) return make_unexpected(map_io_error(old_file, bytes.error()));
      if (auto written = write_staging_file(assets, staging + "/" + name, *bytes); !written)
        return written;
    }
    return {};
  }();
  if (!staged) {
    remove_ignoring(assets, staging);
    return fail(std::move(staged.error()));
  }

  const Kind old_kind = kind_of(assets, plugin);
  const bool had_old = old_kind == Kind::Folder || old_kind == Kind::Link;
  LockFile lock = read_lock(assets);
  const auto found = lock.plugins.find(id);
  const std::optional<LockEntry> previous =
      found == lock.plugins.end() ? std::nullopt : std::optional<LockEntry>(found->second);
  const LockEntry entry{version,        package.manifest.api_version, package.sha256,
                        package.source, package.source_detail,        iso8601_now()};
  // A new plugin is switched off before its folder appears, so that no moment, and no kill,
  // leaves it on without having been asked to be.
  if (!had_old && !enable) {
    Gate gate = read_gate(assets);
    if (std::find(gate.disabled.begin(), gate.disabled.end(), id) == gate.disabled.end()) {
      switch_plugin(gate.disabled, id, false);
      if (auto written = write_gate(assets, gate); !written) {
        remove_ignoring(assets, staging);
        return make_unexpected(std::move(written.error()));
      }
    }
  }
  if (auto written = write_intent(assets, intent_path,
                                  Intent{std::string(action), id, previous, entry, enable,
                                         staging_name, had_old ? backup_name : ""});
      !written) {
    remove_ignoring(assets, staging);
    return fail(std::move(written.error()));
  }
  // The intent goes first: while it is there, a staging folder reads as a change not committed.
  auto abandon = [&] {
    (void)assets.remove_file(intent_path);
    remove_ignoring(assets, staging);
  };
  if (had_old) {
    if (auto parked = rename_folder(assets, plugin, backup); !parked) {
      abandon();
      return fail(CommandError::make(
          "market_io_error", "无法暂存旧版本：" + plugin + "（" + parked.error().message + "）"));
    }
  }
  if (auto moved = rename_folder(assets, staging, plugin); !moved) {
    if (had_old) (void)assets.rename(backup, plugin);
    abandon();
    return fail(CommandError::make(
        "market_io_error", "无法替换插件目录：" + plugin + "（" + moved.error().message + "）"));
  }

  lock.plugins[id] = entry;
  if (auto written = write_lock(assets, lock); !written) {
    // Back under the staging name first, so that the change reads as not committed throughout.
    if (rename_folder(assets, plugin, staging)) {
      if (had_old) (void)assets.rename(backup, plugin);
      abandon();
    } else {
      (void)assets.remove_file(intent_path);
      remove_ignoring(assets, plugin);
      if (had_old) (void)assets.rename(backup, plugin);
    }
    return fail(std::move(written.error()));
  }
  if (had_old) remove_ignoring(assets, backup);

  Gate gate = read_gate(assets);
  switch_plugin(gate.disabled, id, enable);
  auto gate_written = write_gate(assets, gate);
  (void)assets.remove_file(intent_path);
  if (!gate_written) return make_unexpected(std::move(gate_written.error()));
  guard->release();

  log_install(assets,
              nlohmann::json{
                  {"apiVersion", package.manifest.api_version},
                  {"appVersion", settings.app_version},
                  {"bytes", package.bytes},
                  {"code", "ok"},
                  {"command", "core.plugin_" + std::string(action)},
                  {"downgrade", downgrade},
                  {"id", id},
                  {"principal", std::string(principal)},
                  {"sha256", package.sha256},
                  {"source", package.source},
                  {"sourceDetail", package.source_detail ? nlohmann::json(*package.source_detail)
                                                         : nlohmann::json(nullptr)},
                  {"version", version},
              });
  return state(assets);
}

StateAnswer install(const LedgerAssets& assets, const MarketConfig& settings,
                    const dto::PluginSourceInput& source, bool enable, bool allow_downgrade,
                    std::string_view principal) {
  auto package = prepare(source, settings);
  if (!package) return make_unexpected(std::move(package.error()));
  return install_prepared(assets, settings, *package, enable, allow_downgrade, principal,
                          "install");
}

StateAnswer update(const LedgerAssets& assets, const MarketConfig& settings, std::string_view id,
                   const std::optional<dto::PluginSourceInput>& source, std::optional<bool> enable,
                   bool allow_downgrade, std::string_view principal) {
  if (auto valid = valid_plugin_id(id); !valid) return make_unexpected(std::move(valid.error()));
  const std::string key(id);
  std::string installed;
  LockFile lock = read_lock(assets);
  if (auto it = lock.plugins.find(key); it != lock.plugins.end()) {
    installed = it->second.version;
  } else {
    const std::string manifest_path = plugin_path(id) + "/manifest.json";
    // Through a link (a linked "plugins" folder included) the manifest counts as missing.
    if (kind_of(assets, manifest_path) != Kind::File)
      return make_unexpected(CommandError::make("plugin_not_found", "插件未安装：" + key));
    auto text = read_placed(assets, manifest_path);
    if (!text) {
      if (text.error().kind == IoErrorKind::NotFound)
        return make_unexpected(
            CommandError::make("market_io_error", "无法读取插件 manifest：" + key));
      return make_unexpected(asset_io(manifest_path, std::move(text.error())));
    }
    auto manifest = decode_manifest(*text);
    if (!manifest)
      return make_unexpected(map_asset_error(AssetError::json(manifest_path, manifest.error())));
    installed = manifest->version;
  }
  if (!source) {
    return make_unexpected(
        CommandError::invalid_argument("更新需要显式给出本地目录或 .tarnplugin 来源"));
  }
  auto package = prepare(*source, settings);
  if (!package) return make_unexpected(std::move(package.error()));
  if (package->manifest.id != key) {
    CommandError error = conflict("插件 id 不匹配：期望 " + key + "，包为 " + package->manifest.id);
    log_failure(assets, principal, "update", key, error);
    return make_unexpected(std::move(error));
  }
  if (!allow_downgrade) {
    auto order = compare_versions(package->manifest.version, installed);
    if (!order) return make_unexpected(std::move(order.error()));
    if (*order != std::strong_ordering::greater) {
      CommandError error =
          conflict("更新版本必须更高：已安装 " + installed + "，包为 " + package->manifest.version);
      log_failure(assets, principal, "update", key, error);
      return make_unexpected(std::move(error));
    }
  }
  if (!enable) {
    const auto disabled = read_gate(assets).disabled;
    enable = std::find(disabled.begin(), disabled.end(), key) == disabled.end();
  }
  return install_prepared(assets, settings, *package, *enable, allow_downgrade, principal,
                          "update");
}

StateAnswer uninstall(const LedgerAssets& assets, std::string_view id, std::string_view principal) {
  if (auto valid = valid_plugin_id(id); !valid) return make_unexpected(std::move(valid.error()));
  const std::string key(id);
  auto guard = lock_plugin_files(assets);
  if (!guard) return make_unexpected(std::move(guard.error()));
  finish_interrupted(assets);
  LockFile lock = read_lock(assets);
  const auto found = lock.plugins.find(key);
  const std::optional<LockEntry> previous =
      found == lock.plugins.end() ? std::nullopt : std::optional<LockEntry>(found->second);
  lock.plugins.erase(key);
  const std::string plugin = plugin_path(id);
  // Behind a linked "plugins" folder the plugin folder is missing; only its lock entry goes.
  const Kind kind = plugins_linked(assets) ? Kind::Missing : kind_of(assets, plugin);
  if (!previous && kind == Kind::Missing)
    return make_unexpected(CommandError::make("plugin_not_found", "插件未安装：" + key));
  if (kind == Kind::Link) return make_unexpected(asset_io(plugin, link_refused()));

  // The plugin leaves "plugins" in one rename and is removed from its hidden name afterwards, so
  // that no moment, and no kill, leaves a partial plugin folder in its place.
  const bool moved = kind != Kind::Missing;
  const std::string backup_name = moved ? numbered_name(kBackup, id) : std::string();
  const std::string backup = "plugins/" + backup_name;
  const std::string intent_path = moved ? "plugins/" + intent_name(backup_name, kBackup) : "";
  if (moved) {
    if (auto written =
            write_intent(assets, intent_path,
                         Intent{"uninstall", key, previous, std::nullopt, false, "", backup_name});
        !written)
      return make_unexpected(std::move(written.error()));
    if (auto renamed = rename_folder(assets, plugin, backup); !renamed) {
      (void)assets.remove_file(intent_path);
      return make_unexpected(asset_io(plugin, std::move(renamed.error())));
    }
  }
  if (auto written = write_lock(assets, lock); !written) {
    if (moved && assets.rename(backup, plugin)) (void)assets.remove_file(intent_path);
    return make_unexpected(std::move(written.error()));
  }
  Gate gate = read_gate(assets);
  switch_plugin(gate.disabled, key, true);
  auto gate_written = write_gate(assets, gate);
  if (moved) {
    remove_ignoring(assets, backup);
    (void)assets.remove_file(intent_path);
  }
  if (!gate_written) return make_unexpected(std::move(gate_written.error()));
  guard->release();
  log_install(assets, nlohmann::json{{"code", "ok"},
                                     {"command", "core.plugin_uninstall"},
                                     {"id", key},
                                     {"principal", std::string(principal)}});
  return state(assets);
}

void finish_interrupted_changes(const LedgerAssets& assets) {
  // Only leftovers of a process that is gone call for the lock: a plain read of the state takes
  // no lock and creates nothing.
  if (kind_of(assets, std::string(kPluginsDir)) != Kind::Folder) return;
  auto names = assets.read_dir(std::string(kPluginsDir));
  if (!names) return;
  const bool left_over = std::any_of(names->begin(), names->end(), [](const std::string& name) {
    for (const std::string_view prefix : {kIntent, kStaging, kBackup}) {
      const auto owner = owner_of(name, prefix);
      if (owner && ledger_core::store::process_gone(owner->pid)) return true;
    }
    return false;
  });
  if (!left_over) return;
  auto guard = lock_plugin_files(assets);
  if (!guard) return;
  finish_interrupted(assets);
}

dto::PluginStateResponse state(const LedgerAssets& assets) {
  const Gate gate = read_gate(assets);
  const LockFile lock = read_lock(assets);
  dto::PluginStateResponse out;
  out.enabled = gate.enabled;
  std::set<std::string> folders;
  std::vector<Manifest> kept;
  for (const PluginsEntry& listed : list_plugins(assets)) {
    const std::string& name = listed.name;
    if (!name.empty() && name.front() == '.') continue;
    // A link is not a plugin folder: nothing is ever loaded through one.
    if (!listed.folder) continue;
    const std::string folder = plugin_path(name);
    folders.insert(name);
    if (!listed.utf8 || !is_valid_plugin_id(name)) {
      out.errors.push_back("非法插件 id：" + name);
      continue;
    }
    // Nor is a manifest read through a link: it counts as missing.
    auto text = read_placed(assets, folder + "/manifest.json");
    Result<Manifest, std::string> manifest =
        text ? decode_manifest(*text)
             : Result<Manifest, std::string>(make_unexpected(text.error().message));
    if (!manifest) {
      out.errors.push_back(name + "：manifest.json 无效（" + manifest.error() + "）");
      continue;
    }
    if (manifest->id != name) {
      out.errors.push_back(name + "：manifest id 与目录名不一致");
      continue;
    }
    if (!assets.is_file(folder + "/main.js")) {
      out.errors.push_back(name + "：缺少 main.js");
      continue;
    }
    kept.push_back(std::move(*manifest));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Manifest& a, const Manifest& b) { return a.id < b.id; });
  for (Manifest& m : kept) {
    dto::PluginRow row;
    const auto entry = lock.plugins.find(m.id);
    if (entry == lock.plugins.end()) {
      out.errors.push_back(m.id + "：目录存在但锁记录缺失，按 local 来源处理");
      row.source = "local";
    } else {
      row.source = entry->second.source;
      row.installed_version = entry->second.version;
    }
    row.enabled =
        std::find(gate.disabled.begin(), gate.disabled.end(), m.id) == gate.disabled.end();
    row.id = std::move(m.id);
    row.name = std::move(m.name);
    row.description = std::move(m.description);
    row.version = std::move(m.version);
    row.api_version = m.api_version;
    row.settings = std::move(m.settings);
    row.author = std::move(m.author);
    row.homepage = std::move(m.homepage);
    row.license = std::move(m.license);
    out.plugins.push_back(std::move(row));
  }
  for (const auto& [id, entry] : lock.plugins) {
    if (!folders.contains(id)) out.errors.push_back(id + "：锁记录存在但插件目录缺失");
  }
  return out;
}

StateAnswer set_enabled(const LedgerAssets& assets, const std::optional<std::string>& id,
                        bool enabled) {
  if (id) {
    if (auto valid = valid_plugin_id(*id); !valid) return make_unexpected(std::move(valid.error()));
  }
  {
    auto guard = lock_plugin_files(assets);
    if (!guard) return make_unexpected(std::move(guard.error()));
    finish_interrupted(assets);
    Gate gate = read_gate(assets);
    if (!id) {
      gate.enabled = enabled;
    } else {
      switch_plugin(gate.disabled, *id, enabled);
    }
    if (auto written = write_gate(assets, gate); !written)
      return make_unexpected(std::move(written.error()));
  }
  return state(assets);
}

}  // namespace ledger_commands::market
