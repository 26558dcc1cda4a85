#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ledger_core::engine::syntax {

// Immutable texts of one load (account names, currencies, descriptions) kept in large blocks, so
// that raw directives and the model refer to them by string_view without an allocation per text.
// A view stays valid as long as the pool lives; the model shares ownership of its pool.
class TextPool {
 public:
  TextPool() = default;
  // Texts go into blocks of `block_size` bytes: a pool for a few texts need not take 64 KiB.
  explicit TextPool(std::size_t block_size) : block_size_(block_size) {}
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  // The pooled copy of `text`; equal texts give the same view (names are interned).
  std::string_view intern(std::string_view text);
  // A pooled copy of `text`, not shared with other texts.
  std::string_view store(std::string_view text);
  // Room for `bytes` bytes aligned to `align` (at most 16), kept as long as the pool: the
  // postings of the pool's transactions go there, without an allocation each.
  void* room(std::size_t bytes, std::size_t align);
  // The pool is for (a piece of) a file of a large load, `text_bytes` long: once it has filled a
  // megabyte, its blocks are mapped on their own and backed by huge pages (see text_pool.cpp),
  // from the first block on when the text is that long.
  void use_huge_blocks(std::size_t text_bytes);
  bool uses_huge_blocks() const { return huge_blocks_; }
  // Nothing more goes into the pool for a while: what its last block has not used is given back,
  // and what comes later goes into a new block.
  void filled();
  // Gives back what pools filled on this thread left for the next one (see text_pool.cpp): a
  // thread that has filled the pools of a large load calls it once that is done.
  static void drop_leftover();
  // Keeps `other` alive as long as this pool, for views into it handed on with this pool's own.
  void keep(std::shared_ptr<const TextPool> other);

  // A pool that keeps the texts of both: every pool `a` keeps, `a` itself when it holds texts of
  // its own, and `b`. Joining again and again keeps the list flat.
  static std::shared_ptr<TextPool> joined(const std::shared_ptr<const TextPool>& a,
                                          std::shared_ptr<const TextPool> b);

 private:
  struct FreeBlock {
    std::size_t mapped = 0;  // the size of a block mapped on its own, 0 for one from new[]
    void operator()(char* block) const;
  };
  void new_block(std::size_t at_least);
  // Before bytes up to `end` of the last block are written: a block from new[] is populated a
  // window ahead of them, in one call a window, where filling it took a page fault for every
  // 4 KiB. Not all of it at once: the last block of a pool is seldom filled.
  void ready(std::size_t end) {
    if (end > populated_) populate_to(end);
  }
  void populate_to(std::size_t end);
  // A last block mapped on its own takes nothing more, and its unused end goes.
  void seal_last();

  std::size_t block_size_ = 64 * 1024;
  bool huge_blocks_ = false;
  std::size_t small_until_ = 0;  // how much is filled in small blocks before huge ones
  std::vector<std::unique_ptr<char[], FreeBlock>> blocks_;
  std::size_t filled_ = 0;  // bytes used in the blocks before the last
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::size_t populated_ = 0;  // of the last block
  std::unordered_set<std::string_view> interned_;
  std::vector<std::shared_ptr<const TextPool>> kept_;
};

}  // namespace ledger_core::engine::syntax
