#pragma once

// Records of the plugin package commands: where a package comes from, the four requests that
// change the installed plugins, and the state answered by all of them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ledger_core/json/record.h"

namespace ledger_commands::dto {

// A package source: a plugin folder or a package file named by `path`. Any `type` text is held;
// the package manager decides which kinds it accepts.
struct PluginSourceInput {
  std::string type;
  std::optional<std::string> path;
  bool operator==(const PluginSourceInput&) const = default;
};

// Input of "core.plugin_install"; `enable` and `allow_downgrade` default to false when absent.
struct PluginInstallRequest {
  PluginSourceInput source;
  bool enable = false;
  bool allow_downgrade = false;
  bool operator==(const PluginInstallRequest&) const = default;
};

// Input of "core.plugin_update"; an absent `enable` keeps the plugin's current switch.
struct PluginUpdateRequest {
  std::string id;
  std::optional<PluginSourceInput> source;
  std::optional<bool> enable;
  bool allow_downgrade = false;
  bool operator==(const PluginUpdateRequest&) const = default;
};

// Input of "core.plugin_uninstall".
struct PluginIdRequest {
  std::string id;
  bool operator==(const PluginIdRequest&) const = default;
};

// Input of "core.plugin_set_enabled": without `id` the load gate's master switch.
struct PluginSetEnabledRequest {
  std::optional<std::string> id;
  bool enabled = false;
  bool operator==(const PluginSetEnabledRequest&) const = default;
};

// One installed plugin as the state answer lists it.
struct PluginRow {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::uint32_t api_version = 0;
  std::optional<nlohmann::json> settings;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
  std::optional<std::string> license;
  bool enabled = false;
  std::string source;
  std::optional<std::string> installed_version;
  bool operator==(const PluginRow&) const = default;
};

// Output of every plugin package command: the gate's master switch, the rows ordered by plugin
// id, and the problems met while collecting them.
struct PluginStateResponse {
  bool enabled = false;
  std::vector<PluginRow> plugins;
  std::vector<std::string> errors;
  bool operator==(const PluginStateResponse&) const = default;
};

}  // namespace ledger_commands::dto

template <>
struct ledger_core::json::Record<ledger_commands::dto::PluginSourceInput> {
  using T = ledger_commands::dto::PluginSourceInput;
  static constexpr std::string_view name = "PluginSourceInput";
  static constexpr std::string_view description = "插件安装来源：本地目录或 `.tarnplugin` 文件。";
  static constexpr auto fields = std::tuple{
      field("type", &T::type).describe("`local` / `file`。"),
      field("path", &T::path).defaulted(),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::PluginInstallRequest> {
  using T = ledger_commands::dto::PluginInstallRequest;
  static constexpr std::string_view name = "PluginInstallRequest";
  static constexpr auto fields = std::tuple{
      field("source", &T::source),
      field("enable", &T::enable).defaulted(),
      field("allowDowngrade", &T::allow_downgrade)
          .defaulted()
          .describe("显式允许降级；默认只接受更高版本。"),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::PluginUpdateRequest> {
  using T = ledger_commands::dto::PluginUpdateRequest;
  static constexpr std::string_view name = "PluginUpdateRequest";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("source", &T::source).defaulted(),
      field("enable", &T::enable).defaulted(),
      field("allowDowngrade", &T::allow_downgrade)
          .defaulted()
          .describe("显式允许降级；默认只接受更高版本。"),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::PluginIdRequest> {
  using T = ledger_commands::dto::PluginIdRequest;
  static constexpr std::string_view name = "PluginIdRequest";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::PluginSetEnabledRequest> {
  using T = ledger_commands::dto::PluginSetEnabledRequest;
  static constexpr std::string_view name = "PluginSetEnabledRequest";
  static constexpr std::string_view description =
      "`id` 缺省表示加载门总开关；带 `id` 时只改逐项开关。";
  static constexpr auto fields = std::tuple{
      field("id", &T::id).defaulted(),
      field("enabled", &T::enabled),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::PluginRow> {
  using T = ledger_commands::dto::PluginRow;
  static constexpr std::string_view name = "PluginRow";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("description", &T::description),
      field("version", &T::version),
      field("apiVersion", &T::api_version),
      field("settings", &T::settings),
      field("author", &T::author),
      field("homepage", &T::homepage),
      field("license", &T::license),
      field("enabled", &T::enabled),
      field("source", &T::source),
      field("installedVersion", &T::installed_version),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::PluginStateResponse> {
  using T = ledger_commands::dto::PluginStateResponse;
  static constexpr std::string_view name = "PluginStateResponse";
  static constexpr auto fields = std::tuple{
      field("enabled", &T::enabled),
      field("plugins", &T::plugins),
      field("errors", &T::errors),
  };
};
