#include "ledger_core/store/store.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace ledger_core::store {

namespace {

constexpr const char* kNotRelative = "路径必须是账本根目录内的相对路径";

// In-process lock table behind the default `Store::lock`.
struct LockTable {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> held;
};

LockTable& lock_table() {
  static LockTable table;
  return table;
}

struct TableLock final : StoreLock::Held {
  explicit TableLock(std::string key) : key(std::move(key)) {}
  ~TableLock() override {
    LockTable& table = lock_table();
    {
      std::lock_guard<std::mutex> guard(table.mutex);
      table.held.erase(key);
    }
    table.released.notify_all();
  }
  std::string key;
};

}  // namespace

Result<std::filesystem::path, IoError> normalize_rel(const std::filesystem::path& rel) {
  const std::string& text = rel.native();
  if (!text.empty() && text.front() == '/')
    return make_unexpected(IoError::invalid_input(kNotRelative));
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

bool Store::exists(const std::filesystem::path& rel) const { return stat(rel).has_value(); }

bool Store::is_file(const std::filesystem::path& rel) const {
  auto st = stat(rel);
  return st && st->is_file;
}

bool Store::is_dir(const std::filesystem::path& rel) const {
  auto st = stat(rel);
  return st && st->is_dir;
}

Result<StoreLock, IoError> Store::lock(const std::filesystem::path& rel) const {
  auto norm = normalize_rel(rel);
  if (!norm) return make_unexpected(norm.error());
  std::string key = (root() / *norm).native();
  LockTable& table = lock_table();
  std::unique_lock<std::mutex> guard(table.mutex);
  table.released.wait(guard, [&] { return table.held.count(key) == 0; });
  table.held.insert(key);
  return StoreLock(std::make_unique<TableLock>(std::move(key)));
}

}  // namespace ledger_core::store
