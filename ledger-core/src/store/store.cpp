/*
 * Builds the composite operations of Store from smaller calls such as stat, read, write_atomic and
 * read_dir, so what they promise follows from the order of those calls. Paths are relative to the
 * ledger root, and normalize_rel is the purely textual gate that read_placed, resolve_links and
 * lock pass them through. Locking uses one in-process table keyed by full path, so it excludes
 * other threads of this process but not other processes. Free functions recognise temp files by
 * name and remove those whose owning process is gone.
 */
#include "ledger_core/store/store.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "ledger_core/hash.h"
#include "ledger_core/plain_file.h"

namespace ledger_core::store {

namespace {

constexpr const char* kNotRelative = "路径必须是账本根目录内的相对路径";

// In-process lock table behind the default `Store::lock`.
struct LockTable {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> held;
};

// A function-local static is built on first use and C++ makes that initialisation thread-safe, so
// several threads may race for the first lock.
LockTable& lock_table() {
  static LockTable table;
  return table;
}

// Owns one key of the table for as long as it lives, and its destruction is what releases the
// lock. It does not insert the key; Store::lock does that before creating it.
struct TableLock final : StoreLock::Held {
  explicit TableLock(std::string key) : key(std::move(key)) {}
  ~TableLock() override {
    LockTable& table = lock_table();
    {
      std::lock_guard<std::mutex> guard(table.mutex);
      table.held.erase(key);
    }
    // Waiters for different keys share this one condition variable. Waking a single thread could
    // pick one whose key is still held, while the thread that could go on keeps sleeping.
    table.released.notify_all();
  }
  std::string key;
};

}  // namespace

// Works on the text alone and never looks at the disk, so symbolic links go unnoticed. Empty and
// "." components are dropped: "a//./b/" becomes "a/b", and "." becomes the empty path, meaning the
// root itself. A ".." is refused wherever it stands, even in "a/../b".
Result<std::filesystem::path, IoError> normalize_rel(const std::filesystem::path& rel) {
  const std::string& text = rel.native();
  if (!text.empty() && text.front() == '/')
    return make_unexpected(IoError::invalid_input(kNotRelative));
  // System calls take NUL-terminated paths, so an embedded NUL would make them use a shorter path
  // than the one checked here.
  if (text.find('\0') != std::string::npos)
    return make_unexpected(IoError::invalid_input(kNotRelative));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view name(text.data() + pos, end - pos);
    if (name == "..") return make_unexpected(IoError::invalid_input(kNotRelative));
    if (!name.empty() && name != ".") {
      if (!out.empty()) out += '/';
      out.append(name);
    }
    pos = end + 1;
  }
  return std::filesystem::path(std::move(out));
}

// The stat is taken before the read. If the file changes in between, the returned stat describes
// the older state, so comparing it with a later stat can still show the change.
Result<StatedBytes, IoError> Store::read_stat(const std::filesystem::path& rel) const {
  auto st = stat(rel);
  if (!st) return make_unexpected(st.error());
  auto bytes = read(rel);
  if (!bytes) return make_unexpected(bytes.error());
  return StatedBytes{std::move(*bytes), *st};
}

Result<HashedStat, IoError> Store::hash_stat(const std::filesystem::path& rel) const {
  auto read = read_stat(rel);
  if (!read) return make_unexpected(read.error());
  return HashedStat{read->stat, siphash13(read->bytes)};
}

// On an error bytes keeps its former content; it is replaced only once both the stat and the read
// have succeeded.
Result<FileStat, IoError> Store::read_stat_into(const std::filesystem::path& rel,
                                                std::string& bytes) const {
  auto read = read_stat(rel);
  if (!read) return make_unexpected(read.error());
  bytes = std::move(read->bytes);
  return read->stat;
}

Result<FileStat, IoError> Store::read_stat_into_buffer(const std::filesystem::path& rel,
                                                       ReadBuffer& bytes) const {
  auto read = read_stat(rel);
  if (!read) return make_unexpected(read.error());
  bytes.assign(read->bytes);
  return read->stat;
}

Result<std::string, IoError> Store::read_limited(const std::filesystem::path& rel,
                                                 std::uint64_t limit) const {
  auto read = read_stat(rel);
  if (!read) return make_unexpected(read.error());
  if (!read->stat.is_file) return make_unexpected(IoError::other("not a regular file"));
  // A longer file is cut to limit + 1 bytes, which lets the caller tell it from one that just
  // fits: with limit 4, ten bytes come back as five. Because limit is below the size here, limit +
  // 1 cannot overflow.
  if (limit < read->bytes.size()) read->bytes.resize(static_cast<std::size_t>(limit) + 1);
  return std::move(read->bytes);
}

Result<std::string, IoError> Store::read_placed(const std::filesystem::path& rel,
                                                std::uint64_t limit) const {
  auto norm = normalize_rel(rel);
  if (!norm) return make_unexpected(norm.error());
  auto bytes = plain_file::read_below(root(), *norm, limit);
  if (!bytes) return make_unexpected(plain_read_error(bytes.error()));
  return std::move(*bytes);
}

