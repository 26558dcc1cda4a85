#include "ledger_core/heap.h"

#if defined(TARNWICK_HEAP_MIMALLOC)
#include <mimalloc.h>
#endif

namespace ledger_core {

void tune_heap() {
#if defined(TARNWICK_HEAP_MIMALLOC)
  // The free pages of a thread that ends would stay resident until another thread takes over
  // its memory, which may be never: a load's reading threads end once their files are read, and
  // the host's connection threads come and go.
  mi_option_enable(mi_option_abandoned_page_decommit);
#endif
}

}  // namespace ledger_core
