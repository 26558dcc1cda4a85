#pragma once

// The host side of the plugin scripting interface: what the ten native globals do, written as
// plain functions from texts to one JSON text each, so the engine binding stays a thin layer of
// argument conversion. Everything here runs on the headless engine thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_commands/bus.h"
#include "ledger_commands/descriptor.h"
#include "ledger_core/result.h"

namespace ledger_core::store {
class LocalStore;
class Store;
}  // namespace ledger_core::store

namespace ledger_core::assets {
class LedgerAssets;
}

namespace ostrel::headless {

// The host's command bus behind the mutex that the host server and the headless runtime share.
struct LockedBus {
  std::mutex mutex;
  ledger_commands::bus::CommandBus bus;
};
using SharedBus = std::shared_ptr<LockedBus>;

// Runs one core command for plugin code and answers its response; `plugin_id` is the plugin whose
// code made the call (the host audits the call's writes under it). The host's runner takes the
// shared bus's mutex for that one call and runs it with the user-interface context.
using BusRunner = std::function<ledger_commands::bus::CommandResponse(
    std::string_view plugin_id, std::string_view id, nlohmann::json input)>;
BusRunner locked_bus_runner(SharedBus bus);

// The descriptors registered during the current plugin's load.
struct PendingRegistrations {
  std::mutex mutex;
  std::vector<ledger_commands::descriptor::CommandDescriptor> descriptors;
  // The bytes of descriptor text queued for the current plugin (at most kDescriptorBudget).
  std::size_t bytes = 0;
};

// Limits of the plugin state files and of the host's application log.
inline constexpr std::size_t kStateLimit = 1048576;
inline constexpr std::size_t kLogLimit = 1048576;
inline constexpr std::size_t kLogKeep = 524288;

// What plugin code may hand the host in one call. A plugin's ledger call and a handler's result
// take at most what a client may send the host in one request line (8 MiB), as a command's input
// or as the result of a command that the interface ran; one descriptor is at most 1 MiB, and the
// descriptors one plugin registers at most 8 MiB together, as a "plugin.register_commands" line
// of the interface; a log message and its details at most 256 KiB each, so that a line stays
// whole in the part of the log kept when it is cut; ids and levels at most 4 KiB.
inline constexpr std::size_t kBusInputLimit = 8388608;
inline constexpr std::size_t kResultLimit = 8388608;
inline constexpr std::size_t kDescriptorLimit = 1048576;
inline constexpr std::size_t kDescriptorBudget = 8388608;
inline constexpr std::size_t kLogTextLimit = 262144;
inline constexpr std::size_t kShortArgLimit = 4096;

// {"data":value,"ok":true} and {"error":{"code":…,"message":…},"ok":false}, compact.
std::string success_envelope(const nlohmann::json& data);
std::string error_envelope(std::string_view code, std::string_view message);

// root/.ledger/plugins/<plugin id>/<file>.
std::filesystem::path state_path(const std::filesystem::path& root, std::string_view plugin_id,
                                 std::string_view file);

// Appends one line {"details","level","message","source","time"} to ".ledger/logs/app.log" under
// the cross-process lock of that file, then cuts the file to its last 524,288 bytes (from a
// character boundary) once it is larger than 1,048,576 bytes. A level other than "debug", "info",
// "warn" and "error" is written as "info"; details text that is not JSON as null.
ledger_core::Result<void, std::string> append_host_log(
    const ledger_core::assets::LedgerAssets& assets, std::string_view plugin_id,
    std::string_view level, std::string_view message, std::string_view details_text);
// The same through a store opened for `root` by its path.
ledger_core::Result<void, std::string> append_host_log(const std::filesystem::path& root,
                                                       std::string_view plugin_id,
                                                       std::string_view level,
                                                       std::string_view message,
                                                       std::string_view details_text);

// {"enabled": gate, "plugins": [{"enabled","id","loaded","name","version"}…]} with "errors" when
// the listing fails. A plugin the user switched off shows "enabled" false; "loaded" is true only
// for the plugins in `loaded`, those that this runtime activated.
nlohmann::json list_plugins(const std::filesystem::path& root,
                            const std::set<std::string, std::less<>>& loaded);
// The same through `assets` (see scan_plugins).
nlohmann::json list_plugins(const ledger_core::assets::LedgerAssets& assets,
                            const std::set<std::string, std::less<>>& loaded);

// What the natives do, over one ledger root and the shared bus and pending list.
class HostFunctions {
 public:
  // The plugins' files are read and written through `store` (the store of the folder the host
  // holds), or without one through a store opened for `root` by its path.
  HostFunctions(std::filesystem::path root, BusRunner bus,
                std::shared_ptr<PendingRegistrations> pending,
                std::shared_ptr<ledger_core::store::Store> store = nullptr);

  const std::filesystem::path& root() const { return root_; }
  // The ledger's ".ledger" folder as the plugins' files are reached.
  ledger_core::Result<ledger_core::assets::LedgerAssets, std::string> assets() const;

  // The plugin that the calls made from now on act as: the one whose native is being called.
  // A call that names another plugin is refused; so is every call while there is none (empty).
  void set_acting_plugin(std::string plugin_id) { acting_ = std::move(plugin_id); }
  // The plugin whose load and activation run from now on: its registrations, and only its, are
  // queued until they are closed. Afterwards every registration is answered {"registered":false}
  // and changes nothing: the command table is fixed once a plugin has loaded.
  void open_registrations(std::string plugin_id) { registering_ = std::move(plugin_id); }
  void close_registrations() { registering_.clear(); }
  // A plugin whose activation succeeded.
  void mark_loaded(std::string plugin_id) { loaded_.insert(std::move(plugin_id)); }

  // __cv_bus: a ledger-scoped core command through the shared bus with the ui context, on behalf
  // of the acting plugin; answers the CommandResponse itself, or a failure envelope for a refused
  // id or an input nested deeper than a client's input may be.
  std::string bus(std::string_view plugin_id, std::string_view command_id,
                  std::string_view input_text);
  // __cv_register: checks the descriptor and queues it; {"id","registered":true} or
  // {"registered":false} for a descriptor that is not headless or needs interaction, or for any
  // made while the calling plugin's registrations are not open.
  std::string register_command(std::string_view plugin_id, std::string_view descriptor_text);
  // __cv_data_load / __cv_settings_load and the saves.
  std::string load_state(std::string_view plugin_id, std::string_view file);
  std::string save_state(std::string_view plugin_id, std::string_view file,
                         std::string_view value_text);
  // __cv_host_info, __cv_host_log, __cv_plugins_list, __cv_parser_status.
  std::string host_info(std::string_view plugin_id);
  std::string host_log(std::string_view plugin_id, std::string_view level, std::string_view message,
                       std::string_view details_text);
  std::string plugins_list(std::string_view plugin_id);
  std::string parser_status(std::string_view plugin_id);

 private:
  std::filesystem::path root_;
  std::shared_ptr<ledger_core::store::Store> store_;
  BusRunner bus_;
  std::shared_ptr<PendingRegistrations> pending_;
  // The failure envelope for a call that names a plugin other than the acting one.
  std::optional<std::string> refuse_other(std::string_view plugin_id) const;

  std::string acting_;
  std::string registering_;
  std::set<std::string, std::less<>> loaded_;
};

}  // namespace ostrel::headless
