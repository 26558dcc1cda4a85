#pragma once

// Checking a parser's model against the ledger folder and its own file snapshot, and turning it
// into the raw directives that the analysis takes. Nothing in the model is trusted: paths, lines,
// names and the number of close directives are checked before anything is analysed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger_core/engine/diagnostic.h"
#include "ledger_core/engine/error.h"
#include "ledger_core/engine/parsed.h"
#include "ledger_core/engine/syntax.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"

namespace ledger_core::engine {

// What the model's positions are checked against: per snapshot path text (exact text, no
// normalisation), its place in the snapshot, its full path and its number of lines.
struct ParsedTables {
  struct Entry {
    std::uint32_t index = 0;
    std::filesystem::path full;
    std::uint64_t line_count = 0;
  };
  // Looked up by string_view without building a string per directive.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> files;
};

// Where a directive of the model lies: its file's place in the snapshot and full path.
struct ParsedPosition {
  std::uint32_t index = 0;
  const std::filesystem::path* full = nullptr;  // owned by the tables
};

// The file's snapshot index and full path, when `path` is a snapshot path and 1 <= line <= its
// line count; else ParserFailed "file not in parsed snapshot: {path}" or
// "line {line} out of bounds for {path}".
Result<ParsedPosition, error::EngineError> parsed_position(const ParsedTables& tables,
                                                           std::string_view path,
                                                           std::uint32_t line);

// The parser's finding with its file as a full path (position-checked, line 1 standing in for a
// missing line); a finding without a file is taken as it is.
Result<model::Diagnostic, error::EngineError> parsed_diagnostic(const ParsedTables& tables,
                                                                const parsed::ParsedDiagnostic& d);

// Lines of a text: its line feeds, plus one when characters follow the last one.
std::uint64_t count_lines(std::string_view text);

// Close directive lines of a journal text: after cutting at the first ";", a line that does not
// start with white space and whose first two blank-separated pieces are a date and "close".
std::size_t count_close_lines(std::string_view text);

// A checked model, ready for the analysis.
struct ParsedRoad {
  std::filesystem::path root;
  std::vector<std::filesystem::path> files;      // full paths, snapshot order
  std::shared_ptr<syntax::TextPool> texts;       // the texts the directives refer to
  std::vector<syntax::RawDirective> directives;  // by snapshot file, then line
  std::vector<model::Diagnostic> diagnostics;    // the model's findings, converted
};

// Checks the snapshot and the model (root is a folder, version 1, plain unique paths of existing
// files, "main.bean" present, no fewer closes than close lines, every position inside its file,
// valid account, currency and metadata names) and converts it. Only asks the store whether the
// root is a folder and each snapshot file exists. The first failure is returned; most are
// ParserFailed, a snapshot file missing from the folder is Io with "文件不存在".
Result<ParsedRoad, error::EngineError> check_parsed(const store::Store& store,
                                                    const std::vector<parsed::ParsedFile>& files,
                                                    const parsed::ParsedLedger& ledger);

}  // namespace ledger_core::engine
