#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ledger_core/io_error.h"
#include "ledger_core/pages.h"
#include "ledger_core/result.h"

namespace ledger_core::store {

// Metadata of the object a path finally names (links followed).
struct FileStat {
  std::uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modified;
  bool is_file = false;  // a regular file
  bool is_dir = false;
};

// A buffer that many files are read into in turn: one of a megabyte or more is mapped on its own
// in whole 2 MiB pages (LargeArrayAllocator), which the system backs far more cheaply than the
// small pages an allocator hands out, so that reading a large file costs little more than copying
// it.
using ReadBuffer = std::basic_string<char, std::char_traits<char>, LargeArrayAllocator<char>>;

// A whole file together with the metadata of the very file its bytes came from.
struct StatedBytes {
  std::string bytes;
  FileStat stat;
};

// The metadata of a file and the siphash13 of the very bytes it describes.
struct HashedStat {
  FileStat stat;
  std::uint64_t hash = 0;
};

// An exclusive lock taken through a store; released when destroyed (or moved from).
class StoreLock {
 public:
  // What a store keeps alive while the lock is held.
  struct Held {
    virtual ~Held() = default;
  };

  StoreLock() = default;
  explicit StoreLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

  bool held() const { return held_ != nullptr; }
  void release() { held_.reset(); }

 private:
  std::unique_ptr<Held> held_;
};

// File access bound to one ledger root. Every `rel` is a path relative to that root with "/"
// separators; empty components, "." components and a trailing "/" carry no meaning, and the empty
// path names the root itself. A path that is absolute, contains "..", or leads out of the root
// through a link is refused before the file system is touched:
//   invalid input     "路径必须是账本根目录内的相对路径"
//   permission denied "路径越出账本根目录"
// File-system failures come back with the system's kind and text; no path is added to messages.
// Every operation may be called from any thread.
class Store {
 public:
  virtual ~Store() = default;

