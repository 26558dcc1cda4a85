#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "ledger_core/engine/syntax.h"

namespace ledger_core::engine::syntax {

// Receives what the loader reads as it reads it, so that a caller can analyse directives without
// holding the whole list.
class DirectiveSink {
 public:
  virtual ~DirectiveSink() = default;
  // A journal file was reached; files are numbered from 0 in the order of these calls.
  virtual void file(const std::filesystem::path& full) = 0;
  // The next directive in reading order.
  virtual void directive(RawDirective&& d) = 0;
  // File `index` and every file its include lines reached are read: what comes next follows
  // them, as text appended to the file would.
  virtual void file_end(std::uint32_t index) { (void)index; }
  // The load has asked for this many bytes of journal files so far (the files it reads ahead):
  // a hint of what is to come, given again as it grows.
  virtual void journal_bytes(std::uint64_t bytes) { (void)bytes; }
  // The loader waits for text to be read: a little of the work the sink has put off may be done
  // meanwhile. Answers whether any is left.
  virtual bool spare() { return false; }
};

// How a load spreads the reading of large files over threads; the result never depends on it.
struct ReadingPlan {
  // 0: a file larger than a thread's share of the ledger is cut into pieces of about that share.
  // Else every file is cut into pieces of about this many bytes (tests cut small files at many
  // places this way).
  std::uint64_t piece_bytes = 0;
  // When set, counts the pieces cut off to be read ahead.
  std::atomic<std::size_t>* pieces = nullptr;
  // When set, counts the bytes of journal text the reader went through, on every thread: a text
  // read again, or read ahead for nothing, counts each time.
  std::atomic<std::uint64_t>* parsed = nullptr;
  // 0: a load keeps its lists of directives in huge pages once it has asked for 8 MiB of files,
  // and is large (its texts and postings are kept there too) from 64 MiB. Else both from this
  // many bytes on (tests make small loads large this way).
  std::uint64_t large_load_bytes = 0;
  // 0: a file cut into pieces is hashed on a helper of its own from 16 MiB on. Else from this many
  // bytes on (tests hash small files so).
  std::uint64_t hash_aside_bytes = 0;
};

// As `load`, but every directive goes to `sink` instead of the result's list. With a cache, the
// files whose size and hash match their entry are replayed from it instead of parsed again (the
// result is the same), and the cache is brought up to date with this load.
Result<LoadedSyntax, EngineError> load_into(const store::Store& store, DirectiveSink& sink,
                                            ParseCache* cache = nullptr,
                                            const ReadingPlan& plan = {});

}  // namespace ledger_core::engine::syntax
