#pragma once

// Creating a new ledger: "main.bean" including "accounts/*.bean" and "transfers.bean", an empty
// "transfers.bean", and one file per system account in "accounts". Works on a bare Store; no
// ledger is loaded and no Writer exists yet.

#include <filesystem>
#include <string>
#include <string_view>

#include "ledger_core/date.h"
#include "ledger_core/engine/error.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"
#include "ledger_core/write/writer.h"

namespace ledger_core::write {

// The exact text of a new ledger's "main.bean".
inline constexpr std::string_view kNewMainText =
    "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\n";

// Turns the store's root (empty apart from a few tolerated names, or missing) into a new ledger
// whose system accounts open on `day`. The changed list holds the two account files, then
// "transfers.bean" and "main.bean", as full paths. Refusals: EngineError::LedgerExists (a
// "main.bean" is there), EngineError::LedgerNotEmpty (any other content), InvalidArgument (the
// root is not a folder), Io and InvalidUtf8 for failed reads and writes.
Result<WriteResult, EngineError> init_ledger_store(const store::Store& store, const Date& day);

// Writes `text` at `rel` unless a file is there that holds anything but blank lines and one open
// line of `account` (EngineError::LedgerNotEmpty naming root/rel).
Result<void, EngineError> write_skeleton_file(const store::Store& store,
                                              const std::filesystem::path& rel,
                                              std::string_view text, std::string_view account,
                                              const std::filesystem::path& root);

// True for a leftover temporary file of an atomic write: a non-empty name beginning with "."
// that contains ".tmp-".
bool is_transient_temp(std::string_view name);

// The whole file at `rel` as UTF-8 text; failures name `full`: EngineError::Io or InvalidUtf8.
Result<std::string, EngineError> read_utf8(const store::Store& store,
                                           const std::filesystem::path& rel,
                                           const std::filesystem::path& full);

}  // namespace ledger_core::write
