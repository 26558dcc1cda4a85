/*
 * Gives one amount for each split, in the splits' order: a lone split without an amount takes the
 * whole difference, while among several splits a missing amount fails the call.
 */
#include "ledger_core/write/calibration.h"

namespace ledger_core::write {

Result<std::vector<Decimal>, EngineError> split_amounts(const std::vector<Split>& splits,
                                                        const Decimal& difference) {
  if (splits.size() == 1 && !splits.front().amount) return std::vector<Decimal>{difference};
  std::vector<Decimal> out;
  out.reserve(splits.size());
  for (const Split& split : splits) {
    if (!split.amount) {
      return make_unexpected(EngineError::SplitMismatch{"missing amount", difference.to_string()});
    }
    out.push_back(*split.amount);
  }
  return out;
}

}  // namespace ledger_core::write
