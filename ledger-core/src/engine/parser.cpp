/*
 * Builds an Engine with or without a plug-in parser. With none, the store is loaded directly; with
 * one, its model has to pass check_parsed. If the parser or that check fails, the built-in export
 * goes down the same checked path, and the engine carries a diagnostic with the plug-in's failure.
 * When the fallback cannot serve either, the caller gets ReadUnavailable.
 */
#include "ledger_core/engine/parser.h"

#include <exception>
#include <string>
#include <utility>

#include "ledger_core/engine/parsed_export.h"
#include "ledger_core/engine/parsed_road.h"

namespace ledger_core::engine {

Result<Engine, EngineError> Engine::from_parsed_store(const store::Store& store,
                                                      const std::vector<parsed::ParsedFile>& files,
                                                      const parsed::ParsedLedger& ledger) {
  // The road is local, so each of its parts can be moved into the engine, the text pool together
  // with the directives that use it.
  auto road = check_parsed(store, files, ledger);
  if (!road) return make_unexpected(std::move(road.error()));
  return from_directives(std::move(road->root), std::move(road->files), std::move(road->texts),
                         std::move(road->directives), std::move(road->diagnostics));
}

namespace parser {
namespace {

// A parser is foreign code: whatever it throws is its failure, not the caller's.
Result<ParsedInput, EngineError> call_parser(Parser& parser, const store::Store& store) {
  try {
    return parser.parse(store, store.root());
  } catch (const std::exception& e) {
    return make_unexpected(EngineError(EngineError::ParserFailed{e.what()}));
  } catch (...) {
    return make_unexpected(EngineError(EngineError::ParserFailed{"unknown failure"}));
  }
}

EngineError read_unavailable(std::string message) {
  return EngineError::ReadUnavailable{std::move(message)};
}

}  // namespace

Result<ParsedInput, EngineError> DefaultParser::parse(const store::Store& store,
                                                      const std::filesystem::path&) {
  return syntax::export_parsed(store);
}

Result<std::vector<parsed::ParsedFile>, EngineError> snapshot(const store::Store& store) {
  return syntax::snapshot(store);
}

Result<Engine, EngineError> load_engine(const store::Store& store,
                                        const std::shared_ptr<Parser>& parser,
                                        syntax::ParseCache* cache) {
  // The cache serves this path only; the parser paths below do not use it.
  if (!parser) return Engine::load_store(store, cache);

  // Declared outside the block so that the message outlives the parser's result, which is released
  // before the ledger is read again.
  std::string plugin_failure;
  {
    auto input = call_parser(*parser, store);
    if (input) {
      // A parser that returns normally still counts as failed when its model does not pass the
      // checks.
      auto engine = Engine::from_parsed_store(store, input->files, input->ledger);
      if (engine) return engine;
      plugin_failure = engine.error().message();
    } else {
      plugin_failure = input.error().message();
    }
  }

  auto fallback = syntax::export_parsed(store);
  if (!fallback) {
    return make_unexpected(read_unavailable("插件解析器失败：" + plugin_failure +
                                            "；默认解析器也无法读取：" +
                                            fallback.error().message()));
  }
  // One parse error rules the fallback out, since its model may then lack part of the ledger.
  // Other codes, such as an unsupported directive, go through as ordinary diagnostics.
  for (const auto& d : fallback->ledger.diagnostics) {
    if (d.code == model::ErrorCode::ParseError) {
      return make_unexpected(
          read_unavailable("插件解析器失败：" + plugin_failure + "；默认解析器存在 parse_error"));
    }
  }
  // Has neither file nor line, so parsed_diagnostic accepts it without a lookup.
  fallback->ledger.diagnostics.push_back(parsed::ParsedDiagnostic{
      model::ErrorCode::ParserFailed, "插件解析器失败，已回退默认解析器：" + plugin_failure,
      std::nullopt, std::nullopt});
  auto engine = Engine::from_parsed_store(store, fallback->files, fallback->ledger);
  if (engine) return engine;
  // An error already of this kind passes unchanged; others are wrapped so that both failures
  // appear in one message.
  if (engine.error().kind() == EngineError::Kind::ReadUnavailable)
    return make_unexpected(std::move(engine.error()));
  return make_unexpected(read_unavailable("插件解析器失败：" + plugin_failure +
                                          "；默认解析器也无法读取：" + engine.error().message()));
}

}  // namespace parser
}  // namespace ledger_core::engine
