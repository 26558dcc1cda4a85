// The parser provider: front-end parser plugins registered by the user interface, the user's
// choice kept in "parser.json", and the bridge installed in the bus while one is active.

#include <exception>
#include <functional>

#include "ledger_core/engine/engine.h"
#include "ostrel/server/state.h"

namespace ostrel::server {

using ledger_core::make_unexpected;
using ledger_core::Result;

namespace {

// An unset value becomes JSON null, so the status shows "nothing chosen" apart from any text.
nlohmann::json json_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

// A provider is written as the file's whole content; no provider means the file is removed, so "no
// choice" is stored as an absent file.
Result<void, CommandError> write_parser_config(const ledger_core::assets::LedgerAssets& assets,
                                               const std::optional<std::string>& provider) {
  if (provider) {
    if (auto written = assets.write_json("parser.json", nlohmann::json{{"provider", *provider}});
        !written) {
      return make_unexpected(
          CommandError::internal("无法写入解析器配置：" + written.error().to_string()));
    }
    return {};
  }
  // An absent file already says "no provider", so disabling twice in a row succeeds.
  if (!assets.is_file("parser.json")) return {};
  if (auto removed = assets.remove_file("parser.json"); !removed) {
    return make_unexpected(
        CommandError::internal("无法移除解析器配置：" + removed.error().message));
  }
  return {};
}

}  // namespace

// Takes the three locks one after another, never nested, and copies what it needs under each. The
// parts may therefore come from slightly different moments when a change runs alongside.
nlohmann::json HostState::parser_status() {
  std::optional<std::string> configured;
  {
    std::lock_guard lock(configured_parser_mu);
    configured = configured_parser;
  }
  std::optional<ActiveParser> active;
  {
    std::lock_guard lock(active_parser_mu);
    active = active_parser;
  }
  nlohmann::json parsers = nlohmann::json::array();
  {
    std::lock_guard lock(registry_mu);
    for (const auto& p : registry.parsers()) {
      parsers.push_back({{"id", p.id}, {"pluginId", p.plugin_id}, {"version", p.version}});
    }
  }
  // "configured" and "active" can differ: with "a" chosen but its plugin not registered, the
  // status is configured "a" and active null.
  return {{"active", active ? nlohmann::json(active->id) : nlohmann::json()},
          {"activeVersion", active ? nlohmann::json(active->version) : nlohmann::json()},
          {"configured", json_or_null(configured)},
          {"parsers", std::move(parsers)}};
}

// Only builds the bridge, without installing it, so parser_enable can also use one for a trial
// parse. Fails with "command_unavailable" when no interface is attached.
Result<std::shared_ptr<parser::ParserBridge>, CommandError> HostState::build_parser_bridge(
    const plugin::PluginParser& provider) {
  EventSender sender;
  {
    std::lock_guard lock(invoker_mu);
    if (!invoker) {
      return make_unexpected(
          CommandError::make("command_unavailable", "启用解析器需要运行中的 UI"));
    }
    // The sender is copied out so that `invoker_mu` is not held while the bridge is built or used.
    sender = invoker->sender;
  }
  // Parse requests go to the interface attached now, never through the broadcast.
  parser::EventSender events = [sender](EventMessage event) {
    return sender.send(std::move(event));
  };
  return std::make_shared<parser::ParserBridge>(provider.id, std::move(events), parser_requests,
                                                next_request_id);
}

// Switches the bus to `provider`, or to no bridge when it is empty, and reloads a loaded ledger
// through it. Callers must not hold `active_parser_mu`, which is locked here.
Result<void, CommandError> HostState::apply_parser(
    const std::optional<plugin::PluginParser>& provider) {
  std::shared_ptr<parser::ParserBridge> bridge;
  if (provider) {
    auto built = build_parser_bridge(*provider);
    // Building comes first: without an interface this returns before the bus or `active_parser`
    // has changed.
    if (!built) return make_unexpected(std::move(built.error()));
    bridge = std::move(*built);
  }
  set_bus_parser(bridge);
  {
    std::lock_guard lock(active_parser_mu);
    if (provider) {
      active_parser = ActiveParser{provider->id, provider->plugin_id, provider->version};
    } else {
      active_parser.reset();
    }
  }
  // The reload holds the bus for its whole run; a parse through the bridge waits for the
  // interface meanwhile, and "parser.result" arrives on another connection.
  {
    std::optional<Result<void, CommandError>> reloaded;
    try {
      reloaded = with_bus([](ledger_commands::bus::CommandBus& b) {
        // Check and reload share one with_bus call, so the ledger's state cannot change between
        // them. An empty optional means no ledger was loaded, which counts as success and
        // broadcasts nothing.
        return b.ledger_loaded() ? std::optional(b.reload()) : std::nullopt;
      });
    } catch (...) {
      return make_unexpected(thrown_as_internal("解析器重载线程失败"));
    }
    if (!reloaded) return {};
    if (!*reloaded) return make_unexpected(std::move(reloaded->error()));
  }
  broadcast("ledger.changed", {{"command", "core.parser"}});
  return {};
}

// Leaves `configured_parser` and "parser.json" alone, so the same provider becomes active again
// when parser_register next sees its id.
void HostState::deactivate_parser() {
  bool was_active = false;
  {
    std::lock_guard lock(active_parser_mu);
    // Read and reset under one lock: of two concurrent calls only one finds a parser active and
    // clears the bus.
    was_active = active_parser.has_value();
    active_parser.reset();
  }
  // The bus applies the change itself at its next read; nothing is reloaded here, and nothing
  // waits for a command the bus is running now.
  if (was_active) set_bus_parser(nullptr);
}

void HostState::on_parser_thread(const Reply& reply, std::function<CommandResponse()> work) {
  // The task is copied into submit and also kept for the fallback below; both copies share this
  // one `work`.
  auto shared = std::make_shared<std::function<CommandResponse()>>(std::move(work));
  auto task = [shared, reply] {
    try {
      reply((*shared)());
    } catch (...) {
      reply.thrown("解析器任务失败");
    }
  };
  // Without a thread of its own the work runs here rather than never.
  if (!parser_worker_.submit(task)) task();
}

void HostState::fail_parser_requests(const std::string& text) {
  parser::fail_parser_requests(*parser_requests, text);
}

nlohmann::json HostState::parser_register(std::uint64_t owner, std::string_view plugin_id,
                                          const protocol::ParserProviderDescriptor& provider) {
  // Declared outside the lock's scope so the outcome outlives it; the initial error is overwritten
  // below.
  Result<plugin::PluginParser, std::string> registered = make_unexpected(std::string());
  {
    std::lock_guard lock(registry_mu);
    registered = registry.register_parser(owner, plugin_id, provider);
  }
  if (!registered) {
    return {{"active", false},
            {"errors", nlohmann::json::array({registered.error()})},
            {"registered", false}};
  }
  std::optional<std::string> configured;
  {
    std::lock_guard lock(configured_parser_mu);
    configured = configured_parser;
  }
  // An unset choice equals no id, so with nothing configured a provider is registered but not
  // activated. With "a" configured, registering "b" also stops here.
  if (configured != registered->id) {
    return {{"active", false}, {"errors", nlohmann::json::array()}, {"registered", true}};
  }
  // A failed activation does not undo the registration: the answer is registered true, active
  // false, with the error's message.
  if (auto applied = apply_parser(*registered); !applied) {
    return {{"active", false},
            {"errors", nlohmann::json::array({applied.error().message})},
            {"registered", true}};
  }
  return {{"active", true}, {"errors", nlohmann::json::array()}, {"registered", true}};
}

bool HostState::unregister_parser(std::uint64_t owner, std::string_view plugin_id) {
  bool was_active = false;
  {
    std::lock_guard lock(registry_mu);
    {
      // Lock order is `registry_mu`, then `active_parser_mu`; code that needs both must keep it to
      // avoid a deadlock.
      std::lock_guard active_lock(active_parser_mu);
      was_active = active_parser && active_parser->plugin_id == plugin_id;
    }
    registry.unregister_parsers(owner, plugin_id);
  }
  // Runs after both locks are released, because apply_parser takes `active_parser_mu` itself. Its
  // outcome is dropped; the return value says only whether the plugin's parser was active.
  if (was_active) (void)apply_parser(std::nullopt);
  return was_active;
}

// Goes from trial to file to memory to bus, so a provider that fails the trial leaves the stored
// choice and the active parser as they were.
Result<nlohmann::json, CommandError> HostState::parser_enable(const std::string& provider_id) {
  std::optional<plugin::PluginParser> provider;
  {
    std::lock_guard lock(registry_mu);
    // Copied, because the pointer leads into the registry, which may change once the lock is
    // released.
    if (const auto* p = registry.parser(provider_id)) provider = *p;
  }
  if (!provider)
    return make_unexpected(CommandError::invalid_argument("解析器未注册：" + provider_id));
  if (ledger_loaded()) {
    // The provider must read this ledger before it is chosen; nothing is kept of the check.
    auto bridge = build_parser_bridge(*provider);
    if (!bridge) return make_unexpected(std::move(bridge.error()));
    // The trial reads through a store of its own and outside with_bus, so the bus is not held
    // while the interface parses.
    auto store = store_provider->open(root);
    if (!store) {
      return make_unexpected(CommandError::from_engine(ledger_core::engine::error::EngineError(
          ledger_core::engine::error::EngineError::Io{root, store.error()})));
    }
    try {
      auto parsed = (*bridge)->parse(**store, root);
      if (!parsed) return make_unexpected(CommandError::from_engine(parsed.error()));
      // Parsing alone is not enough: the engine must also accept the result. Both are dropped at
      // the end of the block, and apply_parser parses again through a new bridge.
      auto engine =
          ledger_core::engine::Engine::from_parsed_store(**store, parsed->files, parsed->ledger);
      if (!engine) return make_unexpected(CommandError::from_engine(engine.error()));
    } catch (...) {
      return make_unexpected(thrown_as_internal("解析器校验线程失败"));
    }
  }
  // The file comes before `configured_parser`, so a failed write leaves memory still matching the
  // earlier choice.
  if (auto written = write_parser_config(assets, provider_id); !written) {
    return make_unexpected(std::move(written.error()));
  }
  {
    std::lock_guard lock(configured_parser_mu);
    configured_parser = provider_id;
  }
  if (auto applied = apply_parser(*provider); !applied) {
    return make_unexpected(std::move(applied.error()));
  }
  return parser_status();
}

// Forgets the choice as well as the active parser, unlike deactivate_parser, and reloads a loaded
// ledger at once. If the file cannot be removed, it returns with the choice and the parser
// unchanged.
Result<nlohmann::json, CommandError> HostState::parser_disable() {
  if (auto removed = write_parser_config(assets, std::nullopt); !removed) {
    return make_unexpected(std::move(removed.error()));
  }
  {
    std::lock_guard lock(configured_parser_mu);
    configured_parser.reset();
  }
  if (auto applied = apply_parser(std::nullopt); !applied) {
    return make_unexpected(std::move(applied.error()));
  }
  return parser_status();
}

}  // namespace ostrel::server
