#include "ledger_core/pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace ledger_core {

namespace {

// Gives `advice` for the whole units of `unit` bytes (a power of two) inside [data, data + size).
void advise_inside(void* data, std::size_t size, std::uintptr_t unit, int advice) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + unit - 1) & ~(unit - 1);
  const std::uintptr_t last = (begin + size) & ~(unit - 1);
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void prefer_huge_pages(void* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  advise_inside(data, size, std::uintptr_t{2} << 20, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void release_pages(void* data, std::size_t size) {
#if defined(MADV_DONTNEED)
  advise_inside(data, size, static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), MADV_DONTNEED);
#else
  (void)data;
  (void)size;
#endif
}

void populate_pages(void* data, std::size_t size) {
#if defined(MADV_POPULATE_WRITE)
  if (size == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const std::uintptr_t end =
      (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) & ~(page - 1);
  // A few megabytes a call: the call holds the process's lock on its memory map throughout, and
  // while it does, every thread that maps memory waits, and with it every page fault behind it.
  constexpr std::uintptr_t kChunk = std::uintptr_t{2} << 20;
  for (std::uintptr_t at = begin; at < end; at += kChunk)
    (void)::madvise(reinterpret_cast<void*>(at), std::min(kChunk, end - at), MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

PopulateBeside::PopulateBeside(void* data, std::size_t size)
    : data_(static_cast<char*>(data)), size_(size) {
  if (size == 0) return;
  // A helper for every few steps; with none to be had, the memory is faulted in as it is filled.
  const std::size_t helpers = std::min(kMostHelpers, (size + 2 * kStep - 1) / (2 * kStep));
  for (std::size_t i = 0; i < helpers; ++i)
    if (!helpers_.start([](void* self) { static_cast<PopulateBeside*>(self)->run(); }, this))
      break;
}

PopulateBeside::~PopulateBeside() {
  stop_ = true;
  wait();
}

void PopulateBeside::run() {
  while (!stop_.load(std::memory_order_relaxed)) {
    const std::size_t at = next_.fetch_add(kStep, std::memory_order_relaxed);
    if (at >= size_) return;
    populate_pages(data_ + at, std::min(kStep, size_ - at));
  }
}

void PopulateBeside::wait() { helpers_.wait(); }

void* map_huge_block(std::size_t size, std::size_t hinted) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  void* p =
      ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  if (first > begin) ::munmap(p, first - begin);
  const std::uintptr_t end = begin + size + kHuge;
  if (end > first + size) ::munmap(reinterpret_cast<void*>(first + size), end - (first + size));
  void* block = reinterpret_cast<void*>(first);
  std::size_t whole = std::min(size, hinted);
  if (whole % kHuge >= kHuge / 2) whole = std::min<std::size_t>(size, (whole / kHuge + 1) * kHuge);
  prefer_huge_pages(block, whole);
  return block;
}

void unmap_block(void* block, std::size_t size) { ::munmap(block, size); }

std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

std::size_t trim_block(void* block, std::size_t size, std::size_t used) {
  const std::size_t keep = whole_pages(used);
  if (keep >= size) return size;
  ::munmap(static_cast<char*>(block) + keep, size - keep);
  return keep;
}

}  // namespace ledger_core