  // The absolute root folder.
  virtual const std::filesystem::path& root() const = 0;
  // The whole file.
  virtual Result<std::string, IoError> read(const std::filesystem::path& rel) const = 0;
  // The whole file and its metadata. Stores on disk take both from one open file, so they
  // describe the same version even while someone replaces the file; the default stats, then reads.
  virtual Result<StatedBytes, IoError> read_stat(const std::filesystem::path& rel) const;
  // As read_stat, the bytes into `bytes`, whose room is used again where it suffices: a reader of
  // many files in turn needs no fresh buffer for each. The default reads with read_stat.
  virtual Result<FileStat, IoError> read_stat_into(const std::filesystem::path& rel,
                                                   std::string& bytes) const;
  // As read_stat_into, into a buffer of the loader's kind. The default reads with read_stat.
  virtual Result<FileStat, IoError> read_stat_into_buffer(const std::filesystem::path& rel,
                                                          ReadBuffer& bytes) const;
  // As read_stat, but only the hash of the bytes: stores on disk read the file in pieces instead
  // of holding it whole. The default hashes what read_stat reads.
  virtual Result<HashedStat, IoError> hash_stat(const std::filesystem::path& rel) const;
  // The file's bytes, but at most `limit` and one more: a longer result means a longer file,
  // told apart without reading it whole, also when it grew or was swapped after a size check.
  // Only regular files are read. The default reads the whole file and cuts it.
  virtual Result<std::string, IoError> read_limited(const std::filesystem::path& rel,
                                                    std::uint64_t limit) const;
  // As read_limited, for a file that others may have placed: no link below the root is followed,
  // wherever it points; a link reads as a missing file. The default reads below root() by path.
  virtual Result<std::string, IoError> read_placed(const std::filesystem::path& rel,
                                                   std::uint64_t limit) const;
  // Creates or truncates the file and writes all bytes in place (no temporary file, no folders).
  virtual Result<void, IoError> write(const std::filesystem::path& rel,
                                      std::string_view bytes) const = 0;
  // Deletes one file.
  virtual Result<void, IoError> remove_file(const std::filesystem::path& rel) const = 0;
  // Deletes a folder and everything in it. The root itself is never removed.
  virtual Result<void, IoError> remove_dir_all(const std::filesystem::path& rel) const = 0;
  // The file system's rename; an existing target file is replaced.
  virtual Result<void, IoError> rename(const std::filesystem::path& from,
                                       const std::filesystem::path& to) const = 0;
  // Creates the folder and every missing parent; an existing folder is no error.
  virtual Result<void, IoError> create_dir_all(const std::filesystem::path& rel) const = 0;
  // Every entry name of a folder (hidden ones included), sorted by byte order; names that are
  // not UTF-8 get U+FFFD in place of their bad bytes.
  virtual Result<std::vector<std::string>, IoError> read_dir(
      const std::filesystem::path& rel) const = 0;
  // Metadata with links followed.
  virtual Result<FileStat, IoError> stat(const std::filesystem::path& rel) const = 0;
  // True exactly when stat succeeds; never fails.
  virtual bool exists(const std::filesystem::path& rel) const;
  // Nothing, or the sandbox refusal of `rel`; the object itself is not touched.
  virtual Result<void, IoError> ensure_allowed(const std::filesystem::path& rel) const = 0;
  // The path relative to the root that `rel` names once the links on the way are resolved (the
  // last component's own link as well when `follow_last`), or the sandbox refusal. Missing
  // components are kept as written. The default, for stores without links, normalises `rel`.
  virtual Result<std::filesystem::path, IoError> resolve_links(const std::filesystem::path& rel,
                                                               bool follow_last) const;
  // The flags of a successful stat; false on any error, a refusal included.
  virtual bool is_file(const std::filesystem::path& rel) const;
  virtual bool is_dir(const std::filesystem::path& rel) const;
  // Replaces the file as a whole: the bytes go to ".{name}.tmp-{pid}-{counter}" beside it, which is
  // renamed over the target, keeping the target's permission bits. On failure the target is left
  // as it was. Refusals (permission denied): "路径没有父目录", "父目录不存在", "目标只读" (no write
  // bit for anyone).
  virtual Result<void, IoError> write_atomic(const std::filesystem::path& rel,
                                             std::string_view bytes) const = 0;
  // write_atomic that also answers the metadata of the file it put in place, taken from the
  // temporary file before the rename, so that it describes these bytes even when someone else
  // replaces the file right after. The default stats the target after the write.
  virtual Result<FileStat, IoError> write_atomic_stat(const std::filesystem::path& rel,
                                                      std::string_view bytes) const;
  // Adds `bytes` at the end of the file in place, creating it when missing (its folder must exist),
  // and answers the file's size after them. The bytes go in whole or not at all: a failed append
  // cuts the file back to its length before it, so a line is never left torn. Appenders that must
  // not interleave take a lock around it. The default reads the file and replaces it whole.
  virtual Result<std::uint64_t, IoError> append(const std::filesystem::path& rel,
                                                std::string_view bytes) const;
  // Waits for and takes an exclusive lock named by the file `rel` (created empty when missing; its
  // folder must exist). Held until the returned lock is destroyed; it excludes every other holder
  // of the same name, in this process and (for stores on disk) in other processes. The default
  // serialises within this process only. Not reentrant: a holder must not take the same name again.
  virtual Result<StoreLock, IoError> lock(const std::filesystem::path& rel) const;
  // Whether reading several files at once is faster than one after another (stores on disk), so
  // that a load may read a ledger's files on several threads. Calls then come in no fixed order.
  virtual bool reads_in_parallel() const { return false; }
};

// The metadata of what `rel` names, or none when it names nothing the store can reach (missing,
// refused by the sandbox, not permitted). Unlike exists, is_file and is_dir, a failure to look
// that says nothing about the path (out of descriptors or memory, an I/O error) is an error
// here, so it is never taken for a missing file.
Result<std::optional<FileStat>, IoError> stat_if_present(const Store& store,
                                                         const std::filesystem::path& rel);

// The process id in the name of a temporary file of write_atomic (".{name}.tmp-{pid}-{counter}",
// both numbers decimal), or none for any other name.
std::optional<long> temp_file_owner(std::string_view name);

// True when the system says that no process has this id. A process of another user counts as
// running, and so does an unrelated process that took over the id of a dead one: a leftover is
// then kept a while longer, but never is a running process's file taken for a dead one's.
bool process_gone(long pid);

// Removes from the folder `rel` the temporary files of write_atomic whose names begin with
// `name_prefix` (any, when empty) and whose process is gone; every other name is left alone.
// Answers how many were removed; a folder that cannot be listed is an error, a file that cannot
// be removed is skipped.
Result<std::size_t, IoError> remove_stale_temp_files(const Store& store,
                                                     const std::filesystem::path& rel,
                                                     std::string_view name_prefix = {});

// The I/O error of a failed plain_file read: what is not a regular file is "not a regular file",
// any other failure keeps its system error.
IoError plain_read_error(const std::error_code& error);

// Opens the store of a root folder.
class StoreProvider {
 public:
  virtual ~StoreProvider() = default;
  virtual Result<std::shared_ptr<Store>, IoError> open(const std::filesystem::path& root) const = 0;
};

// The stored form of a caller's relative path: its names joined by "/" ("." and empty components
// dropped; empty for the root). A leading "/", "..", or a NUL byte fails with invalid input
// "路径必须是账本根目录内的相对路径".
Result<std::filesystem::path, IoError> normalize_rel(const std::filesystem::path& rel);

}  // namespace ledger_core::store
