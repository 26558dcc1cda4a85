#include "ledger_core/engine/text_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../support/mappings.h"
#include "ledger_core/engine/syntax.h"

namespace ledger_core::engine::syntax {
namespace {

using ledger_core::testing::end_of_mapping;
using ledger_core::testing::hinted;
using ledger_core::testing::mapped;

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

RawPosting posting(std::string_view account, std::int64_t value) {
  return RawPosting{account, RawAmount{Decimal::from_i64(value), "USD"}, false};
}

// A large load's pool keeps every text and posting through its huge blocks, also across a
// pause (filled) that gives back what its last block had not used; dropping the pool unmaps them.
TEST(TextPool, ALargeLoadsPoolKeepsItsTextsAndGivesItsBlocksBackWhenDropped) {
  auto pool = std::make_shared<TextPool>();
  pool->use_huge_blocks(0);
  std::vector<std::pair<std::string_view, std::string>> texts;
  std::vector<std::pair<PostingList, std::int64_t>> lists;
  std::vector<const char*> huge_blocks;
  for (int i = 0; i < 90000; ++i) {
    std::string text = "text number " + std::to_string(i);
    texts.emplace_back(pool->store(text), text);
    PostingList l(*pool, 2);
    l.push_back(posting("Assets:A", i));
    l.push_back(posting("Assets:B", -i));
    // Past its first megabyte (some 9,000 rounds) a list at a 2 MiB boundary starts a huge
    // block; before it, a small block from the allocator may start at one by chance.
    if (i > 10000 && reinterpret_cast<std::uintptr_t>(l.begin()) % kHugePage == 0 &&
        hinted(l.begin()))
      huge_blocks.push_back(reinterpret_cast<const char*>(l.begin()));
    lists.emplace_back(std::move(l), i);
    if (i == 30000) {
      // What the last block has not used leaves the pool, and once no other pool is to take it,
      // it is unmapped: given back only, it would be filled again by the system's merging of
      // pages into huge ones.
      const auto end = reinterpret_cast<std::uintptr_t>(lists.back().first.end());
      const std::uintptr_t next_page = (end + 4095) & ~std::uintptr_t{4095};
      pool->filled();
      TextPool::drop_leftover();
      EXPECT_EQ(end_of_mapping(reinterpret_cast<const void*>(end - 1)), next_page);
    }
  }
  ASSERT_GE(huge_blocks.size(), 2u);
  for (const auto& [view, text] : texts) ASSERT_EQ(view, text);
  for (const auto& [l, i] : lists) {
    ASSERT_EQ(l.size(), 2u);
    ASSERT_EQ(l[0], posting("Assets:A", i));
    ASSERT_EQ(l[1], posting("Assets:B", -i));
  }
  for (const char* block : huge_blocks) EXPECT_TRUE(mapped(block));
  lists.clear();
  texts.clear();
  pool.reset();
  for (const char* block : huge_blocks) EXPECT_FALSE(mapped(block));
}

// The pool of (a piece of) a file of a megabyte or more takes huge blocks from the first one: it
// is bound to fill that much, and small pages would take a page fault each.
TEST(TextPool, ThePoolOfALongTextStartsWithAHugeBlock) {
  TextPool::drop_leftover();  // what pools before left on this thread
  auto pool = std::make_shared<TextPool>();
  pool->use_huge_blocks(std::size_t{1} << 20);
  const char* first = pool->store("the first text").data();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % kHugePage, 0u);
  pool.reset();
  EXPECT_FALSE(mapped(first));
}

// A text too long for a huge block gets a block of its own; the huge block before it keeps only
// the pages it filled.
TEST(TextPool, AHugeBlockLeftForALongTextKeepsOnlyWhatItHolds) {
  TextPool pool;
  pool.use_huge_blocks(0);
  std::uintptr_t huge = 0;
  std::uintptr_t after_last = 0;  // where the text before ends
  for (int i = 0; i < 100000 && huge == 0; ++i) {
    const std::string_view text = pool.store("text number " + std::to_string(i));
    const auto at = reinterpret_cast<std::uintptr_t>(text.data());
    // A huge block: at a 2 MiB boundary, with the hint, and not right after the text before. A
    // small block from the allocator may hold a boundary by chance, and the texts fill the pool's
    // first megabyte only after some 60,000 rounds; the allocator's memory may have the hint too,
    // from a buffer given it earlier in the process.
    if (at % kHugePage == 0 && at != after_last && hinted(reinterpret_cast<const void*>(at)))
      huge = at;
    after_last = at + text.size();
  }
  ASSERT_NE(huge, 0u);
  const std::string_view before = pool.store("the last short text");
  const std::string long_text(std::size_t{3} << 20, 'x');
  EXPECT_EQ(pool.store(long_text), long_text);
  EXPECT_EQ(before, "the last short text");
  const auto end = reinterpret_cast<std::uintptr_t>(before.data() + before.size());
  const std::uintptr_t next_page = (end + 4095) & ~std::uintptr_t{4095};
  EXPECT_LT(next_page, huge + kHugePage);
  TextPool::drop_leftover();
  EXPECT_EQ(end_of_mapping(reinterpret_cast<const void*>(end - 1)), next_page);
}

// What a filled pool's last huge block has not used goes to the next pool that wants a huge
// block on the same thread, instead of a new one backed whole at its first byte; each pool keeps
// its texts whatever becomes of the other, and what no pool took is unmapped once given back.
TEST(TextPool, TheUnusedEndOfAHugeBlockGoesToTheNextPoolOnTheThread) {
  TextPool::drop_leftover();
  auto page_after = [](std::string_view text) {
    const auto end = reinterpret_cast<std::uintptr_t>(text.data() + text.size());
    return (end + 4095) & ~std::uintptr_t{4095};
  };
  auto first = std::make_shared<TextPool>();
  first->use_huge_blocks(std::size_t{1} << 20);
  const std::string_view a = first->store("the first pool's text");
  first->filled();
  auto second = std::make_shared<TextPool>();
  second->use_huge_blocks(std::size_t{1} << 20);
  const std::string_view b = second->store("the second pool's text");
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()), page_after(a));
  EXPECT_LT(reinterpret_cast<std::uintptr_t>(b.data()),
            reinterpret_cast<std::uintptr_t>(a.data()) + kHugePage);

  const char* gone = a.data();
  first.reset();
  EXPECT_FALSE(mapped(gone));
  EXPECT_EQ(b, "the second pool's text");
  second->filled();
  TextPool::drop_leftover();
  EXPECT_EQ(end_of_mapping(b.data() + b.size() - 1), page_after(b));
  const char* last = b.data();
  second.reset();
  EXPECT_FALSE(mapped(last));
}

// A list made in a pool that outgrows its room, and a copy of one, have memory of their own:
// they keep their postings after the pool is gone.
TEST(TextPool, PostingsThatOutgrowTheirRoomOrAreCopiedOutliveThePool) {
  auto pool = std::make_shared<TextPool>();
  pool->use_huge_blocks(0);
  std::vector<PostingList> in_pool;
  for (int i = 0; i < 20000; ++i) in_pool.emplace_back(*pool, 2).push_back(posting("A", i));
  PostingList grown(*pool, 1);
  for (int i = 0; i < 9; ++i) grown.push_back(posting("B", i));
  PostingList copy = in_pool.back();
  PostingList assigned;
  assigned = in_pool.front();
  in_pool.clear();
  pool.reset();
  ASSERT_EQ(grown.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(grown[i], posting("B", i));
  EXPECT_EQ(copy, PostingList({posting("A", 19999)}));
  EXPECT_EQ(assigned, PostingList({posting("A", 0)}));
}

}  // namespace
}  // namespace ledger_core::engine::syntax
