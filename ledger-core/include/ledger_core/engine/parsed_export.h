#pragma once

// The built-in reading handed out in the parsed-model form: the snapshot a parser is given and
// the model the built-in reader would return as a parser.

#include <vector>

#include "ledger_core/engine/error.h"
#include "ledger_core/engine/parsed.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"

namespace ledger_core::engine::syntax {

// Every journal file the built-in loader reaches, in reach order, with its root-relative path and
// its exact text (read a second time, not parsed). Fails with the load's errors, and with the read
// error of any reached file that cannot be read as UTF-8 text.
Result<std::vector<parsed::ParsedFile>, error::EngineError> snapshot(const store::Store& store);

// The snapshot and the built-in reading as a version-1 model. A cost or price on a posting becomes
// an unsupported_directive finding after the loader's own findings; directives outside the
// supported kinds leave no trace.
Result<parser::ParsedInput, error::EngineError> export_parsed(const store::Store& store);

}  // namespace ledger_core::engine::syntax
