#pragma once

// Small direct file reads of the plugin side: the host reads plugin files by path under the
// ledger root, not through the store.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "ledger_core/result.h"

namespace ostrel::headless {

// The bytes of a regular file (links followed), reading at most `limit` + 1 bytes so a caller can
// tell an over-long file without reading it whole. The error is the system's text; a path that is
// not a regular file fails with the text of EINVAL's kind.
ledger_core::Result<std::string, std::string> read_file(
    const std::filesystem::path& path,
    std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);

// The system's text for an errno value.
std::string system_text(int err);

}  // namespace ostrel::headless
