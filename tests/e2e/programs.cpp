/*
 * Defines the three program paths; the header's extern declarations give these constants external
 * linkage.
 */
#include "programs.h"

namespace tarnwick_e2e {
const char* const kOstrelBin = TARNWICK_E2E_OSTREL_BIN;
const char* const kTarnwickBin = TARNWICK_E2E_TARNWICK_BIN;
const char* const kBusRunBin = TARNWICK_E2E_BUS_RUN_BIN;
}  // namespace tarnwick_e2e
