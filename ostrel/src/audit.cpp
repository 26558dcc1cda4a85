#include "ostrel/audit.h"

#include <chrono>

#include "ledger_core/json/reader.h"
#include "ledger_core/json/writer.h"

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
  // In place and whole, through the store: from the folder it holds, never by the root's path,
  // which may lead elsewhere by now.
  if (auto appended = store->append(*rel, bytes); !appended)
    return make_unexpected(std::move(appended.error()));
  return {};
}

}  // namespace ostrel::audit
