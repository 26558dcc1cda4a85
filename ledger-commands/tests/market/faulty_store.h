/*
 * Wraps a store and lets a callback decide, call by call, whether an operation fails or goes
 * through. A test sets the callback and hands this object to the code under test; reads, writes,
 * removals and renames ask the callback first and reach the real store only when it gives no
 * error. Renames are also logged, so a test can check which moves were tried and in what order.
 */
#pragma once

// A store that forwards to a real one and fails the operations a test picks: the seam through
// which tests break an install at each step of its swap.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger_core/store/store.h"

namespace ledger_commands::market::testing {

// Only calls made on this object can be made to fail. Steps that the inner store takes by itself
// within one call do not come back through here.
class FaultyStore final : public ledger_core::store::Store {
 public:
  using Path = std::filesystem::path;
  using IoError = ledger_core::IoError;
  template <class T>
  using R = ledger_core::Result<T, IoError>;
  // (operation, path, second path or empty) -> the error to answer instead, or none.
  using Fault = std::function<std::optional<IoError>(const std::string&, const Path&, const Path&)>;

  explicit FaultyStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  // Empty by default, which lets everything through. It is looked up afresh on each call, so a
  // test may set or replace it partway through.
  Fault fault;
  // Kept in call order and never cleared here, so it also holds the renames made while a test was
  // still being set up.
  std::vector<std::string> renames;  // "from -> to" of every rename attempted

  const Path& root() const override { return inner_->root(); }
  // An injected error returns before the inner store is touched, so a failed operation has no
  // effect on disk. The other intercepted operations follow the same pattern.
  R<std::string> read(const Path& p) const override {
    if (auto e = hit("read", p)) return ledger_core::make_unexpected(*e);
    return inner_->read(p);
  }
  R<void> write(const Path& p, std::string_view b) const override {
    if (auto e = hit("write", p)) return ledger_core::make_unexpected(*e);
    return inner_->write(p, b);
  }
  R<void> remove_file(const Path& p) const override {
    if (auto e = hit("remove_file", p)) return ledger_core::make_unexpected(*e);
    return inner_->remove_file(p);
  }
  R<void> remove_dir_all(const Path& p) const override {
    if (auto e = hit("remove_dir_all", p)) return ledger_core::make_unexpected(*e);
    return inner_->remove_dir_all(p);
  }
  R<void> rename(const Path& a, const Path& b) const override {
    // Logged before the fault check, so a rename that is made to fail still appears in the list.
    // The cast is needed because the store interface declares rename as const.
    const_cast<FaultyStore*>(this)->renames.push_back(a.string() + " -> " + b.string());
    if (auto e = hit("rename", a, b)) return ledger_core::make_unexpected(*e);
    return inner_->rename(a, b);
  }
  // This call and the three after it, like lock below, never consult the callback, so a fault that
  // names one of them has no effect.
  R<void> create_dir_all(const Path& p) const override { return inner_->create_dir_all(p); }
  R<std::vector<std::string>> read_dir(const Path& p) const override { return inner_->read_dir(p); }
  R<ledger_core::store::FileStat> stat(const Path& p) const override { return inner_->stat(p); }
  R<void> ensure_allowed(const Path& p) const override { return inner_->ensure_allowed(p); }
  R<void> write_atomic(const Path& p, std::string_view b) const override {
    // Has its own operation name, so a fault that matches only "write" does not catch atomic
    // writes.
    if (auto e = hit("write_atomic", p)) return ledger_core::make_unexpected(*e);
    return inner_->write_atomic(p, b);
  }
  R<ledger_core::store::StoreLock> lock(const Path& p) const override { return inner_->lock(p); }

 private:
  // Only rename supplies a second path; for the other operations the callback sees an empty one.
  // The test for an unset callback matters because calling an empty std::function throws.
  std::optional<IoError> hit(const std::string& op, const Path& a, const Path& b = {}) const {
    return fault ? fault(op, a, b) : std::nullopt;
  }
  // Shared ownership, so a test can keep its own handle to the real store and look at the files
  // without going through the faults.
  std::shared_ptr<Store> inner_;
};

}  // namespace ledger_commands::market::testing
