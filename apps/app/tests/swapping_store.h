#pragma once

// A store that forwards to a real one and, once one file has been looked at a given number of
// times (asked for its size, or read), makes that file 256 MiB large: what someone can do between
// a size check and the read that trusts it. It notes the most bytes any one read brought back.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ledger_core/store/store.h"

namespace corvane_app_lib::testing {

class SwappingStore final : public ledger_core::store::Store {
 public:
  using Path = std::filesystem::path;
  using IoError = ledger_core::IoError;
  template <class T>
  using R = ledger_core::Result<T, IoError>;
  static constexpr std::uintmax_t kSwappedSize = std::uintmax_t{256} << 20;

  SwappingStore(std::shared_ptr<Store> inner, Path target, int looks_before_swap)
      : inner_(std::move(inner)), target_(std::move(target)), swap_after_(looks_before_swap) {}

  std::size_t largest_read() const { return largest_read_; }

  const Path& root() const override { return inner_->root(); }
  R<std::string> read(const Path& p) const override {
    auto r = inner_->read(p);
    if (r) noted(r->size());
    looked(p);
    return r;
  }
  R<ledger_core::store::StatedBytes> read_stat(const Path& p) const override {
    auto r = inner_->read_stat(p);
    if (r) noted(r->bytes.size());
    looked(p);
    return r;
  }
  R<std::string> read_limited(const Path& p, std::uint64_t limit) const override {
    auto r = inner_->read_limited(p, limit);
    if (r) noted(r->size());
    looked(p);
    return r;
  }
  R<ledger_core::store::FileStat> stat(const Path& p) const override {
    auto r = inner_->stat(p);
    looked(p);
    return r;
  }
  R<void> write(const Path& p, std::string_view b) const override { return inner_->write(p, b); }
  R<void> remove_file(const Path& p) const override { return inner_->remove_file(p); }
  R<void> remove_dir_all(const Path& p) const override { return inner_->remove_dir_all(p); }
  R<void> rename(const Path& a, const Path& b) const override { return inner_->rename(a, b); }
  R<void> create_dir_all(const Path& p) const override { return inner_->create_dir_all(p); }
  R<std::vector<std::string>> read_dir(const Path& p) const override { return inner_->read_dir(p); }
  R<void> ensure_allowed(const Path& p) const override { return inner_->ensure_allowed(p); }
  R<void> write_atomic(const Path& p, std::string_view b) const override {
    return inner_->write_atomic(p, b);
  }

 private:
  void noted(std::size_t bytes) const { largest_read_ = std::max(largest_read_, bytes); }
  void looked(const Path& p) const {
    if (p != target_ || ++looks_ != swap_after_) return;
    std::filesystem::resize_file(inner_->root() / target_, kSwappedSize);
  }

  std::shared_ptr<Store> inner_;
  Path target_;
  int swap_after_;
  mutable int looks_ = 0;
  mutable std::size_t largest_read_ = 0;
};

}  // namespace corvane_app_lib::testing
