#include "ledger_core/heap.h"

#if defined(TARNWICK_HEAP_MIMALLOC)
#include <mimalloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ledger_core/pages.h"
#endif

namespace ledger_core {

#if defined(TARNWICK_HEAP_MIMALLOC)
namespace {

// The address space the allocator takes its segments from: reserved, not committed, and touched
// only as the allocator hands it out. It covers a large load (one of a million transactions
// needs about half a gigabyte) but stays a small part of the machine's memory and of any limit on
// the address space; past it the allocator asks the system as usual.
constexpr std::size_t kArenaMax = std::size_t{1} << 30;
constexpr std::size_t kArenaMin = std::size_t{64} << 20;
constexpr std::size_t kSegmentAlign = std::size_t{32} << 20;
void* g_arena = nullptr;
std::size_t g_arena_bytes = 0;

std::size_t arena_bytes() {
  std::size_t bytes = kArenaMax;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0)
    bytes = std::min(bytes, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 8);
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
    bytes = std::min(bytes, static_cast<std::size_t>(space.rlim_cur / 4));
  return bytes & ~(kSegmentAlign - 1);
}

void reserve_arena() {
  const std::size_t bytes = arena_bytes();
  if (bytes < kArenaMin) return;
  void* p = ::mmap(nullptr, bytes + kSegmentAlign, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  void* aligned = reinterpret_cast<void*>((start + kSegmentAlign - 1) & ~(kSegmentAlign - 1));
  // Not committed and not large: the allocator commits what it uses and gives back what it
  // frees, as with the system's own memory.
  if (!mi_manage_os_memory(aligned, bytes, false, false, true, -1)) {
    ::munmap(p, bytes + kSegmentAlign);
    return;
  }
  g_arena = aligned;
  g_arena_bytes = bytes;
}

// From now on the memory the allocator hands out is backed by huge pages where it is first
// touched: a large load touches hundreds of megabytes, a fault for every 4 KiB of it costs more
// than the few megabytes that whole 2 MiB pages add. Memory given back is still given back.
void prefer_huge_heap() {
  if (g_arena) (void)::madvise(g_arena, g_arena_bytes, MADV_HUGEPAGE);
}

}  // namespace
#endif

void tune_heap() {
#if defined(TARNWICK_HEAP_MIMALLOC)
  // The free pages of a thread that ends would stay resident until another thread takes over
  // its memory, which may be never: a load's reading threads end once their files are read, and
  // the host's connection threads come and go.
  mi_option_enable(mi_option_abandoned_page_decommit);
  reserve_arena();
  on_large_load(&prefer_huge_heap);
#endif
}

}  // namespace ledger_core
