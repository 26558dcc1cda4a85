/*
 * Describes who is calling a command and which scopes that caller holds, and decides whether a
 * given scope is allowed.
 */
#include "ledger_commands/context.h"

#include <algorithm>

namespace ledger_commands::context {

std::string_view to_string(Principal principal) {
  switch (principal) {
    case Principal::Ui: return "ui";
    case Principal::Plugin: return "plugin";
    case Principal::Cli: return "cli";
    case Principal::Mcp: return "mcp";
    case Principal::Service: return "service";
  }
  // Reached only for a value outside the enumerators handled above.
  return "";
}

CommandContext CommandContext::ui() {
  using descriptor::Scope;
  return CommandContext{{Scope::LedgerRead, Scope::LedgerWrite, Scope::LedgerCalibrate, Scope::FileWrite,
                         Scope::PluginManage},
                        Principal::Ui};
}

CommandContext CommandContext::read_only(Principal principal) {
  return CommandContext{{descriptor::Scope::LedgerRead}, principal};
}

bool CommandContext::allows(descriptor::Scope scope) const {
  // The principal is tested before the list, so scopes restrict only callers other than Ui.
  if (principal == Principal::Ui) return true;
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

}  // namespace ledger_commands::context
