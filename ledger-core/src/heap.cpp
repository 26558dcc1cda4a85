#include "ledger_core/heap.h"

#include <unistd.h>

#include <cstdlib>

namespace ledger_core {

void tune_heap(char** argv) {
#if defined(TARNWICK_HEAP_MIMALLOC)
  // Where the system keeps no pages of that size aside, mimalloc asks for transparent huge pages.
  constexpr const char* kName = "MIMALLOC_LARGE_OS_PAGES";
  if (std::getenv(kName) != nullptr) return;
  if (::setenv(kName, "1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Still here: the restart failed. The setting stays in the environment, so no later program
  // of ours tries again.
#else
  (void)argv;
#endif
}

}  // namespace ledger_core
