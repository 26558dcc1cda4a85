#pragma once

// Choosing the road of engine construction: the built-in reader, or a parser's model with the
// built-in reader as the fallback when the parser or its model fails.

#include <filesystem>
#include <memory>
#include <vector>

#include "ledger_core/engine/engine.h"
#include "ledger_core/engine/error.h"
#include "ledger_core/engine/parsed.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"

namespace ledger_core::engine::parser {

// Something that reads a ledger into a parsed model. Implementations are called from the thread
// that runs the command bus, one call at a time.
class Parser {
 public:
  virtual ~Parser() = default;
  // The snapshot of the ledger's journal files and the model made from it.
  virtual Result<ParsedInput, EngineError> parse(const store::Store& store,
                                                 const std::filesystem::path& root) = 0;
};

// The built-in reading offered as a parser: the export of the built-in reader (root ignored).
class DefaultParser final : public Parser {
 public:
  Result<ParsedInput, EngineError> parse(const store::Store& store,
                                         const std::filesystem::path& root) override;
};

// The journal files the built-in loader reaches, as sent to a parser.
Result<std::vector<parsed::ParsedFile>, EngineError> snapshot(const store::Store& store);

// Without a parser: Engine::load_store, with `cache` when given. With one (the cache unused): its
// model through Engine::from_parsed_store; when the parser or the checks fail, the built-in reading
// through the same checks, with a parser_failed finding "插件解析器失败，已回退默认解析器：{error}"
// after the reading's own. When the built-in reading fails as well, or reports a parse_error, the
// load fails with ReadUnavailable.
Result<Engine, EngineError> load_engine(const store::Store& store,
                                        const std::shared_ptr<Parser>& parser = nullptr,
                                        syntax::ParseCache* cache = nullptr);

}  // namespace ledger_core::engine::parser
