#include "ledger_core/heap.h"

#include <unistd.h>

#include <cstdlib>

namespace ledger_core {

void tune_heap(char** argv) {
#if defined(TARNWICK_HEAP_MIMALLOC)
  // Where the system keeps no pages of that size aside, mimalloc asks for transparent huge pages.
  constexpr const char* kName = "MIMALLOC_LARGE_OS_PAGES";
  if (std::getenv(kName) != nullptr) return;
  // By default a new thread's first memory is committed bit by bit in small pages; the threads
  // that read journal files then fault on every page they fill. Committed at once, it comes in
  // huge pages too.
  constexpr const char* kDelay = "MIMALLOC_EAGER_COMMIT_DELAY";
  if (std::getenv(kDelay) == nullptr && ::setenv(kDelay, "0", 1) != 0) return;
  if (::setenv(kName, "1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Still here: the restart failed. The setting stays in the environment, so no later program
  // of ours tries again.
#else
  (void)argv;
#endif
}

}  // namespace ledger_core
