#pragma once

// The ledger's audit trail ".ledger/audit.log": one compact JSON line per audited command. The
// host and the desktop application both append through this module, so their lines never
// interleave and none is lost.

#include <cstdint>
#include <string>
#include <string_view>

#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/io_error.h"
#include "ledger_core/result.h"

namespace ostrel::audit {

// The file name inside ".ledger".
inline constexpr std::string_view kAuditFile = "audit.log";

struct AuditEntry {
  std::string code;        // "ok" or the command's error code
  std::string command;     // the command id
  std::string ledger;      // the ledger root as text
  std::string principal;   // "service", "cli", "mcp" or "plugin:<id>"
  std::uint64_t time = 0;  // Unix seconds
};

// Whole seconds since 1970 now; 0 when the clock is earlier.
std::uint64_t unix_seconds_now();

// {"code","command","ledger","principal","time"} as compact JSON, without the line feed; the
// encoder's text when a field is not UTF-8.
ledger_core::Result<std::string, std::string> audit_line(const AuditEntry& entry);

// Appends `line` and a line feed to ".ledger/audit.log" in place, in one write, under an exclusive
// lock that every appender of the file takes (in this and in other processes). Creates ".ledger"
// and the file when missing.
ledger_core::Result<void, ledger_core::IoError> append_audit_line(
    const ledger_core::assets::LedgerAssets& assets, std::string_view line);

}  // namespace ostrel::audit
