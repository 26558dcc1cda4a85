#include "ledger_core/engine/text_pool.h"

#include <algorithm>
#include <cstring>

#include "ledger_core/pages.h"

namespace ledger_core::engine::syntax {

namespace {

// The pool of a large load's file that has filled this much holds the texts and postings of
// thousands of transactions, which the model goes through again and again: its later blocks are
// mapped on their own and backed by huge pages, where small pages took a page fault for every
// 4 KiB filled and a page-table walk for much of what is read. The pool of a text that long
// fills that much for sure, so its blocks are huge ones from the first: a large load cuts its
// files into pieces of a megabyte or two, each with a pool of its own, and their first
// megabytes in small pages took half of its page faults. A pool never pays for more than the
// unused end of its last block, and not even that once it is filled; a small ledger's pools
// keep small blocks, as what its load holds is too little to pay for whole 2 MiB pages.
constexpr std::size_t kLargePool = std::size_t{1} << 20;
constexpr std::size_t kHugeBlock = std::size_t{2} << 20;

// The unused end of the last huge block a pool filled on this thread was done with, mapped on its
// own: the next pool on the thread that wants a huge block starts in it. A pool uses about two
// thirds of its last block; the rest, given back, had been backed (a huge page is backed whole at
// its first byte written), and a large load's pools left 48 MB so.
struct Leftover {
  char* at = nullptr;
  std::size_t size = 0;
  void drop() {
    if (at) unmap_block(at, size);
    at = nullptr;
    size = 0;
  }
  ~Leftover() { drop(); }
};
thread_local Leftover leftover;

// Less than this is not worth keeping for another pool.
constexpr std::size_t kLeftoverKept = std::size_t{64} << 10;

}  // namespace

void TextPool::FreeBlock::operator()(char* block) const {
  if (mapped > 0) {
    unmap_block(block, mapped);
  } else {
    delete[] block;
  }
}

void TextPool::use_huge_blocks(std::size_t text_bytes) {
  huge_blocks_ = true;
  small_until_ = text_bytes >= kLargePool ? 0 : kLargePool;
}

void TextPool::new_block(std::size_t at_least) {
  // Nothing changes until the new block is had: a pool that could not have one stays as it was.
  if (blocks_.size() == blocks_.capacity())
    blocks_.reserve(std::max<std::size_t>(8, 2 * blocks_.size()));
  const std::size_t filled = filled_ + used_;
  std::unique_ptr<char[], FreeBlock> block;
  std::size_t size = 0;
  if (huge_blocks_ && filled >= small_until_ && at_least <= kHugeBlock &&
      block_size_ < kHugeBlock) {
    if (leftover.at && leftover.size >= at_least) {
      block = std::unique_ptr<char[], FreeBlock>(leftover.at, FreeBlock{leftover.size});
      size = leftover.size;
      leftover = {};
    } else if (void* mapped = map_huge_block(kHugeBlock)) {
      block = std::unique_ptr<char[], FreeBlock>(static_cast<char*>(mapped), FreeBlock{kHugeBlock});
      size = kHugeBlock;
    }
  }
  if (!block) {
    // Texts longer than a block get a block of their own.
    size = std::max(block_size_, at_least);
    block = std::unique_ptr<char[], FreeBlock>(
        std::make_unique_for_overwrite<char[]>(size).release(), FreeBlock{});
  }
  seal_last();  // nothing more goes into the block before
  blocks_.push_back(std::move(block));
  filled_ = filled;
  used_ = 0;
  capacity_ = size;  // filled as used
  // A mapped block takes one fault a huge page; one from new[] is populated as it is filled.
  populated_ = blocks_.back().get_deleter().mapped > 0 ? size : 0;
}

void TextPool::populate_to(std::size_t end) {
  constexpr std::size_t kWindow = 16 * 1024;
  const std::size_t to = std::min(capacity_, std::max(end, populated_ + kWindow));
  populate_pages(blocks_.back().get() + populated_, to - populated_);
  populated_ = to;
}

std::string_view TextPool::store(std::string_view text) {
  if (text.empty()) return {};
  if (capacity_ - used_ < text.size()) new_block(text.size());
  ready(used_ + text.size());
  char* dst = blocks_.back().get() + used_;
  std::memcpy(dst, text.data(), text.size());
  used_ += text.size();
  return {dst, text.size()};
}

std::string_view TextPool::intern(std::string_view text) {
  auto it = interned_.find(text);
  if (it != interned_.end()) return *it;
  std::string_view kept = store(text);
  interned_.insert(kept);
  return kept;
}

void* TextPool::room(std::size_t bytes, std::size_t align) {
  if (bytes == 0) return nullptr;
  // A block's start is aligned to 16 at least (new[] and whole pages alike).
  std::size_t at = (used_ + align - 1) & ~(align - 1);
  if (at > capacity_ || capacity_ - at < bytes) {
    new_block(bytes);
    at = 0;
  }
  ready(at + bytes);
  used_ = at + bytes;
  return blocks_.back().get() + at;
}

void TextPool::filled() { seal_last(); }

void TextPool::drop_leftover() { leftover.drop(); }

void TextPool::seal_last() {
  if (blocks_.empty() || blocks_.back().get_deleter().mapped == 0 || capacity_ == used_) return;
  // The unused end goes to the next pool on the thread, or is unmapped, not only given back:
  // pages given back inside a block that has the huge-page hint would be filled again, whole, by
  // the system's background merging of pages.
  if (used_ == 0) {
    blocks_.pop_back();
  } else {
    std::size_t& mapped = blocks_.back().get_deleter().mapped;
    const std::size_t keep = whole_pages(used_);
    if (keep < mapped && mapped - keep >= kLeftoverKept && mapped - keep > leftover.size) {
      leftover.drop();
      leftover.at = blocks_.back().get() + keep;
      leftover.size = mapped - keep;
      mapped = keep;
    } else {
      mapped = trim_block(blocks_.back().get(), mapped, used_);
    }
  }
  capacity_ = used_;  // what comes later goes into a block of its own
}

void TextPool::keep(std::shared_ptr<const TextPool> other) { kept_.push_back(std::move(other)); }

std::shared_ptr<TextPool> TextPool::joined(const std::shared_ptr<const TextPool>& a,
                                           std::shared_ptr<const TextPool> b) {
  auto out = std::make_shared<TextPool>(0);
  if (a) {
    out->kept_ = a->kept_;
    if (!a->blocks_.empty()) out->kept_.push_back(a);
  }
  if (b) out->kept_.push_back(std::move(b));
  return out;
}

}  // namespace ledger_core::engine::syntax
