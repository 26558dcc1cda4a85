#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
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

// Has the system back the pages holding [data, data + size) with memory now, in one call,
// without changing what they hold: far cheaper than the page faults of touching them one by one,
// for memory about to be filled. A hint only; nothing happens where it is not supported.
void populate_pages(void* data, std::size_t size);

// Resizes `text` to `size` bytes, the new ones populated first (see above) when they fit in the
// room `text` has reserved; what is added reads as zeros.
void grow_populated(std::string& text, std::size_t size);

// Makes room for one more element in a vector, as push_back would (twice the room when it is
// full), for a vector that grows one element at a time to many megabytes. Its memory is populated
// ahead of the elements written, a window at a time, and a large vector's new buffer is first
// given the huge-page hint, so that filling it takes few page faults instead of one per page. The
// buffer a large vector outgrows is given back at once: the allocator would keep it a while, and
// the two would count together at a load's peak. Small vectors are left to push_back.
template <class T>
void room_for_one_more(std::vector<T>& v) {
  constexpr std::size_t kAhead = std::size_t{256} << 10;
  constexpr std::size_t kLarge = std::size_t{4} << 20;
  const std::size_t used = v.size() * sizeof(T);
  if (v.size() < v.capacity()) {
    // Entering a new window: the one after it is made ready.
    if (v.capacity() * sizeof(T) > kAhead && used / kAhead != (used + sizeof(T)) / kAhead) {
      const std::size_t from = (used / kAhead + 1) * kAhead;
      const std::size_t end = v.capacity() * sizeof(T);
      if (from < end)
        populate_pages(reinterpret_cast<char*>(v.data()) + from, std::min(kAhead, end - from));
    }
    return;
  }
  if (used < kAhead) return;
  std::vector<T> bigger;
  bigger.reserve(v.capacity() * 2);
  if (used >= kLarge) prefer_huge_pages(bigger.data(), bigger.capacity() * sizeof(T));
  // What is moved over and the window after it.
  populate_pages(bigger.data(), std::min(used + kAhead, bigger.capacity() * sizeof(T)));
  bigger.insert(bigger.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  v.swap(bigger);
  if (used >= kLarge) {
    bigger.clear();
    release_pages(bigger.data(), bigger.capacity() * sizeof(T));
  }
}

}  // namespace ledger_core
