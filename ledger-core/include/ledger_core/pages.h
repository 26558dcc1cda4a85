#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ledger_core/helper_threads.h"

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
// for memory in small pages about to be filled. Not for memory in huge pages: filling that takes
// a fault per 2 MiB anyway, and the call holds the process's lock on its memory map while the
// system backs each huge page, which on a virtual machine whose host took back free memory took
// milliseconds a page, while every thread that maps or unmaps memory waited, and with it every
// thread populating behind that one. A hint only; nothing happens where it is not supported.
void populate_pages(void* data, std::size_t size);

// Populates [data, data + size) (see populate_pages) on a few helper threads, from the start, a
// huge page's worth at a time, each helper taking the next, while the caller goes on with work
// that needs little fresh memory (or fills this memory in the same order): the page faults are
// then paid beside that work instead of after it. More than one helper, because a fresh page
// can cost far more than its clearing: where the system backs memory only once it is touched
// (a virtual machine whose host took back free memory), a huge page took milliseconds, and one
// helper populated a large answer's room long after the writing had caught up with it. Memory
// in huge pages too (unlike populate_pages): the helpers, not the caller, wait for it.
// Destroying it stops it at the helpers' next step and waits for them; wait() waits for the
// whole range. Where no helper is to be had, nothing is populated. Populating never changes
// what memory holds, so should the range be freed meanwhile, only the steps after that are
// wasted.
class PopulateBeside {
 public:
  PopulateBeside(void* data, std::size_t size);
  ~PopulateBeside();
  PopulateBeside(const PopulateBeside&) = delete;
  PopulateBeside& operator=(const PopulateBeside&) = delete;

  void wait();

 private:
  void run();

  static constexpr std::size_t kStep = std::size_t{2} << 20;
  static constexpr std::size_t kMostHelpers = 4;

  char* data_;
  std::size_t size_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> next_{0};  // the next step's offset
  HelperGroup helpers_;  // last: waited for before the rest goes
};

// A block of `size` bytes (a multiple of 2 MiB) mapped on its own, aligned to 2 MiB and given the
// huge-page hint: for memory of one load that is filled once and read often, and given back
// whole with unmap_block(block, size) when what it holds is dropped. Null when it cannot be had.
// With `hinted`, only the 2 MiB pages of its first `hinted` bytes get the hint, the last of them
// when at least half of it is asked for: the rest of that page is for rounding only, and backed
// by a whole huge page, would take memory that nothing asked for. Half a page and more is worth
// it: filled in small pages, it takes a page fault for each 4 KiB.
void* map_huge_block(std::size_t size, std::size_t hinted = static_cast<std::size_t>(-1));
void unmap_block(void* block, std::size_t size);
// `bytes` rounded up to whole pages of the system.
std::size_t whole_pages(std::size_t bytes);
// Unmaps the whole pages of a block of `size` bytes (from map_huge_block) after its first `used`
// bytes (at least one); answers the size left mapped, to unmap later.
std::size_t trim_block(void* block, std::size_t size, std::size_t used);

// Resizes `text` (a string) to `size` bytes, the new ones populated first (see above) when they
// fit in the room `text` has reserved; what is added reads as zeros.
template <class Text>
void grow_populated(Text& text, std::size_t size) {
  if (size > text.size() && size <= text.capacity())
    populate_pages(text.data() + text.size(), size - text.size());
  text.resize(size);
}

// The size from which a buffer of a LargeArray is a block of its own (see below).
constexpr std::size_t kLargeArrayBytes = std::size_t{1} << 20;

template <class T, std::size_t kLarge>
class LargeArrayAllocator;

