#include "ledger_core/engine/parser.h"

namespace ledger_core::engine::parser {

Result<Engine, EngineError> load_engine(const store::Store& store) {
  return Engine::load_store(store);
}

}  // namespace ledger_core::engine::parser
