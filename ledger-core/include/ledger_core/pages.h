#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace ledger_core {

// Asks the system to back the whole 2 MiB pages inside [data, data + size) with huge pages when
// they are first touched: for one large buffer that the allocator handed out in small pages. A
// hint only; nothing happens where it is not supported.
void prefer_huge_pages(void* data, std::size_t size);

// Gives the whole pages inside [data, data + size) back to the system at once; they read as
// zeros when touched again. For a large buffer about to be freed, whose pages the allocator would
// otherwise keep for a while. A hint only; nothing happens where it is not supported.
void release_pages(void* data, std::size_t size);

// A load that finds its journal large (many megabytes) says so with large_load(); the program's
// allocator set-up may have named, with on_large_load, what to do then: back the heap memory the
// process touches from then on with huge pages. The hook runs once at most; without one nothing
// happens. Small ledgers keep small pages, and with them the least memory.
void on_large_load(void (*hook)());
void large_load();

// Makes room for one more element in a vector that is full, as push_back would (twice the room),
// but a large vector's new buffer is first given the huge-page hint, so that filling it takes a
// few faults instead of one per small page. Small vectors are left to push_back.
template <class T>
void room_for_one_more(std::vector<T>& v) {
  constexpr std::size_t kLarge = std::size_t{4} << 20;
  if (v.size() < v.capacity() || v.capacity() * sizeof(T) < kLarge) return;
  std::vector<T> bigger;
  bigger.reserve(v.capacity() * 2);
  prefer_huge_pages(bigger.data(), bigger.capacity() * sizeof(T));
  bigger.insert(bigger.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  v.swap(bigger);
}

}  // namespace ledger_core
