#pragma once

// The inputs of a calibration and the amounts its splits book.

#include <vector>

#include "ledger_core/decimal.h"
#include "ledger_core/result.h"
#include "ledger_core/write/writer.h"

namespace ledger_core::write {

using Split = Writer::Split;
using CalibrationInput = Writer::CalibrationInput;

// The amount each split books on the calibrated account: a single split without an amount takes
// the whole difference; otherwise every split must carry its own amount
// (EngineError::SplitMismatch "missing amount" and the difference).
Result<std::vector<Decimal>, EngineError> split_amounts(const std::vector<Split>& splits,
                                                        const Decimal& difference);

}  // namespace ledger_core::write
