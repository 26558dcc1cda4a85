#pragma once

// Finding the headless plugins of a ledger: the load gate in ".ledger/plugins.json", the scan of
// ".ledger/plugins" and the host's own narrow readings of "manifest.json" and of the command
// descriptor a plugin registers. The files are read directly by path; nothing is cached, so every
// call sees the folder as it is now.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ledger_commands/descriptor.h"
#include "ledger_commands/market/files.h"
#include "ledger_core/json/record.h"
#include "ledger_core/result.h"

namespace ostrel::headless {

// The five keys of "manifest.json" the host reads; every other key is skipped unexamined.
struct Manifest {
  std::string id;
  std::string name;
  std::string version;
  std::uint32_t api_version = 0;
  bool headless = false;
};

// One listed headless plugin: its manifest values and the canonical path of its folder.
struct PluginEntry {
  std::string id;
  std::string name;
  std::string version;
  std::uint32_t api_version = 1;
  bool headless = true;
  std::filesystem::path dir;
};

// The {"type":"object"} schema that stands in for a schema a descriptor leaves out.
nlohmann::json default_schema();

// A command descriptor as plugin script hands it over: only "id" and "title" are required; a
// schema that is present is kept as given, null included; "interactive" null means not given.
struct DescriptorInput {
  std::string id;
  std::string title;
  std::string description;
  nlohmann::json input_schema = default_schema();
  nlohmann::json output_schema = default_schema();
  std::vector<ledger_commands::descriptor::Scope> scopes;
  bool headless = false;
  std::optional<ledger_commands::descriptor::Interactive> interactive;
  bool idempotent = false;
  bool long_running = false;
  std::vector<ledger_commands::descriptor::Platform> platforms;
  std::uint32_t version = 1;
};

// Readers of author-written JSON text; the error is the reader's text ("missing field `id`",
// "duplicate field `id`", type errors), with its position.
ledger_core::Result<Manifest, std::string> read_manifest(std::string_view text);
ledger_core::Result<DescriptorInput, std::string> read_descriptor_input(std::string_view text);

// The plugin id rule: 1 to 64 bytes; the first an ASCII letter or digit, the others ASCII
// letters, digits, "-", "." or "_".
bool valid_plugin_id(std::string_view id);

// The load gate ".ledger/plugins.json" read exactly as the package manager reads it, so the host
// never runs plugins that the package manager shows as switched off: a missing, unreadable or
// undecodable gate is the default gate (switched off, nothing disabled).
ledger_commands::market::Gate read_load_gate(const std::filesystem::path& root);
// The same through `assets` (the folder its store works in, whatever the root's path leads to).
ledger_commands::market::Gate read_load_gate(const ledger_core::assets::LedgerAssets& assets);
// The gate's master switch.
bool load_gate(const std::filesystem::path& root);
// The user switched the plugin off: its id is in the gate's "disabled" list.
bool switched_off(const ledger_commands::market::Gate& gate, std::string_view id);

// The headless plugins in ".ledger/plugins", sorted by id (byte order). Folders that are links,
// lack a readable manifest (a link reads as missing), are not headless with apiVersion 1, carry a
// bad id or resolve outside the plugins folder are skipped silently. Of several folders that
// declare one id, only one is listed: the folder named after the id, else the folder whose name
// comes first in byte order. A missing plugins folder lists nothing. Fails only with
// "无法读取插件目录：{}", "无法读取插件目录项：{}" or "无法解析插件根目录：{}".
ledger_core::Result<std::vector<PluginEntry>, std::string> scan_plugins(
    const std::filesystem::path& root);
// The same through `assets`: the listing and every manifest are read from the folder its store
// works in, no link below the ledger root followed.
ledger_core::Result<std::vector<PluginEntry>, std::string> scan_plugins(
    const ledger_core::assets::LedgerAssets& assets);

// The gate is on and the scan lists at least one plugin that is not switched off; a failed scan
// counts as none. The folder is not scanned when the gate is off.
bool has_headless_plugins(const std::filesystem::path& root);
bool has_headless_plugins(const ledger_core::assets::LedgerAssets& assets);

}  // namespace ostrel::headless

template <>
struct ledger_core::json::Record<ostrel::headless::Manifest> {
  using T = ostrel::headless::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("version", &T::version),
      field("apiVersion", &T::api_version),
      field("headless", &T::headless).defaulted(),
  };
};

template <>
struct ledger_core::json::Record<ostrel::headless::DescriptorInput> {
  using T = ostrel::headless::DescriptorInput;
  static constexpr std::string_view name = "DescriptorInput";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("title", &T::title),
      field("description", &T::description).defaulted(),
      field("inputSchema", &T::input_schema).defaulted(),
      field("outputSchema", &T::output_schema).defaulted(),
      field("scopes", &T::scopes).defaulted(),
      field("headless", &T::headless).defaulted(),
      field("interactive", &T::interactive),
      field("idempotent", &T::idempotent).defaulted(),
      field("longRunning", &T::long_running).defaulted(),
      field("platforms", &T::platforms).defaulted(),
      field("version", &T::version).defaulted(),
  };
};
