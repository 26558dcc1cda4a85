#pragma once

// Writes that span several journal files and must not stop half done without saying so: every
// file written is remembered with its old text, and a failure puts the old texts back.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_core/write/writer.h"

namespace ledger_core::write {

// `error` when `left` is empty; otherwise an EngineError::Io that carries the error's message and
// names every change in `left` (paths, in order) as still made.
EngineError with_unrestored(const EngineError& error, const std::vector<std::string>& left);

class MultiFileEdit {
 public:
  explicit MultiFileEdit(Writer& writer) : writer_(writer) {}

  // write_text of `text`, remembering `original` for a later undo (also when the write failed
  // after the new text had reached the disk).
  Result<void, EngineError> write(const std::filesystem::path& path, std::string original,
                                  std::string_view text);

  // Puts back every file written so far (newest first), then runs `more`, which undoes further
  // steps and returns what it could not undo. When everything was undone the ledger is as it
  // was and `error` is returned unchanged; otherwise the answer is an EngineError::Io that
  // carries the error's message and names everything that is still changed.
  EngineError fail(const EngineError& error,
                   const std::function<std::vector<std::string>()>& more = {});

 private:
  Writer& writer_;
  std::vector<std::pair<std::filesystem::path, std::string>> written_;
};

}  // namespace ledger_core::write
