#pragma once

// Small direct file reads of the plugin side: the host reads plugin files by path under the
// ledger root, not through the store, and never through a link.

#include <cstdint>
#include <filesystem>
#include <string>

#include "ledger_core/result.h"

namespace ostrel::headless {

// The bytes of a plugin's own file (its last component must not be a link, which reads as a
// missing file), reading at most `limit` + 1 bytes so a caller can tell an over-long file without
// reading it whole. The error is the system's text.
ledger_core::Result<std::string, std::string> read_plugin_file(const std::filesystem::path& path,
                                                               std::uint64_t limit);

// The system's text for an errno value.
std::string system_text(int err);

}  // namespace ostrel::headless
