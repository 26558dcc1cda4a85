#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>

#include "ledger_core/store/store.h"

namespace ledger_core::store {

// The store over a folder of the local file system. Holds no open handles between calls.
class LocalStore final : public Store {
 public:
  // A store for `root`, made absolute and, when it exists, canonical (links resolved); for a folder
  // that does not exist yet, its nearest existing ancestor is resolved and the missing rest kept.
  // An empty root fails with invalid input.
  static Result<std::shared_ptr<LocalStore>, IoError> create(const std::filesystem::path& root);

  // The absolute path the file operations use for `rel`, or the sandbox refusal: the canonical path
  // of an existing object, else the root joined with `rel`. A link that dangles or leads out of the
  // root is refused, whether it is `rel` itself or the first missing component on the way.
  Result<std::filesystem::path, IoError> full(const std::filesystem::path& rel) const;

  const std::filesystem::path& root() const override { return root_; }
  Result<std::string, IoError> read(const std::filesystem::path& rel) const override;
  Result<void, IoError> write(const std::filesystem::path& rel,
                              std::string_view bytes) const override;
  Result<void, IoError> remove_file(const std::filesystem::path& rel) const override;
  Result<void, IoError> remove_dir_all(const std::filesystem::path& rel) const override;
  Result<void, IoError> rename(const std::filesystem::path& from,
                               const std::filesystem::path& to) const override;
  Result<void, IoError> create_dir_all(const std::filesystem::path& rel) const override;
  Result<std::vector<std::string>, IoError> read_dir(
      const std::filesystem::path& rel) const override;
  Result<FileStat, IoError> stat(const std::filesystem::path& rel) const override;
  Result<void, IoError> ensure_allowed(const std::filesystem::path& rel) const override;
  Result<void, IoError> write_atomic(const std::filesystem::path& rel,
                                     std::string_view bytes) const override;
  // flock on the lock file: excludes other threads and other processes alike.
  Result<StoreLock, IoError> lock(const std::filesystem::path& rel) const override;

 private:
  explicit LocalStore(std::filesystem::path root) : root_(std::move(root)) {}
  bool inside_root(const std::filesystem::path& canonical) const;

  std::filesystem::path root_;
};

// Diagnostic form: LocalStore { root: "/path" }.
std::ostream& operator<<(std::ostream& os, const LocalStore& store);

// Opens a LocalStore per root.
class LocalStoreProvider final : public StoreProvider {
 public:
  Result<std::shared_ptr<Store>, IoError> open(const std::filesystem::path& root) const override;
};

}  // namespace ledger_core::store
