#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ledger_core/store/store.h"

namespace ledger_core::store {

// The store over a folder of the local file system. It keeps one descriptor of the root folder and
// resolves every path from it one component at a time, never by the path's text, so a folder
// swapped for a link while an operation runs cannot lead it out of the root. A link met on the
// way is followed only when its target (read from the link itself) stays inside the root and
// exists; every open, create, rename and removal is made relative to the folder reached.
class LocalStore final : public Store {
 public:
  // A store for `root`, made absolute and, when it exists, canonical (links resolved); for a folder
  // that does not exist yet, its nearest existing ancestor is resolved and the missing rest kept.
  // An empty root fails with invalid input.
  static Result<std::shared_ptr<LocalStore>, IoError> create(const std::filesystem::path& root);

  ~LocalStore() override;
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // From now on the store works in the folder open as `folder` (a descriptor of this store's
  // root folder; the store keeps a duplicate) and never opens its root by path again: whatever
  // the path comes to name later (a link, a copy, a mount), it reads and writes that folder, and
  // once that folder is deleted every operation fails. An error when the descriptor cannot be
  // duplicated; the store is then unchanged.
  Result<void, IoError> bind_folder(int folder);

  // The absolute path that `rel` names, or the sandbox refusal: links inside the root resolved,
  // else the root joined with `rel`. A link that dangles or leads out of the root is refused,
  // wherever it stands on the way.
  Result<std::filesystem::path, IoError> full(const std::filesystem::path& rel) const;

  const std::filesystem::path& root() const override { return root_; }
  Result<std::string, IoError> read(const std::filesystem::path& rel) const override;
  Result<StatedBytes, IoError> read_stat(const std::filesystem::path& rel) const override;
  Result<FileStat, IoError> read_stat_into(const std::filesystem::path& rel,
                                           std::string& bytes) const override;
  Result<FileStat, IoError> read_stat_into_buffer(const std::filesystem::path& rel,
                                                  ReadBuffer& bytes) const override;
  Result<HashedStat, IoError> hash_stat(const std::filesystem::path& rel) const override;
  Result<std::string, IoError> read_limited(const std::filesystem::path& rel,
                                            std::uint64_t limit) const override;
  Result<std::string, IoError> read_placed(const std::filesystem::path& rel,
                                           std::uint64_t limit) const override;
  Result<void, IoError> write(const std::filesystem::path& rel,
                              std::string_view bytes) const override;
  Result<std::uint64_t, IoError> append(const std::filesystem::path& rel,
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
  Result<std::filesystem::path, IoError> resolve_links(const std::filesystem::path& rel,
                                                       bool follow_last) const override;
  Result<void, IoError> write_atomic(const std::filesystem::path& rel,
                                     std::string_view bytes) const override;
  Result<FileStat, IoError> write_atomic_stat(const std::filesystem::path& rel,
                                              std::string_view bytes) const override;
  // flock on the lock file: excludes other threads and other processes alike.
  Result<StoreLock, IoError> lock(const std::filesystem::path& rel) const override;
  bool reads_in_parallel() const override { return true; }

 private:
  struct Walk;
  struct OpenRead;
  enum class Last { Follow, Keep, Create };

  explicit LocalStore(std::filesystem::path root) : root_(std::move(root)) {}
  bool inside_root(const std::filesystem::path& canonical) const;
  // A descriptor of the root folder for the caller to own, opened (again, or made when `create`)
  // when needed; -errno on failure.
  int open_root(bool create) const;
  // Resolves `rel` from the root (see the class comment); `last` says what happens to the last
  // component: followed when it is a link, kept as it is, or made (with every missing folder).
  Result<Walk, IoError> walk(const std::filesystem::path& rel, Last last) const;
  // Opens the regular file `rel` for reading, with its metadata.
  Result<OpenRead, IoError> open_read(const std::filesystem::path& rel) const;
  std::optional<std::vector<std::string>> link_target(const std::vector<std::string>& at,
                                                      std::string_view target) const;

  std::filesystem::path root_;
  mutable std::mutex root_mutex_;
  mutable int root_fd_ = -1;
  bool bound_ = false;  // under root_mutex_
};

// Diagnostic form: LocalStore { root: "/path" }.
std::ostream& operator<<(std::ostream& os, const LocalStore& store);

// Opens a LocalStore per root.
class LocalStoreProvider final : public StoreProvider {
 public:
  Result<std::shared_ptr<Store>, IoError> open(const std::filesystem::path& root) const override;
};

}  // namespace ledger_core::store
