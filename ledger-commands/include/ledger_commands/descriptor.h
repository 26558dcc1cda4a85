#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger_core/json/record.h"

namespace ledger_commands::context {
struct CommandContext;
}

namespace ledger_commands::descriptor {

// A permission a caller may hold; JSON texts "ledger:read", "ledger:write", "ledger:calibrate",
// "file:write", "plugin:manage".
enum class Scope : std::uint8_t { LedgerRead, LedgerWrite, LedgerCalibrate, FileWrite, PluginManage };

// Whether a caller must confirm a command or give input: "none", "confirm", "input".
enum class Interactive : std::uint8_t { None, Confirm, Input };

// Where a command is offered: "desktop", "mobile", "server".
enum class Platform : std::uint8_t { Desktop, Mobile, Server };

std::string_view to_string(Scope scope);
std::string_view to_string(Interactive interactive);
std::string_view to_string(Platform platform);
// "Desktop", "Mobile", "Server": the name shown in messages.
std::string_view display_name(Platform platform);

// The catalogue entry of one command. Written as text its keys come in declaration order; as a
// JSON value they are sorted. Every key is required when read; schemas are held as given.
struct CommandDescriptor {
  std::string id;
  std::string title;
  std::string description;
  nlohmann::json input_schema;
  nlohmann::json output_schema;
  std::vector<Scope> scopes;
  bool headless = false;
  Interactive interactive = Interactive::None;
  bool idempotent = false;
  bool long_running = false;
  std::vector<Platform> platforms;
  std::uint32_t version = 0;

  // A deep copy.
  CommandDescriptor clone() const { return *this; }

  bool operator==(const CommandDescriptor&) const = default;
};

// The first descriptor whose id equals `id` byte for byte, or null.
const CommandDescriptor* find(const std::vector<CommandDescriptor>& descriptors, std::string_view id);

// Whether the command changes the ledger's files: it needs "ledger:write", "ledger:calibrate" or
// "file:write". Such commands are confirmed and audited for outside callers.
bool has_write_scope(const CommandDescriptor& d);

// The descriptors the caller may see, in order: all for the "ui" principal; otherwise those whose
// scopes are all granted to the caller (a descriptor without scopes is always kept).
std::vector<CommandDescriptor> filter_for(const std::vector<CommandDescriptor>& descriptors,
                                          const context::CommandContext& caller);

}  // namespace ledger_commands::descriptor

template <>
struct ledger_core::json::Enum<ledger_commands::descriptor::Scope> {
  static constexpr std::string_view name = "Scope";
  static constexpr std::array<std::string_view, 5> names{"ledger:read", "ledger:write", "ledger:calibrate",
                                                         "file:write", "plugin:manage"};
};

template <>
struct ledger_core::json::Enum<ledger_commands::descriptor::Interactive> {
  static constexpr std::string_view name = "Interactive";
  static constexpr std::array<std::string_view, 3> names{"none", "confirm", "input"};
};

template <>
struct ledger_core::json::Enum<ledger_commands::descriptor::Platform> {
  static constexpr std::string_view name = "Platform";
  static constexpr std::array<std::string_view, 3> names{"desktop", "mobile", "server"};
};

template <>
struct ledger_core::json::Record<ledger_commands::descriptor::CommandDescriptor> {
  using T = ledger_commands::descriptor::CommandDescriptor;
  static constexpr std::string_view name = "CommandDescriptor";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("title", &T::title),
      field("description", &T::description),
      field("inputSchema", &T::input_schema),
      field("outputSchema", &T::output_schema),
      field("scopes", &T::scopes),
      field("headless", &T::headless),
      field("interactive", &T::interactive),
      field("idempotent", &T::idempotent),
      field("longRunning", &T::long_running),
      field("platforms", &T::platforms),
      field("version", &T::version),
  };
};
