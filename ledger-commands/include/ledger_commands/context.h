#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ledger_commands/descriptor.h"

namespace ledger_commands::context {

// Who issues a command: "ui", "plugin", "cli", "mcp", "service".
enum class Principal : std::uint8_t { Ui, Plugin, Cli, Mcp, Service };

// The principal's lower-case text.
std::string_view to_string(Principal principal);

// The caller of one command: its granted scopes (in grant order, possibly empty) and who it is.
// An in-memory value only; it has no JSON form.
struct CommandContext {
  std::vector<descriptor::Scope> scopes;
  Principal principal = Principal::Ui;

  // The desktop window: all five scopes, principal ui.
  static CommandContext ui();
  // "ledger:read" only, for the given principal.
  static CommandContext read_only(Principal principal);

  // True for the ui principal whatever its list holds; otherwise whether `scope` is in the list.
  bool allows(descriptor::Scope scope) const;

  bool operator==(const CommandContext&) const = default;
};

}  // namespace ledger_commands::context
