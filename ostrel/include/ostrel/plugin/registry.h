#pragma once

// The host's record of what front-end plugins announce: their commands and their ledger parsers,
// each entry kept with the number of the connection that registered it. The registry only
// validates and stores; the host server keeps it behind its own mutex and answers the methods.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_commands/context.h"
#include "ledger_commands/descriptor.h"
#include "ledger_core/result.h"
#include "ostrel/params.h"

namespace ostrel::plugin {

// One registered command.
struct PluginCommand {
  std::string plugin_id;
  ledger_commands::descriptor::CommandDescriptor
      descriptor;  // empty platforms stored as desktop, mobile
  std::uint64_t owner = 0;
};

// One registered parser provider.
struct PluginParser {
  std::string plugin_id;
  std::string id;
  std::string version;  // as sent, not trimmed
  std::uint64_t owner = 0;

  bool operator==(const PluginParser&) const = default;
};

// The accepted command ids and the rejection texts, both in request order.
struct RegisterOutcome {
  std::vector<std::string> registered;
  std::vector<std::string> errors;

  // {"errors": [...], "registered": [...]}.
  nlohmann::json to_value() const;
};

// Nothing, or "非法插件 id：{}" for an id that breaks the plugin id rule.
ledger_core::Result<void, std::string> validate_plugin_id(std::string_view plugin_id);

class PluginRegistry {
 public:
  // Replaces the commands that `plugin_id` registered through `owner` with the accepted ones of
  // `commands`; each refused command gets its text in errors. A bad plugin id changes nothing.
  RegisterOutcome register_commands(
      std::uint64_t owner, std::string_view plugin_id,
      std::vector<ledger_commands::descriptor::CommandDescriptor> commands);
  // Removes the commands of `plugin_id` registered through `owner`.
  void unregister(std::uint64_t owner, std::string_view plugin_id);
  // Stores the provider as the plugin's one parser on this connection, or the rejection text with
  // the registry unchanged.
  ledger_core::Result<PluginParser, std::string> register_parser(
      std::uint64_t owner, std::string_view plugin_id,
      const protocol::ParserProviderDescriptor& provider);
  // Removes the parsers of `plugin_id` registered through `owner`.
  void unregister_parsers(std::uint64_t owner, std::string_view plugin_id);

  const PluginCommand* find(std::string_view command_id) const;
  const PluginParser* parser(std::string_view parser_id) const;
  // All parsers in id order.
  std::vector<PluginParser> parsers() const;
  // Copies of the descriptors whose scopes the caller all holds, in id order.
  std::vector<ledger_commands::descriptor::CommandDescriptor> visible_to(
      const ledger_commands::context::CommandContext& caller) const;
  // Empties both maps (a "ui" client subscribed).
  void clear();

 private:
  std::map<std::string, PluginCommand, std::less<>> commands_;
  std::map<std::string, PluginParser, std::less<>> parsers_;
};

}  // namespace ostrel::plugin
