#pragma once

// Reading files that someone other than this system may have placed (plugin files, package
// files): a link is never followed and reads as a missing file, only a regular file is read, and
// never more than the caller's limit plus one byte, so an over-long file is told apart without
// being read whole. A FIFO in place of a file cannot block the open.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "ledger_core/fd.h"
#include "ledger_core/result.h"

namespace ledger_core::plain_file {

// The bytes of the regular file `path`, whose last component must not be a link. A result longer
// than `limit` means the file is longer (it holds limit + 1 bytes). Errors: a link is
// std::errc::no_such_file_or_directory, a folder std::errc::is_a_directory, any other file that
// is not regular std::errc::invalid_argument; else the system's error.
Result<std::string, std::error_code> read(const std::filesystem::path& path, std::uint64_t limit);

// The same for a file already opened for reading (a failed open, -1, gives its errno).
Result<std::string, std::error_code> read_opened(const Fd& fd, std::uint64_t limit);

// The same for the relative path `rel` below the folder `base`, where no component of `rel` may
// be a link (a link anywhere below `base` reads as missing). `base` itself is opened as given.
// A `rel` that is absolute or holds ".." is std::errc::invalid_argument.
Result<std::string, std::error_code> read_below(const std::filesystem::path& base,
                                                const std::filesystem::path& rel,
                                                std::uint64_t limit);

}  // namespace ledger_core::plain_file
