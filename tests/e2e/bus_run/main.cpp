// bus-run: a test driver that runs commands on one in-process command bus.
//
// Each line of standard input is one JSON object
//   {"command": "...", "input": <any>, "principal": "ui"|"plugin"|"cli"|"mcp"|"service", "scopes":
//   [...]}
// ("input" defaults to null, "principal" to "ui", "scopes" to none). "cli", "mcp" and "service"
// callers hold "ledger:read" plus the listed scopes; "plugin" callers hold all five scopes. Each
// response is written in its compact text form as one line. Blank lines are skipped. A line that
// is not such an object is answered with an "invalid_argument" failure. At end of input it exits
// with 0 when every command answered ok, 1 when a command answered a failure, and 2 when a line
// was not such an object (whatever the other answers were), so that a script can rely on it.

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ledger_commands/bus.h"
#include "ledger_commands/context.h"
#include "ledger_commands/descriptor.h"
#include "ledger_commands/error.h"
#include "ledger_commands/response.h"
#include "ledger_core/heap.h"
#include "ledger_core/json/reader.h"
#include "ledger_core/json/record.h"
#include "ledger_core/result.h"
#include "ledger_core/store/local_store.h"

namespace {

using ledger_commands::bus::CommandResponse;
using ledger_commands::context::CommandContext;
using ledger_commands::context::Principal;
using ledger_commands::descriptor::Scope;
using ledger_commands::error::CommandError;

struct Call {
  std::string command;
  nlohmann::json input;
  CommandContext caller;
};

ledger_core::Result<Call, std::string> read_call(std::string_view line) {
  auto parsed = ledger_core::json::parse(line);
  if (!parsed) return ledger_core::make_unexpected(parsed.error().text());
  nlohmann::json& value = *parsed;
  if (!value.is_object())
    return ledger_core::make_unexpected(std::string("a line must be a JSON object"));
  auto command = value.find("command");
  if (command == value.end() || !command->is_string()) {
    return ledger_core::make_unexpected(std::string("\"command\" must be a string"));
  }
  Call call;
  call.command = command->get<std::string>();
  if (auto input = value.find("input"); input != value.end()) call.input = std::move(*input);

  std::string principal = "ui";
  if (auto p = value.find("principal"); p != value.end()) {
    if (!p->is_string())
      return ledger_core::make_unexpected(std::string("\"principal\" must be a string"));
    principal = p->get<std::string>();
  }
  std::vector<Scope> listed;
  if (auto s = value.find("scopes"); s != value.end()) {
    auto scopes = ledger_core::json::decode<std::vector<Scope>>(*s);
    if (!scopes) return ledger_core::make_unexpected("\"scopes\": " + scopes.error().text());
    listed = std::move(*scopes);
  }

  if (principal == "ui") {
    call.caller = CommandContext::ui();
  } else if (principal == "plugin") {
    call.caller = CommandContext::ui();
    call.caller.principal = Principal::Plugin;
  } else if (principal == "cli" || principal == "mcp" || principal == "service") {
    Principal who = principal == "cli"   ? Principal::Cli
                    : principal == "mcp" ? Principal::Mcp
                                         : Principal::Service;
    call.caller = CommandContext::read_only(who);
    call.caller.scopes.insert(call.caller.scopes.end(), listed.begin(), listed.end());
  } else {
    return ledger_core::make_unexpected("unknown principal: " + principal);
  }
  return call;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

// Held here so the bus stays reachable to the end (leak checkers then do not report it).
ledger_commands::bus::CommandBus* volatile g_bus = nullptr;

int main() {
  ledger_core::tune_heap();
  std::ios::sync_with_stdio(false);
  // The bus and the ledger it holds live until the process ends: the system takes the memory
  // back at once, freeing it piece by piece would only cost time.
  g_bus = new ledger_commands::bus::CommandBus();
  auto& bus = *static_cast<ledger_commands::bus::CommandBus*>(g_bus);
  std::string line;
  bool failed = false;
  bool unreadable = false;
  while (std::getline(std::cin, line)) {
    if (blank(line)) continue;
    auto call = read_call(line);
    if (!call) unreadable = true;
    std::string answer = call
                             ? bus.execute_text(call->command, std::move(call->input), call->caller)
                             : ledger_core::json::to_text(CommandResponse::failure(
                                   CommandError::invalid_argument("bus-run: " + call.error())));
    // Every answer, success or failure, starts with its "ok" member.
    if (!std::string_view(answer).starts_with(R"({"ok":true)")) failed = true;
    // The line end goes out on its own: appending it to a large answer could copy the answer.
    std::cout.write(answer.data(), static_cast<std::streamsize>(answer.size()));
    std::cout.put('\n');
    std::cout.flush();
  }
  return unreadable ? 2 : failed ? 1 : 0;
}
