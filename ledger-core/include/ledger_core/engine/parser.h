#pragma once

// Choosing how a ledger is read: the built-in reader, or a parser that returns a parsed model
// (the snapshot files with the model made from them).

#include <filesystem>
#include <memory>

#include "ledger_core/engine/engine.h"
#include "ledger_core/engine/error.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"

namespace ledger_core::engine::parser {

// The snapshot files with the parsed model made from them; defined with the parsed-model records.
struct ParsedInput;

// A reader of the ledger other than the built-in one. Implementations must be usable from the
// thread that runs the command bus; they are held by shared pointer.
class Parser {
 public:
  virtual ~Parser() = default;
  virtual Result<ParsedInput, EngineError> parse(const store::Store& store,
                                                 const std::filesystem::path& root) = 0;
};

// The engine of the ledger read by the built-in reader: exactly Engine::load_store.
Result<Engine, EngineError> load_engine(const store::Store& store);

}  // namespace ledger_core::engine::parser
