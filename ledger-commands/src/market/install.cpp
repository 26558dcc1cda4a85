#include "ledger_commands/market/install.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "ledger_commands/market/common.h"
#include "ledger_commands/market/files.h"
#include "ledger_commands/market/semver.h"
#include "ledger_core/json/writer.h"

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

CommandError asset_io(const std::string& path, IoError error) {
  return map_asset_error(AssetError::io_error(path, std::move(error)));
}

// The installed version: the lock entry's, else the manifest's when it reads; else none.
std::optional<std::string> installed_version(const LedgerAssets& assets, const std::string& id) {
  LockFile lock = read_lock(assets);
  if (auto it = lock.plugins.find(id); it != lock.plugins.end()) return it->second.version;
  if (kind_of(assets, plugin_path(id) + "/manifest.json") != Kind::File) return std::nullopt;
  auto text = assets.read_to_string(plugin_path(id) + "/manifest.json");
  if (!text) return std::nullopt;
  auto manifest = decode_manifest(*text);
  if (!manifest) return std::nullopt;
  return manifest->version;
}

std::string staging_name(std::string_view prefix, std::string_view id) {
  return "plugins/" + std::string(prefix) + std::string(id) + "-" + std::to_string(::getpid()) +
         "-" + std::to_string(STAGING_COUNTER.fetch_add(1));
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

Result<void, CommandError> rename_folder(const LedgerAssets& assets, const std::string& from,
                                         const std::string& to, std::string& reason) {
  if (kind_of(assets, from) == Kind::Link || kind_of(assets, to) == Kind::Link) {
    reason = link_refused().message;
    return make_unexpected(CommandError{});
  }
  if (auto renamed = assets.rename(from, to); !renamed) {
    reason = renamed.error().message;
    return make_unexpected(CommandError{});
  }
  return {};
}

void remove_ignoring(const LedgerAssets& assets, const std::string& path) {
  (void)remove_dir_all(assets, path);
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
  const std::string staging = staging_name(".staging-", id);
  const std::string backup = staging_name(".backup-", id);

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
  std::string reason;
  if (had_old && !rename_folder(assets, plugin, backup, reason)) {
    remove_ignoring(assets, staging);
    return fail(
        CommandError::make("market_io_error", "无法暂存旧版本：" + plugin + "（" + reason + "）"));
  }
  if (!rename_folder(assets, staging, plugin, reason)) {
    if (had_old) (void)assets.rename(backup, plugin);
    remove_ignoring(assets, staging);
    return fail(CommandError::make("market_io_error",
                                   "无法替换插件目录：" + plugin + "（" + reason + "）"));
  }

  LockFile lock = read_lock(assets);
  lock.plugins[id] = LockEntry{version,        package.manifest.api_version, package.sha256,
                               package.source, package.source_detail,        iso8601_now()};
  if (auto written = write_lock(assets, lock); !written) {
    remove_ignoring(assets, plugin);
    if (had_old) (void)assets.rename(backup, plugin);
    return fail(std::move(written.error()));
  }
  if (had_old) remove_ignoring(assets, backup);

  Gate gate = read_gate(assets);
  auto& disabled = gate.disabled;
  if (enable) {
    disabled.erase(std::remove(disabled.begin(), disabled.end(), id), disabled.end());
  } else if (std::find(disabled.begin(), disabled.end(), id) == disabled.end()) {
    disabled.push_back(id);
    std::sort(disabled.begin(), disabled.end());
  }
  if (auto written = write_gate(assets, gate); !written)
    return make_unexpected(std::move(written.error()));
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
    if (!assets.is_file(manifest_path))
      return make_unexpected(CommandError::make("plugin_not_found", "插件未安装：" + key));
    auto text = assets.read_to_string(manifest_path);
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
  LockFile lock = read_lock(assets);
  const bool had_entry = lock.plugins.erase(key) > 0;
  const std::string plugin = plugin_path(id);
  const bool folder = kind_of(assets, plugin) != Kind::Missing;
  if (!had_entry && !folder)
    return make_unexpected(CommandError::make("plugin_not_found", "插件未安装：" + key));
  if (folder) {
    if (auto removed = remove_dir_all(assets, plugin); !removed)
      return make_unexpected(std::move(removed.error()));
  }
  if (auto written = write_lock(assets, lock); !written)
    return make_unexpected(std::move(written.error()));
  Gate gate = read_gate(assets);
  gate.disabled.erase(std::remove(gate.disabled.begin(), gate.disabled.end(), key),
                      gate.disabled.end());
  if (auto written = write_gate(assets, gate); !written)
    return make_unexpected(std::move(written.error()));
  guard->release();
  log_install(assets, nlohmann::json{{"code", "ok"},
                                     {"command", "core.plugin_uninstall"},
                                     {"id", key},
                                     {"principal", std::string(principal)}});
  return state(assets);
}

dto::PluginStateResponse state(const LedgerAssets& assets) {
  const Gate gate = read_gate(assets);
  const LockFile lock = read_lock(assets);
  dto::PluginStateResponse out;
  out.enabled = gate.enabled;
  std::vector<std::string> names;
  if (auto listed = assets.read_dir(std::string(kPluginsDir))) names = std::move(*listed);
  std::set<std::string> folders;
  std::vector<Manifest> kept;
  for (const std::string& name : names) {
    if (!name.empty() && name.front() == '.') continue;
    const std::string folder = plugin_path(name);
    // A link is not a plugin folder: nothing is ever loaded through one.
    if (kind_of(assets, folder) != Kind::Folder) continue;
    folders.insert(name);
    if (!is_valid_plugin_id(name)) {
      out.errors.push_back("非法插件 id：" + name);
      continue;
    }
    // Nor is a manifest read through a link: it counts as missing.
    auto text = assets.read_placed_text(folder + "/manifest.json",
                                        std::numeric_limits<std::uint64_t>::max());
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
    Gate gate = read_gate(assets);
    if (!id) {
      gate.enabled = enabled;
    } else if (enabled) {
      gate.disabled.erase(std::remove(gate.disabled.begin(), gate.disabled.end(), *id),
                          gate.disabled.end());
    } else if (std::find(gate.disabled.begin(), gate.disabled.end(), *id) == gate.disabled.end()) {
      gate.disabled.push_back(*id);
      std::sort(gate.disabled.begin(), gate.disabled.end());
    }
    if (auto written = write_gate(assets, gate); !written)
      return make_unexpected(std::move(written.error()));
  }
  return state(assets);
}

}  // namespace ledger_commands::market
