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
#include <cstdlib>
#include <new>
#include <ostream>
#include <stdexcept>
#include <system_error>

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

bool is_link(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now, reporting the failure (a delayed write error can surface here).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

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

// Flushes an object to stable storage; failures are of no consequence to the caller.
void flush_path(const fs::path& p, int extra_flags) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

struct FlockHeld final : StoreLock::Held {
  explicit FlockHeld(int fd) : fd(fd) {}
  ~FlockHeld() override {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  int fd;
};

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

bool LocalStore::inside_root(const fs::path& canonical_path) const {
  auto r = root_.begin();
  auto p = canonical_path.begin();
  for (; r != root_.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == canonical_path.end() || *p != *r) return false;
  }
  return true;
}

Result<fs::path, IoError> LocalStore::full(const fs::path& rel) const {
  auto norm = normalize_rel(rel);
  if (!norm) return make_unexpected(norm.error());
  const fs::path candidate = norm->empty() ? root_ : root_ / *norm;
  if (auto canon = resolve(candidate)) {
    if (!inside_root(*canon)) return make_unexpected(IoError::permission_denied(kOutsideRoot));
    return std::move(*canon);
  }
  // The candidate does not resolve. Find its nearest ancestor (at most the root) that does, and
  // look at the next component: a link there dangles or loops, and following it when creating the
  // object could land anywhere, so it is refused like any other escape.
  std::vector<fs::path> chain;  // candidate, its parent, ... down to the root
  for (fs::path p = candidate;; p = p.parent_path()) {
    chain.push_back(p);
    if (p.native().size() <= root_.native().size()) break;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto canon = resolve(chain[i]);
    if (!canon) continue;
    if (!inside_root(*canon)) return make_unexpected(IoError::permission_denied(kOutsideRoot));
    if (is_link(chain[i - 1])) return make_unexpected(IoError::permission_denied(kOutsideRoot));
    return candidate;
  }
  if (is_link(candidate)) return make_unexpected(IoError::permission_denied(kOutsideRoot));
  // Not even the root resolves.
  return candidate;
}

Result<void, IoError> LocalStore::ensure_allowed(const fs::path& rel) const {
  auto p = full(rel);
  if (!p) return make_unexpected(p.error());
  return {};
}

Result<std::string, IoError> LocalStore::read(const fs::path& rel) const {
  auto p = full(rel);
  if (!p) return make_unexpected(p.error());
  // O_NONBLOCK so that a FIFO planted in the ledger cannot hang the open; only regular files
  // are read.
  Fd fd(::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.ok()) return make_unexpected(errno_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return make_unexpected(errno_error());
  if (S_ISDIR(st.st_mode)) return make_unexpected(errno_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return make_unexpected(IoError::other("not a regular file"));
  std::string out;
  // A file too large for memory (a sparse one needs no disk to be so) is an error, not a throw.
  try {
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_unexpected(errno_error());
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return make_unexpected(errno_error(ENOMEM));
  } catch (const std::length_error&) {
    return make_unexpected(errno_error(ENOMEM));
  }
  return out;
}

Result<void, IoError> LocalStore::write(const fs::path& rel, std::string_view bytes) const {
  auto p = full(rel);
  if (!p) return make_unexpected(p.error());
  Fd fd(
      ::open(p->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd.ok()) return make_unexpected(errno_error());
  auto written = write_all(fd.get(), bytes);
  if (!written) return written;
  if (fd.close() != 0) return make_unexpected(errno_error());
  return {};
}

Result<void, IoError> LocalStore::remove_file(const fs::path& rel) const {
  auto p = full(rel);
  if (!p) return make_unexpected(p.error());
  if (*p == root_) return make_unexpected(IoError::permission_denied(kRemoveRoot));
  if (::unlink(p->c_str()) != 0) return make_unexpected(errno_error());
  return {};
}

Result<void, IoError> LocalStore::remove_dir_all(const fs::path& rel) const {
  auto p = full(rel);
  if (!p) return make_unexpected(p.error());
  // Also covers a link inside the ledger that resolves to the root.
  if (*p == root_) return make_unexpected(IoError::permission_denied(kRemoveRoot));
  struct stat st;
  if (::lstat(p->c_str(), &st) != 0) return make_unexpected(errno_error());
  if (!S_ISDIR(st.st_mode)) return make_unexpected(errno_error(ENOTDIR));
  // remove_all never follows links inside the tree.
  std::error_code ec;
  fs::remove_all(*p, ec);
  if (ec) return make_unexpected(ec_error(ec));
  return {};
}

Result<void, IoError> LocalStore::rename(const fs::path& from, const fs::path& to) const {
  auto src = full(from);
  if (!src) return make_unexpected(src.error());
  auto dst = full(to);
  if (!dst) return make_unexpected(dst.error());
  if (::rename(src->c_str(), dst->c_str()) != 0) return make_unexpected(errno_error());
  return {};
}

Result<void, IoError> LocalStore::create_dir_all(const fs::path& rel) const {
  auto p = full(rel);
  if (!p) return make_unexpected(p.error());
  std::error_code ec;
  fs::create_directories(*p, ec);
  if (ec) return make_unexpected(ec_error(ec));
  if (!fs::is_directory(*p, ec)) return make_unexpected(errno_error(EEXIST));
  return {};
}

Result<std::vector<std::string>, IoError> LocalStore::read_dir(const fs::path& rel) const {
  auto p = full(rel);
  if (!p) return make_unexpected(p.error());
  DIR* dir = ::opendir(p->c_str());
  if (dir == nullptr) return make_unexpected(errno_error());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return make_unexpected(errno_error(err));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.push_back(detail::utf8_lossy(name));
  }
  // std::string compares as unsigned bytes, which is the order of the UTF-8 text.
  std::stable_sort(names.begin(), names.end());
  return names;
}

Result<FileStat, IoError> LocalStore::stat(const fs::path& rel) const {
  auto p = full(rel);
  if (!p) return make_unexpected(p.error());
  struct stat st;
  if (::stat(p->c_str(), &st) != 0) return make_unexpected(errno_error());
  FileStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  out.is_file = S_ISREG(st.st_mode);
  out.is_dir = S_ISDIR(st.st_mode);
  return out;
}

Result<void, IoError> LocalStore::write_atomic(const fs::path& rel, std::string_view bytes) const {
  auto target = full(rel);
  if (!target) return make_unexpected(target.error());
  // The root's own parent lies outside the ledger, so the root has no parent here.
  const fs::path parent = target->parent_path();
  if (*target == root_ || parent.empty() || parent == *target) {
    return make_unexpected(IoError::permission_denied(kNoParent));
  }
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0)
    return make_unexpected(IoError::permission_denied(kParentMissing));
  std::optional<mode_t> kept_mode;
  if (::stat(target->c_str(), &st) == 0) {
    if ((st.st_mode & 0222) == 0) return make_unexpected(IoError::permission_denied(kReadOnly));
    if (S_ISREG(st.st_mode)) kept_mode = st.st_mode & 0777;
  }

  const std::string file_name = target->filename().native();
  const std::string base = file_name.empty() || !detail::is_utf8(file_name) ? "ledger" : file_name;
  const std::string prefix = "." + base + ".tmp-" + std::to_string(::getpid()) + "-";
  // O_EXCL and O_NOFOLLOW: the temporary name must be ours alone and never a planted link. A name
  // left behind by a killed process with a reused pid is skipped by taking the next number.
  fs::path temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
    temp = parent / (prefix + std::to_string(NEXT_TEMP.fetch_add(1)));
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (raw_fd < 0 && errno != EEXIST) break;
  }
  if (raw_fd < 0) return make_unexpected(errno_error());
  Fd fd(raw_fd);

  // The replacement keeps the permissions of the file it replaces, so a journal the user made
  // private does not become readable by others.
  Result<void, IoError> written;
  if (kept_mode && ::fchmod(fd.get(), *kept_mode) != 0) written = make_unexpected(errno_error());
  if (written) written = write_all(fd.get(), bytes);
  if (written) {
    // Data on disk before the rename, so a crash never leaves the new name with missing bytes.
    ::fsync(fd.get());
    if (fd.close() != 0) written = make_unexpected(errno_error());
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), target->c_str()) != 0) {
    const IoError err = errno_error();
    ::unlink(temp.c_str());
    return make_unexpected(err);
  }
  flush_path(*target, O_NOFOLLOW);
  flush_path(parent, O_DIRECTORY);
  return {};
}

Result<StoreLock, IoError> LocalStore::lock(const fs::path& rel) const {
  auto p = full(rel);
  if (!p) return make_unexpected(p.error());
  const int fd = ::open(p->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return make_unexpected(errno_error());
  // flock belongs to the open file description, so it excludes other threads that opened the
  // file themselves just as it excludes other processes.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const IoError err = errno_error();
    ::close(fd);
    return make_unexpected(err);
  }
  return StoreLock(std::make_unique<FlockHeld>(fd));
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
