#pragma once

// Plain file access for files the application keeps or the user picked outside any ledger store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ledger_core/result.h"

namespace corvane_app_lib::local_file {

// The whole regular file; with `limit`, a file that holds more than `limit` bytes fails with
// EFBIG (at most limit + 1 bytes are read). A folder fails with EISDIR, any other file that is not
// regular (a FIFO, a device) with EINVAL, at once.
ledger_core::Result<std::string, std::error_code> read_all(const std::filesystem::path& path,
                                                           std::optional<std::uint64_t> limit = {});
// Creates or truncates the regular file and writes every byte in place (anything else there fails
// at once, a FIFO without reader with ENXIO, others with EINVAL). With `no_follow` a link as the
// last component is refused instead of followed.
ledger_core::Result<void, std::error_code> write_all(const std::filesystem::path& path,
                                                     std::string_view bytes, bool no_follow);
// Creates the file, which must not exist yet (no link is followed), writes every byte and flushes
// them to disk. On failure the file is removed again.
ledger_core::Result<void, std::error_code> write_new(const std::filesystem::path& path,
                                                     std::string_view bytes);

}  // namespace corvane_app_lib::local_file
