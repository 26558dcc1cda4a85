#pragma once

// The programs that the end-to-end tests run, found in this build tree. Their paths are compiled
// into one source only (programs.cpp), so every other test source compiles alike in any build
// folder, and the compiler cache serves it to a clone in another folder.

namespace tarnwick_e2e {
extern const char* const kOstrelBin;
extern const char* const kTarnwickBin;
extern const char* const kBusRunBin;
}  // namespace tarnwick_e2e

#define OSTREL_BIN (::tarnwick_e2e::kOstrelBin)
#define TARNWICK_BIN (::tarnwick_e2e::kTarnwickBin)
#define BUS_RUN_BIN (::tarnwick_e2e::kBusRunBin)
