#pragma once

#include <filesystem>
#include <memory>

#include "ledger_core/engine/semantics.h"

namespace ledger_core::engine::semantics {

namespace detail {
class Analyzer;
}

// The analysis fed one directive at a time, in list order; `finish` gives what `analyze` gives
// for the same files and directives.
class IncrementalAnalysis {
 public:
  IncrementalAnalysis();
  ~IncrementalAnalysis();
  IncrementalAnalysis(const IncrementalAnalysis&) = delete;
  IncrementalAnalysis& operator=(const IncrementalAnalysis&) = delete;

  void add_file(std::filesystem::path full);
  void add(syntax::RawDirective& directive);
  // File `index` and the files it includes are done: see SemanticModel::transactions_through.
  void file_end(std::uint32_t index);
  // The journal read so far and still to come is about `bytes` long (a hint).
  void expect_bytes(std::uint64_t bytes);
  // The reader waits: a little of the work put off may be done. Answers whether any is left.
  bool spare();
  Analysis finish(std::shared_ptr<syntax::TextPool> texts);

 private:
  std::unique_ptr<detail::Analyzer> impl_;
};

}  // namespace ledger_core::engine::semantics