IoError plain_read_error(const std::error_code& error) {
  if (error == std::errc::invalid_argument) return IoError::other("not a regular file");
  return IoError::from_errno(error.value(), "");
}

bool Store::exists(const std::filesystem::path& rel) const { return stat(rel).has_value(); }

Result<std::filesystem::path, IoError> Store::resolve_links(const std::filesystem::path& rel,
                                                            bool) const {
  return normalize_rel(rel);
}

bool Store::is_file(const std::filesystem::path& rel) const {
  auto st = stat(rel);
  return st && st->is_file;
}

bool Store::is_dir(const std::filesystem::path& rel) const {
  auto st = stat(rel);
  return st && st->is_dir;
}

// When the final stat fails the new content has already been written, so an error does not mean
// the old content is still in place.
Result<FileStat, IoError> Store::write_atomic_stat(const std::filesystem::path& rel,
                                                   std::string_view bytes) const {
  if (auto written = write_atomic(rel, bytes); !written) return make_unexpected(written.error());
  return stat(rel);
}

// Rewrites the whole file through write_atomic, starting from empty text when stat_if_present
// reports nothing there. The result is the new total size, not the bytes added: 3 bytes onto 10
// give 13.
Result<std::uint64_t, IoError> Store::append(const std::filesystem::path& rel,
                                             std::string_view bytes) const {
  auto present = stat_if_present(*this, rel);
  if (!present) return make_unexpected(present.error());
  std::string text;
  if (*present) {
    auto read = this->read(rel);
    if (!read) return make_unexpected(read.error());
    text = std::move(*read);
  }
  text.append(bytes);
  if (auto written = write_atomic(rel, text); !written) return make_unexpected(written.error());
  return static_cast<std::uint64_t>(text.size());
}

// Parses from the right, since the name itself may contain dashes or ".tmp-". For ".a-b.tmp-123-4"
// the last dash splits off the counter "4", the last ".tmp-" before it marks the pid, and 123 is
// returned.
std::optional<long> temp_file_owner(std::string_view name) {
  // "." name ".tmp-" pid "-" counter, the name itself not empty.
  if (name.size() < 2 || name.front() != '.') return std::nullopt;
  const std::size_t last_dash = name.rfind('-');
  if (last_dash == std::string_view::npos) return std::nullopt;
  auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(name.substr(last_dash + 1))) return std::nullopt;
  const std::string_view head = name.substr(0, last_dash);
  const std::size_t mark = head.rfind(".tmp-");
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  const std::string_view pid_text = head.substr(mark + 5);
  if (!digits(pid_text)) return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // Digits too large for a long make from_chars report an error, and such a name counts as no temp
  // file.
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0)
    return std::nullopt;
  return pid;
}

Result<std::optional<FileStat>, IoError> stat_if_present(const Store& store,
                                                         const std::filesystem::path& rel) {
  auto stat = store.stat(rel);
  if (stat) return std::optional<FileStat>(*stat);
  switch (stat.error().kind) {
    case IoErrorKind::NotFound:
    case IoErrorKind::PermissionDenied:
    case IoErrorKind::InvalidInput:
      return std::optional<FileStat>();
    default:
      return make_unexpected(stat.error());
  }
}

bool process_gone(long pid) {
  // Zero and negative values address process groups in kill, so they must not reach it; a value
  // beyond pid_t cannot belong to a process.
  if (pid <= 0 || pid > static_cast<long>(std::numeric_limits<pid_t>::max())) return true;
  // Signal 0 delivers nothing and only checks the target. A failure such as EPERM means the
  // process exists, so ESRCH alone counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

Result<std::size_t, IoError> remove_stale_temp_files(const Store& store,
                                                     const std::filesystem::path& rel,
                                                     std::string_view name_prefix) {
  auto names = store.read_dir(rel);
  if (!names) return make_unexpected(names.error());
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!name.starts_with(name_prefix)) continue;
    auto owner = temp_file_owner(name);
    if (!owner || !process_gone(*owner)) continue;
    const std::filesystem::path path = rel.empty() ? std::filesystem::path(name) : rel / name;
    if (!store.is_file(path)) continue;
    // A failed removal is passed over without an error, so the count holds only files really
    // removed.
    if (store.remove_file(path)) ++removed;
  }
  return removed;
}

Result<StoreLock, IoError> Store::lock(const std::filesystem::path& rel) const {
  auto norm = normalize_rel(rel);
  if (!norm) return make_unexpected(norm.error());
  std::string key = (root() / *norm).native();
  LockTable& table = lock_table();
  std::unique_lock<std::mutex> guard(table.mutex);
  // Blocks without a time limit until the key is free. The lock is not re-entrant: a thread that
  // asks again for a path it already holds waits forever.
  table.released.wait(guard, [&] { return table.held.count(key) == 0; });
  table.held.insert(key);
  return StoreLock(std::make_unique<TableLock>(std::move(key)));
}

}  // namespace ledger_core::store
