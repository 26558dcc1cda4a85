#include "ostrel/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "ledger_core/json/reader.h"
#include "ledger_core/json/writer.h"
#include "ostrel/transport.h"

namespace ostrel::audit {

namespace fs = std::filesystem;
using ledger_core::IoError;
using ledger_core::make_unexpected;
using ledger_core::Result;

namespace {

// The same lock file that every other locked change of "audit.log" under ".ledger" takes.
constexpr const char* kLockFolder = ".ledger/.locks";

}  // namespace

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<std::string, std::string> audit_line(const AuditEntry& entry) {
  for (std::string_view text :
       {std::string_view(entry.code), std::string_view(entry.command),
        std::string_view(entry.ledger), std::string_view(entry.principal)}) {
    if (auto bad = ledger_core::json::utf8_error(text)) return make_unexpected(*bad);
  }
  std::string out;
  out.reserve(128);
  out += "{\"code\":";
  ledger_core::json::append_string(out, entry.code);
  out += ",\"command\":";
  ledger_core::json::append_string(out, entry.command);
  out += ",\"ledger\":";
  ledger_core::json::append_string(out, entry.ledger);
  out += ",\"principal\":";
  ledger_core::json::append_string(out, entry.principal);
  out += ",\"time\":";
  out += std::to_string(entry.time);
  out += '}';
  return out;
}

Result<void, IoError> append_audit_line(const ledger_core::assets::LedgerAssets& assets,
                                        std::string_view line) {
  const auto& store = assets.store();
  auto rel = assets.path(fs::path(kAuditFile));
  if (!rel) return make_unexpected(std::move(rel.error()));
  if (auto made = store->create_dir_all(kLockFolder); !made) return made;
  // Held across the write: appenders in other processes wait here, so lines never interleave.
  auto lock = store->lock(fs::path(kLockFolder) / std::string(kAuditFile));
  if (!lock) return make_unexpected(std::move(lock.error()));
  if (auto allowed = store->ensure_allowed(*rel); !allowed) return allowed;

  std::string bytes(line);
  bytes.push_back('\n');
  const fs::path full = store->root() / *rel;
  // O_APPEND: the line goes to the end in place; the file is never read back and rewritten.
  const int fd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return make_unexpected(IoError::from_errno(errno, "open " + full.string()));
  // The whole line or nothing: a line cut short would glue the next one to it.
  if (auto appended = transport::append_whole(fd, bytes); !appended) {
    ::close(fd);
    return make_unexpected(IoError::from_errno(appended.error().os_code, "write " + full.string()));
  }
  if (::close(fd) != 0)
    return make_unexpected(IoError::from_errno(errno, "close " + full.string()));
  return {};
}

}  // namespace ostrel::audit
