#include "ledger_core/store/local_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "ledger_core/fd.h"
#include "ledger_core/hash.h"
#include "ledger_core/pages.h"
#include "ledger_core/plain_file.h"
#include "store/utf8.h"

namespace ledger_core::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutsideRoot = "路径越出账本根目录";
constexpr const char* kNoParent = "路径没有父目录";
constexpr const char* kParentMissing = "父目录不存在";
constexpr const char* kReadOnly = "目标只读";
constexpr const char* kRemoveRoot = "不能删除账本根目录";

// Numbers the temporary files of atomic writes for the life of the process.
std::atomic<std::uint64_t> NEXT_TEMP{0};

IoError errno_error(int err) { return IoError::from_errno(err, ""); }
IoError errno_error() { return errno_error(errno); }
IoError ec_error(const std::error_code& ec) { return errno_error(ec.value()); }

std::optional<fs::path> resolve(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(errno_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Flushes a folder's entries to stable storage; a failure is of no consequence to the caller.
void flush_dir(int dir) {
  Fd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::fsync(fd.get());
}

FileStat file_stat(const struct stat& st) {
  FileStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  out.is_file = S_ISREG(st.st_mode);
  out.is_dir = S_ISDIR(st.st_mode);
  return out;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& comps, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < comps.size(); ++i) {
    if (!out.empty()) out += '/';
    out += comps[i];
  }
  return out;
}

// What one name in a folder is, seen without following it.
struct Entry {
  enum { Missing, Link, Other, Failed } kind = Missing;
  std::string target;  // of a link
  int err = 0;         // of a failure
};

Entry look(int dir, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINVAL) return {Entry::Other, {}, 0};
      if (errno == ENOENT) return {Entry::Missing, {}, 0};
      return {Entry::Failed, {}, errno};
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return {Entry::Link, std::move(buf), 0};
    }
    buf.resize(buf.size() * 2);
  }
}

// The names in a folder, "." and ".." aside; the descriptor stays open and keeps its position.
Result<std::vector<std::string>, IoError> list_names(int dir) {
  Fd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.ok()) return make_unexpected(errno_error());
  DIR* stream = ::fdopendir(own.get());
  if (stream == nullptr) return make_unexpected(errno_error());
  own.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return make_unexpected(errno_error(err));
  return names;
}

