#include "ledger_core/engine/text_pool.h"

#include <algorithm>
#include <cstring>

namespace ledger_core::engine::syntax {

std::string_view TextPool::store(std::string_view text) {
  if (text.empty()) return {};
  if (capacity_ - used_ < text.size()) {
    // Texts longer than a block get a block of their own.
    std::size_t size = std::max(block_size_, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));  // filled as used
    used_ = 0;
    capacity_ = size;
  }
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
