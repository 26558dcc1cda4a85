/*
 * Plain data records for the plugin catalog answer, each paired with a Record specialization that
 * lists its JSON keys and the members they read and fill. The response is the root: it holds the
 * sources and the plugins, and each plugin holds its own versions. Nothing here checks values or
 * ties one member to another, so whoever fills the records must keep them consistent.
 */
#pragma once

// Records of the plugin catalog answer ("core.market_catalog").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ledger_commands/descriptor.h"
#include "ledger_core/json/record.h"

namespace ledger_commands::dto {

// A place plugins are listed from; the catalog knows only the built-in official one.
struct MarketSource {
  std::string id;
  std::string name;
  std::string kind;
  bool verified = false;
  bool operator==(const MarketSource&) const = default;
};

// One usable version of a catalog plugin, as the index gives it.
struct MarketVersion {
  std::string version;
  std::uint32_t api_version = 0;
  std::optional<std::string> min_app_version;
  // Written through the Platform enum's texts, so {Desktop, Server} becomes ["desktop","server"].
  std::vector<descriptor::Platform> platforms;
  std::string package;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const MarketVersion&) const = default;
};

// One catalog plugin joined with the installed state (lock entry version, gate switch).
struct MarketPlugin {
  std::string id;
  std::string name;
  std::string summary;
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::vector<MarketVersion> versions;
  // Empty when there is no installed version to report; it need not match an entry in `versions`.
  std::optional<std::string> installed_version;
  // Starts as true even with no `installed_version`, so this flag alone does not show that the
  // plugin is installed.
  bool enabled = true;
  bool operator==(const MarketPlugin&) const = default;
};

// Output of "core.market_catalog".
struct MarketCatalogResponse {
  std::uint32_t format_version = 1;
  std::vector<MarketSource> sources;
  std::vector<MarketPlugin> plugins;
  // Lists compare element by element, so the same plugins in another order make two answers
  // unequal.
  bool operator==(const MarketCatalogResponse&) const = default;
};

}  // namespace ledger_commands::dto

template <>
struct ledger_core::json::Record<ledger_commands::dto::MarketSource> {
  using T = ledger_commands::dto::MarketSource;
  static constexpr std::string_view name = "MarketSource";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("kind", &T::kind),
      field("verified", &T::verified),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::MarketVersion> {
  using T = ledger_commands::dto::MarketVersion;
  static constexpr std::string_view name = "MarketVersion";
  // The quoted keys are the contract with callers: a C++ member can be renamed freely, but
  // changing "minAppVersion" changes the JSON.
  static constexpr auto fields = std::tuple{
      field("version", &T::version),
      field("apiVersion", &T::api_version),
      field("minAppVersion", &T::min_app_version),
      field("platforms", &T::platforms),
      field("package", &T::package),
      field("sha256", &T::sha256),
      field("size", &T::size),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::MarketPlugin> {
  using T = ledger_commands::dto::MarketPlugin;
  static constexpr std::string_view name = "MarketPlugin";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("summary", &T::summary),
      field("author", &T::author),
      field("license", &T::license),
      field("versions", &T::versions),
      field("installedVersion", &T::installed_version),
      field("enabled", &T::enabled),
  };
};

template <>
struct ledger_core::json::Record<ledger_commands::dto::MarketCatalogResponse> {
  using T = ledger_commands::dto::MarketCatalogResponse;
  static constexpr std::string_view name = "MarketCatalogResponse";
  // Tuple order sets the key order of the written text: formatVersion, sources, plugins. The
  // element types' own Record specializations must stand before any code that instantiates this
  // one's coding.
  static constexpr auto fields = std::tuple{
      field("formatVersion", &T::format_version),
      field("sources", &T::sources),
      field("plugins", &T::plugins),
  };
};