// Deletes the folder `name` in `parent` with everything in it, never following a link.
//
// A plugin package can be thousands of folders deep, so the walk keeps no recursion and no
// descriptor per level: each folder's names are read whole when it is entered, and the walk
// climbs back through "..". The folder reached that way must be the one the walk came from, so a
// tree moved away meanwhile is never continued in the wrong place.
Result<void, IoError> remove_tree(int parent, const std::string& name) {
  struct Level {
    std::string name;                // in the folder above
    std::vector<std::string> names;  // still to remove
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<Level> path;
  Fd here;  // the folder of path.back()
  auto descend = [&](Fd fd, std::string child) -> Result<void, IoError> {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return make_unexpected(errno_error());
    auto names = list_names(fd.get());
    if (!names) return make_unexpected(names.error());
    path.push_back(Level{std::move(child), std::move(*names), st.st_dev, st.st_ino});
    here = std::move(fd);
    return {};
  };
  constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd top(::openat(parent, name.c_str(), kOpenFolder));
  if (!top.ok()) return make_unexpected(errno_error());
  if (auto entered = descend(std::move(top), name); !entered) return entered;
  while (!path.empty()) {
    Level& level = path.back();
    if (!level.names.empty()) {
      const std::string child = std::move(level.names.back());
      level.names.pop_back();
      struct stat st;
      if (::fstatat(here.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return make_unexpected(errno_error());
      }
      if (S_ISDIR(st.st_mode)) {
        Fd fd(::openat(here.get(), child.c_str(), kOpenFolder));
        if (fd.ok()) {
          if (auto entered = descend(std::move(fd), child); !entered) return entered;
          continue;
        }
        // Swapped for a link or a file since it was looked at: that entry goes as it is.
        if (errno != ELOOP && errno != ENOTDIR) return make_unexpected(errno_error());
      }
      if (::unlinkat(here.get(), child.c_str(), 0) != 0 && errno != ENOENT)
        return make_unexpected(errno_error());
      continue;
    }
    const std::string done = std::move(level.name);
    path.pop_back();
    if (path.empty()) {
      here.reset();
      if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0)
        return make_unexpected(errno_error());
      return {};
    }
    Fd up(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.ok()) return make_unexpected(errno_error());
    struct stat st;
    if (::fstat(up.get(), &st) != 0) return make_unexpected(errno_error());
    if (st.st_dev != path.back().dev || st.st_ino != path.back().ino)
      return make_unexpected(IoError::other("folder moved while it was removed"));
    here = std::move(up);
    if (::unlinkat(here.get(), done.c_str(), AT_REMOVEDIR) != 0)
      return make_unexpected(errno_error());
  }
  return {};
}

struct FlockHeld final : StoreLock::Held {
  explicit FlockHeld(int fd) : fd(fd) {}
  ~FlockHeld() override {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  int fd;
};

// ".{name}.tmp-{pid}-{counter}", the name cut short (at a character boundary) where the whole
// would not fit in one file name: a target whose own name is near the limit can still be written.
std::string temp_name(const std::string& base, const std::string& pid_part, std::uint64_t n) {
  const std::string counter = std::to_string(n);
  const std::size_t fixed = 1 + pid_part.size() + counter.size();
  std::size_t keep = base.size();
  if (fixed + keep > NAME_MAX) {
    keep = NAME_MAX - fixed;
    while (keep > 1 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string name;
  name.reserve(fixed + keep);
  name += '.';
  name.append(base, 0, keep);
  name += pid_part;
  name += counter;
  return name;
}

constexpr int kMaxLinks = 40;
constexpr std::uint64_t kProbeAbove = std::uint64_t(1) << 28;

// Buffers of at least this size are large: see read_room and read_stat_into.
constexpr std::size_t kLargeRead = std::size_t{1} << 20;

// The room a file of `bytes` is read into when the buffer at hand is too small. A large one is
// rounded up to whole 256 KiB, so that a buffer one file was read into takes the next file of
// about its size too, instead of being given up for fresh memory a few bytes larger. Room never
// written is never backed.
std::size_t read_room(std::size_t bytes) {
  constexpr std::size_t kRound = std::size_t{256} << 10;
  if (bytes < kLargeRead) return bytes;
  return bytes > SIZE_MAX - kRound ? bytes : (bytes + kRound - 1) / kRound * kRound;
}

IoError outside() { return IoError::permission_denied(kOutsideRoot); }

}  // namespace

Result<std::shared_ptr<LocalStore>, IoError> LocalStore::create(const fs::path& root) {
  if (root.empty()) return make_unexpected(errno_error(EINVAL));
  // The system cuts a path at a NUL byte, so such a root would open another folder.
  if (root.native().find('\0') != std::string::npos) return make_unexpected(errno_error(EINVAL));
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (ec) return make_unexpected(ec_error(ec));
  if (auto canon = resolve(abs)) {
    abs = std::move(*canon);
  } else {
    // A folder not created yet: its nearest existing ancestor is resolved and the missing rest
    // kept. Were a link on the way kept unresolved, the folder once created would resolve outside
    // the root and every path in it would be refused.
    fs::path missing;
    for (fs::path p = abs; p.has_relative_path(); p = p.parent_path()) {
      missing = missing.empty() ? p.filename() : p.filename() / missing;
      if (auto ancestor = resolve(p.parent_path())) {
        // The ancestor is free of links, so "." and ".." in the rest can be taken lexically.
        abs = (*ancestor / missing).lexically_normal();
        break;
      }
    }
    // No trailing separator, so component comparisons hold.
    std::string text = abs.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    abs = fs::path(std::move(text));
  }
  return std::shared_ptr<LocalStore>(new LocalStore(std::move(abs)));
}

// The outcome of resolving a path: the folder that holds its last component and that name.
struct LocalStore::Walk {
  Fd dir;                          // not open when `missing` is set
  std::string name;                // empty when the path names the folder `dir` itself
  std::vector<std::string> comps;  // the path below the root that was reached
  int missing = 0;  // errno of a folder on the way that is missing or cannot be opened
};

LocalStore::~LocalStore() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

bool LocalStore::inside_root(const fs::path& canonical_path) const {
  auto r = root_.begin();
  auto p = canonical_path.begin();
  for (; r != root_.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == canonical_path.end() || *p != *r) return false;
  }
  return true;
}

Result<void, IoError> LocalStore::bind_folder(int folder) {
  const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return make_unexpected(errno_error());
  std::lock_guard<std::mutex> guard(root_mutex_);
  if (root_fd_ >= 0) ::close(root_fd_);
  root_fd_ = fd;
  bound_ = true;
  return {};
}

int LocalStore::open_root(bool create) const {
  std::lock_guard<std::mutex> guard(root_mutex_);
  struct stat st;
  if (bound_) {
    // The folder itself, never what its path names now: a deleted one stays gone.
    if (::fstat(root_fd_, &st) != 0 || st.st_nlink == 0) return -ENOENT;
    const int fd = ::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0);
    return fd < 0 ? -errno : fd;
  }
  // A root folder deleted (and perhaps made again) since it was opened is opened anew.
  if (root_fd_ >= 0 && (::fstat(root_fd_, &st) != 0 || st.st_nlink == 0)) {
    ::close(root_fd_);
    root_fd_ = -1;
  }
  if (root_fd_ < 0) {
    // Not O_DIRECTORY: a root that is a file still answers stat; walking into it fails.
    int fd = ::open(root_.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      std::error_code ec;
      fs::create_directories(root_, ec);
      if (ec) return -ec.value();
      fd = ::open(root_.c_str(), O_PATH | O_CLOEXEC);
    }
    if (fd < 0) return -errno;
    root_fd_ = fd;
  }
  const int fd = ::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? -errno : fd;
}

// The path below the root that a link found at `at` leads to, or none when it leads out of the
// root. The folders in `at` were reached from the root without links, and the root is canonical,
// so ".." in the target can be taken by its text.
std::optional<std::vector<std::string>> LocalStore::link_target(const std::vector<std::string>& at,
                                                                std::string_view target) const {
  fs::path abs = !target.empty() && target.front() == '/'
                     ? fs::path(std::string(target))
                     : root_ / join(at, at.size()) / std::string(target);
  abs = abs.lexically_normal();
  auto below = [&](const fs::path& p) -> std::optional<std::vector<std::string>> {
    if (!inside_root(p)) return std::nullopt;
    std::vector<std::string> out;
    auto it = p.begin();
    for (auto r = root_.begin(); r != root_.end(); ++r) {
      if (!r->empty()) ++it;
    }
    for (; it != p.end(); ++it) {
      if (!it->empty() && it->native() != "/" && it->native() != ".") out.push_back(it->native());
    }
    return out;
  };
  if (auto inside = below(abs)) return inside;
  // The target may name the root by another of its names (through a link above the root). Only
  // the part outside the root is resolved this way: what lies below the root is walked again.
  if (auto real = resolve(abs)) return below(*real);
  if (auto parent = resolve(abs.parent_path())) return below(*parent / abs.filename());
  return std::nullopt;
}

Result<LocalStore::Walk, IoError> LocalStore::walk(const fs::path& rel, Last last) const {
  auto norm = normalize_rel(rel);
  if (!norm) return make_unexpected(norm.error());
  std::vector<std::string> comps = split(norm->native());
  // The number of leading components that must exist because a followed link names them.
  std::size_t must_exist = 0;
  int links = 0;
  for (;;) {
    Walk w;
    const int root = open_root(last == Last::Create);
    if (root < 0) {
      if (last == Last::Create) return make_unexpected(errno_error(-root));
      w.missing = -root;
      w.comps = std::move(comps);
      return w;
    }
    w.dir = Fd(root);
    bool restart = false;
    for (std::size_t i = 0; i < comps.size() && !restart; ++i) {
      const std::string& name = comps[i];
      const bool is_last = i + 1 == comps.size();
      if (is_last && last == Last::Keep) {
        w.name = name;
        w.comps = std::move(comps);
        return w;
      }
      Entry entry = look(w.dir.get(), name);
      if (entry.kind == Entry::Link) {
        if (++links > kMaxLinks) return make_unexpected(outside());
        const std::vector<std::string> at(comps.begin(), comps.begin() + i);
        auto target = link_target(at, entry.target);
        if (!target) return make_unexpected(outside());
        const std::size_t still = must_exist > i + 1 ? must_exist - (i + 1) : 0;
        must_exist = target->size() + still;
        target->insert(target->end(), comps.begin() + i + 1, comps.end());
        comps = std::move(*target);
        restart = true;
        break;
      }
      if (entry.kind == Entry::Failed) {
        w.missing = entry.err;
        w.dir.reset();
        w.comps = std::move(comps);
        return w;
      }
      if (entry.kind == Entry::Missing) {
        // A link whose target is missing dangles; what it would create could land anywhere.
        if (i < must_exist) return make_unexpected(outside());
        if (last == Last::Create) {
          if (::mkdirat(w.dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            return make_unexpected(errno_error());
        } else if (is_last) {
          w.name = name;
          w.comps = std::move(comps);
          return w;
        } else {
          w.missing = ENOENT;
          w.dir.reset();
          w.comps = std::move(comps);
          return w;
        }
      } else if (is_last && last == Last::Follow) {
        w.name = name;
        w.comps = std::move(comps);
        return w;
      }
      Fd next(::openat(w.dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.ok()) {
        const int err = errno;
        // Swapped for a link since it was looked at: start again from the root.
        if (look(w.dir.get(), name).kind == Entry::Link) {
          if (++links > kMaxLinks) return make_unexpected(outside());
          restart = true;
          break;
        }
        if (err == ENOENT && i < must_exist) return make_unexpected(outside());
        if (last == Last::Create)
          return make_unexpected(errno_error(err == ENOTDIR ? EEXIST : err));
        w.missing = err;
        w.dir.reset();
        w.comps = std::move(comps);
        return w;
      }
      w.dir = std::move(next);
    }
    if (!restart) {
      w.comps = std::move(comps);
      return w;
    }
  }
}

Result<fs::path, IoError> LocalStore::full(const fs::path& rel) const {
  auto w = walk(rel, Last::Follow);
  if (!w) return make_unexpected(w.error());
  return w->comps.empty() ? root_ : root_ / join(w->comps, w->comps.size());
}

Result<void, IoError> LocalStore::ensure_allowed(const fs::path& rel) const {
  auto w = walk(rel, Last::Follow);
  if (!w) return make_unexpected(w.error());
  return {};
}

Result<fs::path, IoError> LocalStore::resolve_links(const fs::path& rel, bool follow_last) const {
  auto w = walk(rel, follow_last ? Last::Follow : Last::Keep);
  if (!w) return make_unexpected(w.error());
  return w->comps.empty() ? fs::path() : fs::path(join(w->comps, w->comps.size()));
}

Result<std::string, IoError> LocalStore::read(const fs::path& rel) const {
  auto read = read_stat(rel);
  if (!read) return make_unexpected(read.error());
  return std::move(read->bytes);
}

Result<std::string, IoError> LocalStore::read_limited(const fs::path& rel,
                                                      std::uint64_t limit) const {
  auto w = walk(rel, Last::Follow);
  if (!w) return make_unexpected(w.error());
  if (w->missing != 0) return make_unexpected(errno_error(w->missing));
  if (w->name.empty()) return make_unexpected(errno_error(EISDIR));
  // The reading of files that others place, on the file the walk reached (a FIFO cannot block
  // the open, only a regular file is read).
  auto bytes = plain_file::read_opened(
      Fd(::openat(w->dir.get(), w->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)),
      limit);
  if (!bytes) return make_unexpected(plain_read_error(bytes.error()));
  return std::move(*bytes);
}

Result<std::string, IoError> LocalStore::read_placed(const fs::path& rel,
                                                     std::uint64_t limit) const {
  auto norm = normalize_rel(rel);
  if (!norm) return make_unexpected(norm.error());
  const std::vector<std::string> comps = split(norm->native());
  if (comps.empty()) return make_unexpected(errno_error(EISDIR));
  const int root = open_root(false);
  if (root < 0) return make_unexpected(errno_error(-root));
  Fd dir(root);
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    Fd next(::openat(dir.get(), comps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      const int err = errno;
      // With O_PATH a link fails as "not a directory", like a file does; the link is missing.
      if (err == ENOTDIR && look(dir.get(), comps[i]).kind == Entry::Link)
        return make_unexpected(errno_error(ENOENT));
      return make_unexpected(errno_error(err));
    }
    dir = std::move(next);
  }
  // A FIFO cannot block the open; only a regular file is read.
  auto bytes = plain_file::read_opened(
      Fd(::openat(dir.get(), comps.back().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)),
      limit);
  if (!bytes) return make_unexpected(plain_read_error(bytes.error()));
  return std::move(*bytes);
}

Result<StatedBytes, IoError> LocalStore::read_stat(const fs::path& rel) const {
  StatedBytes out;
  auto stat = read_stat_into(rel, out.bytes);
  if (!stat) return make_unexpected(stat.error());
  out.stat = *stat;
  return out;
}

struct LocalStore::OpenRead {
  Fd fd;
  struct stat st;
};

Result<LocalStore::OpenRead, IoError> LocalStore::open_read(const fs::path& rel) const {
  auto w = walk(rel, Last::Follow);
  if (!w) return make_unexpected(w.error());
  if (w->missing != 0) return make_unexpected(errno_error(w->missing));
  if (w->name.empty()) return make_unexpected(errno_error(EISDIR));
  // O_NONBLOCK so that a FIFO planted in the ledger cannot hang the open; only regular files
  // are read.
  OpenRead open{
      Fd(::openat(w->dir.get(), w->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)),
      {}};
  if (!open.fd.ok()) return make_unexpected(errno_error());
  if (::fstat(open.fd.get(), &open.st) != 0) return make_unexpected(errno_error());
  if (S_ISDIR(open.st.st_mode)) return make_unexpected(errno_error(EISDIR));
  if (!S_ISREG(open.st.st_mode)) return make_unexpected(IoError::other("not a regular file"));
  return open;
}

Result<HashedStat, IoError> LocalStore::hash_stat(const fs::path& rel) const {
  auto open = open_read(rel);
  if (!open) return make_unexpected(open.error());
  // The hash starts with the length, which is known only once the file is read to its end: the
  // size from fstat is taken, and a file whose length turns out otherwise (written in place
  // meanwhile) is read whole after all.
  const auto size = static_cast<std::uint64_t>(open->st.st_size);
  SipHash13 hash(size);
  std::uint64_t total = 0;
  char piece[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(open->fd.get(), piece, sizeof piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(errno_error());
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > size) break;
    hash.update(std::string_view(piece, static_cast<std::size_t>(n)));
  }
  if (total != size) return Store::hash_stat(rel);
  return HashedStat{file_stat(open->st), hash.finish()};
}

namespace {

// Reads the file open at `fd`, of metadata `st`, into `bytes` (a string), using its room where it
// suffices.
template <class Bytes>
Result<FileStat, IoError> read_opened_into(const Fd& fd, const struct stat& st, Bytes& bytes) {
  FileStat stat = file_stat(st);
  // A file too large for memory (a sparse one needs no disk to be so) is an error, not a throw.
  // A large size is first asked of the allocator without an exception: some allocators (those of
  // the sanitizers among them) end the process instead of throwing when `new` cannot be met.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size >= kProbeAbove) {
    void* probe = size < SIZE_MAX ? std::malloc(static_cast<std::size_t>(size) + 1) : nullptr;
    if (probe == nullptr) return make_unexpected(errno_error(ENOMEM));
    std::free(probe);
  }
  try {
    // Room for the size the file had, plus one byte, so that reaching the end needs no further
    // call when the file did not grow meanwhile.
    bytes.clear();
    const std::size_t needed = static_cast<std::size_t>(size) + 1;
    if (bytes.capacity() < needed) {
      // A large buffer too small for this file is given up, its pages back at once rather than
      // when the allocator gets round to it (a small one is left to the allocator: giving pages
      // back costs every thread of the process a moment); the new one is sized to take the
      // next file of about this size too.
      if (bytes.capacity() >= kLargeRead) release_pages(bytes.data(), bytes.capacity());
      bytes.reserve(read_room(needed));
    }
    prefer_huge_pages(bytes.data(), bytes.capacity());
    // A buffer of a megabyte or more is filled in huge pages (the hint above), each backed as the
    // read reaches it (see populate_pages); a smaller one is populated first.
    if (bytes.capacity() >= kLargeArrayBytes) {
      bytes.resize(static_cast<std::size_t>(size) + 1);
    } else {
      grow_populated(bytes, static_cast<std::size_t>(size) + 1);
    }
    std::size_t filled = 0;
    for (;;) {
      if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
      const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_unexpected(errno_error());
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
  } catch (const std::bad_alloc&) {
    return make_unexpected(errno_error(ENOMEM));
  } catch (const std::length_error&) {
    return make_unexpected(errno_error(ENOMEM));
  }
  // The metadata describes the bytes read: a file that changed size while it was read (written
  // in place by someone) gets the size actually read.
  stat.size = bytes.size();
  return stat;
}

}  // namespace

Result<FileStat, IoError> LocalStore::read_stat_into(const fs::path& rel,
                                                     std::string& bytes) const {
  auto open = open_read(rel);
  if (!open) return make_unexpected(open.error());
  return read_opened_into(open->fd, open->st, bytes);
}

Result<FileStat, IoError> LocalStore::read_stat_into_buffer(const fs::path& rel,
                                                            ReadBuffer& bytes) const {
  auto open = open_read(rel);
  if (!open) return make_unexpected(open.error());
  return read_opened_into(open->fd, open->st, bytes);
}

Result<void, IoError> LocalStore::write(const fs::path& rel, std::string_view bytes) const {
  auto w = walk(rel, Last::Follow);
  if (!w) return make_unexpected(w.error());
  if (w->missing != 0) return make_unexpected(errno_error(w->missing));
  if (w->name.empty()) return make_unexpected(errno_error(EISDIR));
  Fd fd(::openat(w->dir.get(), w->name.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd.ok()) return make_unexpected(errno_error());
  auto written = write_all(fd.get(), bytes);
  if (!written) return written;
  if (fd.close() != 0) return make_unexpected(errno_error());
  return {};
}

Result<std::uint64_t, IoError> LocalStore::append(const fs::path& rel,
                                                  std::string_view bytes) const {
  auto w = walk(rel, Last::Follow);
  if (!w) return make_unexpected(w.error());
  if (w->missing != 0) return make_unexpected(errno_error(w->missing));
  if (w->name.empty()) return make_unexpected(errno_error(EISDIR));
  Fd fd(::openat(w->dir.get(), w->name.c_str(),
                 O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd.ok()) return make_unexpected(errno_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return make_unexpected(errno_error());
  if (!S_ISREG(st.st_mode)) return make_unexpected(IoError::other("not a regular file"));
  if (auto written = write_all(fd.get(), bytes); !written) {
    // What went in comes out again; should even that fail, the error stands.
    (void)::ftruncate(fd.get(), st.st_size);
    return make_unexpected(written.error());
  }
  if (::fstat(fd.get(), &st) != 0) return make_unexpected(errno_error());
  if (fd.close() != 0) return make_unexpected(errno_error());
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void, IoError> LocalStore::remove_file(const fs::path& rel) const {
  // The path is checked as it resolves (a link must stay inside the root), but what goes is the
  // entry itself: removing a link removes the link, never what it points to.
  auto resolved = walk(rel, Last::Follow);
  if (!resolved) return make_unexpected(resolved.error());
  if (resolved->missing == 0 && resolved->comps.empty())
    return make_unexpected(IoError::permission_denied(kRemoveRoot));
  auto w = walk(rel, Last::Keep);
  if (!w) return make_unexpected(w.error());
  if (w->missing != 0) return make_unexpected(errno_error(w->missing));
  if (w->name.empty()) return make_unexpected(IoError::permission_denied(kRemoveRoot));
  if (::unlinkat(w->dir.get(), w->name.c_str(), 0) != 0) return make_unexpected(errno_error());
  return {};
}

Result<void, IoError> LocalStore::remove_dir_all(const fs::path& rel) const {
  auto w = walk(rel, Last::Follow);
  if (!w) return make_unexpected(w.error());
  // Also covers a link inside the ledger that resolves to the root.
  if (w->missing == 0 && w->comps.empty())
    return make_unexpected(IoError::permission_denied(kRemoveRoot));
  if (w->missing != 0) return make_unexpected(errno_error(w->missing));
  struct stat st;
  if (::fstatat(w->dir.get(), w->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return make_unexpected(errno_error());
  if (!S_ISDIR(st.st_mode)) return make_unexpected(errno_error(ENOTDIR));
  return remove_tree(w->dir.get(), w->name);
}

Result<void, IoError> LocalStore::rename(const fs::path& from, const fs::path& to) const {
  // Both paths are checked as they resolve; the rename then moves the entries themselves, so a
  // link is renamed as a link.
  for (const fs::path* p : {&from, &to}) {
    auto resolved = walk(*p, Last::Follow);
    if (!resolved) return make_unexpected(resolved.error());
  }
  auto src = walk(from, Last::Keep);
  if (!src) return make_unexpected(src.error());
  if (src->missing != 0) return make_unexpected(errno_error(src->missing));
  auto dst = walk(to, Last::Keep);
  if (!dst) return make_unexpected(dst.error());
  if (dst->missing != 0) return make_unexpected(errno_error(dst->missing));
  if (src->name.empty() || dst->name.empty()) return make_unexpected(errno_error(EBUSY));
  if (::renameat(src->dir.get(), src->name.c_str(), dst->dir.get(), dst->name.c_str()) != 0)
    return make_unexpected(errno_error());
  return {};
}

Result<void, IoError> LocalStore::create_dir_all(const fs::path& rel) const {
  auto w = walk(rel, Last::Create);
  if (!w) return make_unexpected(w.error());
  return {};
}

Result<std::vector<std::string>, IoError> LocalStore::read_dir(const fs::path& rel) const {
  auto w = walk(rel, Last::Follow);
  if (!w) return make_unexpected(w.error());
  if (w->missing != 0) return make_unexpected(errno_error(w->missing));
  Fd fd(::openat(w->dir.get(), w->name.empty() ? "." : w->name.c_str(),
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return make_unexpected(errno_error());
  auto names = list_names(fd.get());
  if (!names) return make_unexpected(names.error());
  for (std::string& name : *names) name = detail::utf8_lossy(name);
  // std::string compares as unsigned bytes, which is the order of the UTF-8 text.
  std::stable_sort(names->begin(), names->end());
  return names;
}

Result<FileStat, IoError> LocalStore::stat(const fs::path& rel) const {
  auto w = walk(rel, Last::Follow);
  if (!w) return make_unexpected(w.error());
  if (w->missing != 0) return make_unexpected(errno_error(w->missing));
  struct stat st;
  const int rc = w->name.empty()
                     ? ::fstatat(w->dir.get(), "", &st, AT_EMPTY_PATH)
                     : ::fstatat(w->dir.get(), w->name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return make_unexpected(errno_error());
  return file_stat(st);
}

Result<void, IoError> LocalStore::write_atomic(const fs::path& rel, std::string_view bytes) const {
  auto written = write_atomic_stat(rel, bytes);
  if (!written) return make_unexpected(written.error());
  return {};
}

Result<FileStat, IoError> LocalStore::write_atomic_stat(const fs::path& rel,
                                                        std::string_view bytes) const {
  auto w = walk(rel, Last::Follow);
  if (!w) return make_unexpected(w.error());
  // The root's own parent lies outside the ledger, so the root has no parent here.
  if (w->missing == 0 && w->name.empty())
    return make_unexpected(IoError::permission_denied(kNoParent));
  if (w->missing != 0) {
    // Only a folder that is not there (or not open to this user) is a missing parent; a failure
    // to look (out of descriptors, an I/O error) is reported as what it is.
    if (w->missing == ENOENT || w->missing == ENOTDIR || w->missing == EACCES)
      return make_unexpected(IoError::permission_denied(kParentMissing));
    return make_unexpected(errno_error(w->missing));
  }
  const int dir = w->dir.get();
  struct stat st;
  std::optional<mode_t> kept_mode;
  if (::fstatat(dir, w->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if ((st.st_mode & 0222) == 0) return make_unexpected(IoError::permission_denied(kReadOnly));
    if (S_ISREG(st.st_mode)) kept_mode = st.st_mode & 0777;
  }

  const std::string& file_name = w->name;
  const std::string base = !detail::is_utf8(file_name) ? "ledger" : file_name;
  const std::string pid_part = ".tmp-" + std::to_string(::getpid()) + "-";
  // O_EXCL and O_NOFOLLOW: the temporary name must be ours alone and never a planted link. A name
  // left behind by a killed process with a reused pid is skipped by taking the next number.
  std::string temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
    temp = temp_name(base, pid_part, NEXT_TEMP.fetch_add(1));
    raw_fd =
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (raw_fd < 0 && errno != EEXIST) break;
  }
  if (raw_fd < 0) return make_unexpected(errno_error());
  Fd fd(raw_fd);

  // The replacement keeps the permissions of the file it replaces, so a journal the user made
  // private does not become readable by others.
  Result<void, IoError> written;
  FileStat stat_out;
  if (kept_mode && ::fchmod(fd.get(), *kept_mode) != 0) written = make_unexpected(errno_error());
  if (written) written = write_all(fd.get(), bytes);
  if (written) {
    // Data on disk before the rename, so a crash never leaves the new name with missing bytes.
    ::fsync(fd.get());
    // The rename keeps size and modification time, so this describes the file put in place.
    if (::fstat(fd.get(), &st) != 0) written = make_unexpected(errno_error());
    stat_out = file_stat(st);
  }
  if (written && fd.close() != 0) written = make_unexpected(errno_error());
  if (!written) {
    ::unlinkat(dir, temp.c_str(), 0);
    return make_unexpected(written.error());
  }
  if (::renameat(dir, temp.c_str(), dir, w->name.c_str()) != 0) {
    const IoError err = errno_error();
    ::unlinkat(dir, temp.c_str(), 0);
    return make_unexpected(err);
  }
  flush_dir(dir);
  return stat_out;
}

Result<StoreLock, IoError> LocalStore::lock(const fs::path& rel) const {
  auto w = walk(rel, Last::Follow);
  if (!w) return make_unexpected(w.error());
  if (w->missing != 0) return make_unexpected(errno_error(w->missing));
  if (w->name.empty()) return make_unexpected(errno_error(EISDIR));
  Fd fd(::openat(w->dir.get(), w->name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.ok()) return make_unexpected(errno_error());
  // flock belongs to the open file description, so it excludes other threads that opened the
  // file themselves just as it excludes other processes.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return make_unexpected(errno_error());
  }
  return StoreLock(std::make_unique<FlockHeld>(fd.release()));
}

std::ostream& operator<<(std::ostream& os, const LocalStore& store) {
  return os << "LocalStore { root: " << store.root() << " }";
}

Result<std::shared_ptr<Store>, IoError> LocalStoreProvider::open(const fs::path& root) const {
  auto store = LocalStore::create(root);
  if (!store) return make_unexpected(store.error());
  return std::shared_ptr<Store>(std::move(*store));
}

}  // namespace ledger_core::store
