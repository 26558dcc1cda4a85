#include "ledger_core/pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/mappings.h"

namespace ledger_core {
namespace {

using testing::hinted;
using testing::mapped;

// Populating memory ahead of use leaves what it holds as it was, at any offset and length.
TEST(Pages, PopulatingKeepsWhatTheMemoryHolds) {
  std::vector<unsigned char> bytes(std::size_t{3} << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131);
  populate_pages(bytes.data() + 17, bytes.size() - 17 - 4099);
  populate_pages(bytes.data(), 1);
  populate_pages(bytes.data(), 0);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 131)) << "at " << i;
}

// A list grown one element at a time past several windows and buffers keeps every element,
// including what each holds elsewhere.
TEST(Pages, AListGrownOneByOneKeepsEveryElement) {
  struct Row {
    std::string text;
    std::size_t n;
  };
  std::vector<Row> rows;
  constexpr std::size_t kRows = 300000;  // about 12 MB
  for (std::size_t i = 0; i < kRows; ++i) {
    room_for_one_more(rows);
    rows.push_back(Row{"row number " + std::to_string(i) + " of the list", i});
  }
  ASSERT_EQ(rows.size(), kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    ASSERT_EQ(rows[i].n, i);
    ASSERT_EQ(rows[i].text, "row number " + std::to_string(i) + " of the list");
  }
}

// Memory populated beside the caller is backed throughout once waited for, and still holds what
// it held; one destroyed at once or given nothing returns.
TEST(Pages, PopulatingBesideBacksTheWholeRangeAndKeepsWhatItHolds) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = (std::size_t{5} << 20) + 3 * page;
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(block);
  for (std::size_t at = 0; at < size; at += 7 * page + 5)
    bytes[at] = static_cast<unsigned char>(at);
  {
    PopulateBeside populating(block, size);
    populating.wait();
  }
  std::vector<unsigned char> resident(size / page);
  ASSERT_EQ(::mincore(block, size, resident.data()), 0);
  for (std::size_t i = 0; i < resident.size(); ++i) EXPECT_TRUE(resident[i] & 1) << "page " << i;
  for (std::size_t at = 0; at < size; at += 7 * page + 5)
    ASSERT_EQ(bytes[at], static_cast<unsigned char>(at)) << "at " << at;
  { PopulateBeside stopped(block, size); }
  { PopulateBeside nothing(block, 0); }
  ::munmap(block, size);
}

// Room made at once for a large vector, before anything is in it, is given the huge-page hint as
// a large vector that grows into it would be; small room is not.
TEST(Pages, RoomMadeAtOnceForALargeVectorIsGivenTheHugePageHint) {
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"))
    GTEST_SKIP() << "no huge pages";
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  std::vector<std::uint64_t> large;
  make_room(large, std::size_t{3} << 20);  // 24 MiB
  ASSERT_GE(large.capacity(), std::size_t{3} << 20);
  const auto inside = (reinterpret_cast<std::uintptr_t>(large.data()) + kHuge) & ~(kHuge - 1);
  EXPECT_TRUE(hinted(reinterpret_cast<const void*>(inside)));
  std::vector<std::uint64_t> small;
  make_room(small, 1000);
  EXPECT_EQ(small.capacity(), 0u);
}

// A block gets the hint on the huge pages it is asked to fill, the last one when at least half
// of it is asked for.
TEST(Pages, ABlockIsHintedAsFarAsItIsAskedToBeFilled) {
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"))
    GTEST_SKIP() << "no huge pages";
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const struct {
    std::size_t hinted;
    bool last;  // whether the third page is hinted
  } cases[] = {{2 * kHuge + kHuge / 2, true},
               {2 * kHuge + kHuge / 2 - 4096, false},
               {3 * kHuge, true},
               {2 * kHuge, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hinted);
    char* block = static_cast<char*>(map_huge_block(4 * kHuge, c.hinted));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(hinted(block + kHuge + 7));
    EXPECT_EQ(hinted(block + 2 * kHuge + 7), c.last);
    EXPECT_FALSE(hinted(block + 3 * kHuge + 7));
    unmap_block(block, 4 * kHuge);
  }
}

// A large array's buffer is a block of its own, aligned for huge pages, that grows by moving its
// elements and is unmapped when freed, so that nothing else ever lands in its pages; a small one
// is an ordinary allocation.
TEST(Pages, ALargeArrayHasABlockOfItsOwnGivenBackWhenFreed) {
  LargeArray<std::uint64_t> small(1000, 7);
  LargeArray<std::uint64_t> large;
  large.reserve(kLargeArrayBytes / sizeof(std::uint64_t));  // no more than makes it large
  const auto* first = large.data();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % (std::uintptr_t{2} << 20), 0u);
  constexpr std::size_t kCount = std::size_t{3} << 20;  // grows past the room reserved
  // Asked the moment the array leaves it: the range given back may be mapped again by anything
  // later, a larger block of this same array among them once the next one is given back beside it.
  bool moved = false;
  bool given_back = false;
  for (std::size_t i = 0; i < kCount; ++i) {
    room_for_one_more(large);
    if (!moved && large.data() != first) {
      moved = true;
      given_back = !mapped(first);
    }
    large.push_back(i * 3);
  }
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(large[i], i * 3) << "at " << i;
  EXPECT_TRUE(moved);
  EXPECT_TRUE(given_back);
  const auto* second = large.data();
  LargeArray<std::uint64_t>().swap(large);
  EXPECT_FALSE(mapped(second));
  EXPECT_EQ(small, LargeArray<std::uint64_t>(1000, 7));
}

}  // namespace
}  // namespace ledger_core