namespace detail {

constexpr std::size_t kPopulateAhead = std::size_t{256} << 10;
constexpr std::size_t kLargeVector = std::size_t{4} << 20;

// The size from which a vector's buffer is in huge pages: given the hint as it is made (see
// move_to_room), or a block of its own.
template <class A>
struct HugeFrom {
  static constexpr std::size_t value = kLargeVector;
};
template <class T, std::size_t kLarge>
struct HugeFrom<LargeArrayAllocator<T, kLarge>> {
  static constexpr std::size_t value = std::min(kLarge, kLargeVector);
};

// Populates [from, from + size) of a vector's buffer of `room` bytes, unless the buffer is in
// huge pages (see populate_pages).
template <class A>
void populate_room(void* from, std::size_t size, std::size_t room) {
  if (room < HugeFrom<A>::value) populate_pages(from, size);
}

// Moves the elements of `v` into a new buffer of room for `capacity` elements (at least its size):
// what is moved over and the window after it are populated first, unless the buffer is in huge
// pages. A large new buffer gets the huge-page hint, also when it is room made at once for what
// is to come: it is filled a huge page at a time, a fault each instead of one per 4 KiB. A large
// old one is given back at once.
template <class T, class A>
void move_to_room(std::vector<T, A>& v, std::size_t capacity) {
  const std::size_t used = v.size() * sizeof(T);
  std::vector<T, A> bigger;
  bigger.reserve(capacity);
  const std::size_t room = bigger.capacity() * sizeof(T);
  if (room >= kLargeVector) prefer_huge_pages(bigger.data(), room);
  populate_room<A>(bigger.data(), std::min(used + kPopulateAhead, room), room);
  bigger.insert(bigger.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  v.swap(bigger);
  if (used >= kLargeVector) {
    bigger.clear();
    release_pages(bigger.data(), bigger.capacity() * sizeof(T));
  }
}

}  // namespace detail

// An allocator for the few arrays of a load that grow to megabytes (a model's transactions, the
// account ids of its postings): a buffer of `kLarge` bytes (a megabyte) or more is a block of its
// own (map_huge_block), so that filling it takes a page fault per 2 MiB instead of one per 4 KiB,
// and it is unmapped when freed: the hint never outlives it and no other allocation ever lands in
// its pages. The faults are what counts: on a virtual machine that shadows the page tables, a
// 4 KiB page first written costs some microseconds, so a few megabytes in small pages cost the
// thread filling them milliseconds, where huge pages cost a fraction of that. Room never touched
// takes no memory, but the last huge page filled is taken whole: a smaller buffer, where that
// would be felt, comes from `new`.
template <class T, std::size_t kLarge = kLargeArrayBytes>
class LargeArrayAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = LargeArrayAllocator<U, kLarge>;
  };
  LargeArrayAllocator() = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U, kLarge>&) noexcept {}  // NOLINT: implicit

  T* allocate(std::size_t count) {
    if (count > (std::numeric_limits<std::size_t>::max() - kBlockUnit) / sizeof(T))
      throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kLargeArray) return static_cast<T*>(::operator new(bytes));
    void* block = map_huge_block(block_size(bytes), bytes);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* data, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kLargeArray) {
      ::operator delete(data);
    } else {
      unmap_block(data, block_size(bytes));
    }
  }
  friend bool operator==(const LargeArrayAllocator&, const LargeArrayAllocator&) { return true; }

 private:
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static constexpr std::size_t kLargeArray = kLarge;
  static constexpr std::size_t kBlockUnit = std::size_t{2} << 20;
  static std::size_t block_size(std::size_t bytes) {
    return (bytes + kBlockUnit - 1) / kBlockUnit * kBlockUnit;
  }
};

template <class T>
using LargeArray = std::vector<T, LargeArrayAllocator<T>>;

// Makes room for one more element in a vector, as push_back would (twice the room when it is
// full), for a vector that grows one element at a time to many megabytes. While it is in small
// pages, its memory is populated ahead of the elements written, a window at a time; a large
// vector's new buffer is first given the huge-page hint, so that filling it takes few page faults
// instead of one per page. The buffer a large vector outgrows is given back at once: the
// allocator would keep it a while, and the two would count together at a load's peak. Small
// vectors are left to push_back.
template <class T, class A>
void room_for_one_more(std::vector<T, A>& v) {
  const std::size_t used = v.size() * sizeof(T);
  if (v.size() < v.capacity()) {
    // Entering a new window: the one after it is made ready.
    constexpr std::size_t kAhead = detail::kPopulateAhead;
    if (v.capacity() * sizeof(T) > kAhead && used / kAhead != (used + sizeof(T)) / kAhead) {
      const std::size_t from = (used / kAhead + 1) * kAhead;
      const std::size_t end = v.capacity() * sizeof(T);
      if (from < end)
        detail::populate_room<A>(reinterpret_cast<char*>(v.data()) + from,
                                 std::min(kAhead, end - from), end);
    }
    return;
  }
  if (used < detail::kPopulateAhead) return;
  detail::move_to_room(v, v.capacity() * 2);
}

// Makes room at once for `count` elements in a vector that grows as room_for_one_more has it,
// when that is a large buffer (`least_bytes` at least) and at least twice the room it has: the
// elements move once, instead of at every doubling on the way, with the old buffer and the new
// counting together each time. Room never touched takes no memory.
template <class T, class A>
void make_room(std::vector<T, A>& v, std::size_t count,
               std::size_t least_bytes = detail::kLargeVector) {
  if (count * sizeof(T) < least_bytes || count < 2 * v.capacity()) return;
  detail::move_to_room(v, count);
}

}  // namespace ledger_core
