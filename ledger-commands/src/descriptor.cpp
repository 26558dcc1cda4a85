/*
 * Turns descriptor enums into text and searches or filters descriptor lists for a caller.
 */
#include "ledger_commands/descriptor.h"

#include <algorithm>

#include "ledger_commands/context.h"

namespace ledger_commands::descriptor {

std::string_view to_string(Scope scope) {
  return ledger_core::json::Codec<Scope>::text(scope);
}

std::string_view to_string(Interactive interactive) {
  return ledger_core::json::Codec<Interactive>::text(interactive);
}

std::string_view to_string(Platform platform) {
  return ledger_core::json::Codec<Platform>::text(platform);
}

std::string_view display_name(Platform platform) {
  switch (platform) {
    case Platform::Desktop: return "Desktop";
    case Platform::Mobile: return "Mobile";
    case Platform::Server: return "Server";
  }
  return "";
}

// Linear search for the first exact match, or nullptr. The pointer refers into the given vector,
// so it must not outlive that vector or a change to it.
const CommandDescriptor* find(const std::vector<CommandDescriptor>& descriptors, std::string_view id) {
  for (const auto& d : descriptors) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// PluginManage does not count as a write scope here, so plugin commands give false.
bool has_write_scope(const CommandDescriptor& d) {
  for (Scope s : d.scopes)
    if (s == Scope::LedgerWrite || s == Scope::LedgerCalibrate || s == Scope::FileWrite) return true;
  return false;
}

std::vector<CommandDescriptor> filter_for(const std::vector<CommandDescriptor>& descriptors,
                                          const context::CommandContext& caller) {
  std::vector<CommandDescriptor> kept;
  for (const auto& d : descriptors) {
    // Same rule as CommandContext::allows(), applied to a whole descriptor: Ui sees everything,
    // others must hold every scope listed. No scopes means visible to all.
    bool visible = caller.principal == context::Principal::Ui ||
                   std::all_of(d.scopes.begin(), d.scopes.end(), [&](Scope s) {
                     return std::find(caller.scopes.begin(), caller.scopes.end(), s) != caller.scopes.end();
                   });
    if (visible) kept.push_back(d);
  }
  return kept;
}

}  // namespace ledger_commands::descriptor
