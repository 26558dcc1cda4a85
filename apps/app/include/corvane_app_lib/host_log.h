#pragma once

// The application's writer of the ledger's application log ".ledger/logs/app.log": one compact
// JSON object per line, the file cut to its last 524288 bytes once it grows past 1048576 bytes.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "corvane_app_lib/api_error.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/result.h"

namespace corvane_app_lib::host_log {

using commands::ApiError;
using ledger_core::Result;

inline constexpr std::size_t kMaxMessageChars = 8000;
inline constexpr std::uint64_t kTrimAbove = 1048576;
inline constexpr std::size_t kKeepBytes = 524288;
// The asset path; the host's writer of the same file takes the lock of this path too, so an
// append with its size check and cut is one step across both programs.
inline constexpr std::string_view kLogPath = "logs/app.log";

// Appends {"details","level","message","time"} for a level of "debug", "info", "warn" or "error".
Result<void, ApiError> host_log_impl(const ledger_core::assets::LedgerAssets& assets,
                                     std::string_view level, std::string_view message,
                                     const std::optional<nlohmann::json>& details);

// The tail kept by the cut: at most kKeepBytes, starting at the first byte at or after
// (size - kKeepBytes) that is not a UTF-8 continuation byte.
std::string_view trimmed_tail(std::string_view content);

}  // namespace corvane_app_lib::host_log
