#include "ledger_core/engine/syntax.h"

#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_ASAN 1
#endif
#endif
#ifdef TARNWICK_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "directive_sink.h"
#include "ledger_core/engine/journal_reader.h"
#include "ledger_core/hash.h"
#include "ledger_core/helper_threads.h"
#include "ledger_core/pages.h"
#include "number_eval.h"

namespace ledger_core::engine::syntax {

using error::EngineError;
using model::Diagnostic;
using model::ErrorCode;
namespace fs = std::filesystem;

namespace {

// Decodes one UTF-8 sequence of already validated text; returns its length.
std::size_t decode_utf8(const unsigned char* p, std::size_t left, UChar32& cp) {
  unsigned char c = p[0];
  if (c < 0x80 || left < 2) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    cp = ((c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if ((c & 0xF0) == 0xE0 && left >= 3) {
    cp = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (left >= 4) {
    cp = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  cp = c;
  return 1;
}

bool is_tag_char(UChar32 cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '-' || cp == '_' || cp == '/';
  }
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string display(const fs::path& p) { return p.string(); }

bool rewrite_tags(std::span<char> text, bool in_string, bool file_start);

constexpr int kMaxIncludeDepth = 200;

// The reader hands a file's entries on this many at a time: their lists stay small and warm, and
// the loader can take a file's first directives while the rest is still being read.
constexpr std::size_t kEntriesPerBatch = 256;

// A load that asks for this much is large: the texts and postings of its files are kept in huge
// pages (TextPool::use_huge_blocks), which pay for the memory they add only on a large ledger.
constexpr std::uint64_t kLargeLoad = std::uint64_t{64} << 20;
// A load that asks for this much, or a large one, takes its lists of directives from an arena of
// its own (ListArena). Its blocks cost at most the unused end of the last one, which a ledger of
// this size does not feel; with its lists from the allocator, a ledger of 10 MB loaded 7 % slower.
constexpr std::uint64_t kArenaLoad = std::uint64_t{8} << 20;

// What reading a journal file tells before its directives.
struct FileHead {
  std::optional<IoError> failed;  // the file could not be read
  bool invalid_utf8 = false;
  bool unchanged = false;  // its size and hash are those of its cache entry: nothing is parsed
  FileVersion version;     // once read
  std::shared_ptr<const TextPool> texts;  // once parsing starts
};

// The lists of the batches of a load of some megabytes (kArenaLoad) come from 2 MiB blocks of its
// own, mapped with the huge-page hint and cut into slots of a full batch each, and go back to them
// when freed. They are filled on the reading threads and freed on the loader's: from the allocator,
// each fresh list took a page fault per 4 KiB it filled, most of a large load's page faults. A
// short list (a small file's) is left to the allocator, so that small files read ahead do not
// hold a whole slot each. The blocks are unmapped with the arena, which outlives its lists.
class ListArena {
 public:
  static constexpr std::size_t kSlot = kEntriesPerBatch * sizeof(RawDirective);

  ListArena() = default;
  ListArena(const ListArena&) = delete;
  ListArena& operator=(const ListArena&) = delete;
  ~ListArena() {
    for (auto [block, huge] : blocks_) {
      mark(block, kBlock, true);
      if (huge) {
        unmap_block(block, kBlock);
      } else {
        delete[] block;
      }
    }
  }

  // Whether a list of `bytes` takes a slot.
  static bool fits(std::size_t bytes) { return bytes > kSlot / 4 && bytes <= kSlot; }

  void* take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) grow();
    void* slot = free_.back();
    free_.pop_back();
    mark(slot, kSlot, true);
    return slot;
  }
  void give_back(void* slot) noexcept {
    mark(slot, kSlot, false);
    std::lock_guard lock(mutex_);
    free_.push_back(slot);  // never reallocates: it has room for every slot
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{2} << 20;
  static constexpr std::size_t kSlotsPerBlock = kBlock / kSlot;
  static_assert(kSlotsPerBlock > 0 && kSlot % alignof(RawDirective) == 0);

  void grow() {
    blocks_.reserve(blocks_.size() + 1);
    free_.reserve((blocks_.size() + 1) * kSlotsPerBlock);
    // Should no block be mapped, one from the heap does as well.
    auto* block = static_cast<char*>(map_huge_block(kBlock));
    if (block != nullptr) {
      blocks_.emplace_back(block, true);
    } else {
      block = new char[kBlock];
      blocks_.emplace_back(block, false);
    }
    mark(block, kBlock, false);
    for (std::size_t i = 0; i < kSlotsPerBlock; ++i) free_.push_back(block + i * kSlot);
  }

  // With AddressSanitizer, a slot no list holds may not be touched: a list used after it was
  // freed is reported as it would be on the heap.
  static void mark(void* at, std::size_t size, bool usable) {
#ifdef TARNWICK_ASAN
    if (usable) {
      ASAN_UNPOISON_MEMORY_REGION(at, size);
    } else {
      ASAN_POISON_MEMORY_REGION(at, size);
    }
#else
    (void)at;
    (void)size;
    (void)usable;
#endif
  }

  std::mutex mutex_;
  std::vector<void*> free_;
  std::vector<std::pair<char*, bool>> blocks_;  // and whether it is mapped on its own
};

// Takes a list's room from an arena when it has one and the list fits a slot, from the heap
// otherwise. A list moved or swapped takes its allocator along.
template <class T>
class ListAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  ListAllocator() = default;
  explicit ListAllocator(ListArena* arena) : arena_(arena) {}
  template <class U>
  ListAllocator(const ListAllocator<U>& other) noexcept  // NOLINT: converts implicitly
      : arena_(other.arena()) {}

  T* allocate(std::size_t count) {
    if (arena_ != nullptr && ListArena::fits(count * sizeof(T)))
      return static_cast<T*>(arena_->take());
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* data, std::size_t count) noexcept {
    if (arena_ != nullptr && ListArena::fits(count * sizeof(T))) {
      arena_->give_back(data);
    } else {
      std::allocator<T>().deallocate(data, count);
    }
  }
  ListArena* arena() const { return arena_; }
  friend bool operator==(const ListAllocator& a, const ListAllocator& b) {
    return a.arena_ == b.arena_;
  }

 private:
  ListArena* arena_ = nullptr;
};

using DirectiveList = std::vector<RawDirective, ListAllocator<RawDirective>>;

// The next directives of a file in order, with the include lines among them, each with the number
// of the file's directives before it.
struct DirectiveBatch {
  DirectiveList directives;
  std::vector<std::pair<std::size_t, std::string>> includes;
};

// How the reading of a file ended.
struct FileEnd {
  std::optional<Diagnostic> error;  // the parse error that ended the file, if one did
  // The text ends in a state that text appended to it would carry on from: metadata left pushed,
  // or (for the tag-name pass) inside a string.
  bool open_end = false;
};

// Receives what reading one file gives, in this order: the head, the batches (only when the head
// says the file was parsed), the end. `batch` answers false when the rest is not wanted.
class FileOutput {
 public:
  virtual ~FileOutput() = default;
  virtual void head(FileHead head) = 0;
  virtual bool batch(DirectiveBatch batch) = 0;
  virtual void end(FileEnd end) = 0;
};

// The size and hash of every cached file, taken before a load starts, so that files can be
// checked against the cache away from the loader's thread.
using CachedVersions = std::map<fs::path, std::pair<std::uint64_t, std::uint64_t>>;

// Metadata pushed at some point of a file, its texts held here (a deque keeps their addresses).
struct Pushed {
  std::deque<std::string> texts;
  std::vector<journal::MetaEntry> entries;

  Pushed() = default;
  // A copy holds texts of its own.
  Pushed(const Pushed& other) { assign(other.entries); }
  Pushed& operator=(const Pushed& other) {
    if (this != &other) assign(other.entries);
    return *this;
  }

  void assign(const std::vector<journal::MetaEntry>& from) {
    entries.clear();
    texts.clear();
    for (const journal::MetaEntry& m : from) {
      journal::MetaEntry kept = m;
      kept.key = texts.emplace_back(m.key);
      kept.value = texts.emplace_back(m.value);
      entries.push_back(kept);
    }
  }
  bool same_as(const Pushed& other) const {
    return std::equal(entries.begin(), entries.end(), other.entries.begin(), other.entries.end(),
                      [](const journal::MetaEntry& a, const journal::MetaEntry& b) {
                        return a.key == b.key && a.value == b.value && a.kind == b.kind;
                      });
  }
};

// How reading a piece of a file's text ended (or, while it is read, where it stands).
struct PieceEnd {
  std::optional<Diagnostic> error;  // the parse error that ended it
  bool syntax_error = false;        // that error is the reader's own (not a value out of range)
  bool stopped = false;             // the receiver of its batches wanted no more
  std::uint32_t next_line = 1;      // the number of the line after the last one read
  Pushed pushed;                    // the metadata pushed where it ended
};

class PieceHelp;

// A piece of a large file that another thread may read ahead of the one reading the file: its
// text, cut at the start of a dated line, read as if `assumed` were pushed before it and its first
// line were line 1; the one reading the file checks that and reads again where it was not so.
struct Piece {
  // Offered: queued for the helping threads. Claimed: taken back by the one reading the file
  // before any helper started it.
  enum class State { Made, Offered, Running, Claimed, Done };
  std::string_view text;
  const fs::path* full = nullptr;
  std::shared_ptr<const Pushed> assumed;
  PieceHelp* help = nullptr;
  std::shared_ptr<TextPool> pool = std::make_shared<TextPool>();
  State state = State::Made;
  bool ahead = false;       // counted among the pieces read ahead of the one reading the file
  std::uint64_t order = 0;  // its file's place among those the load asked for; 0: not asked
  // Its reading is not wanted any more: it stops at the next batch, and what it read goes.
  std::atomic<bool> dropped{false};
  std::vector<DirectiveBatch> batches;
  PieceEnd end;
  std::exception_ptr error;  // what reading it threw

  void read();
};

// Threads that read pieces of a large file while another reads the file.
class PieceHelp {
 public:
  virtual ~PieceHelp() = default;
  // Into how many pieces a file of `size` bytes is best cut (1: not at all).
  virtual std::size_t pieces_for(std::uint64_t size) const = 0;
  // Queues the piece for the helping threads.
  virtual void offer(const std::shared_ptr<Piece>& piece) = 0;
  // Claims `piece` for the caller when no thread has started it (true); otherwise waits until
  // the thread that did is done with it (false).
  virtual bool claim_or_wait(Piece& piece) = 0;
  // Withdraws `piece`: a queued one is never started, a running one stops at its next batch, and
  // what was read of it is forgotten. With `wait`, returns once no thread reads it any more.
  virtual void drop(Piece& piece, bool wait) = 0;
  // A buffer to read a file into, perhaps one a file was read into before, and its return once
  // nothing refers to its text any more.
  virtual store::ReadBuffer buffer() = 0;
  virtual void done_with(store::ReadBuffer text) = 0;
  // Whether done_with may keep `text` for another file: then its pages are worth keeping until
  // then, as a file read into it would only fill them again.
  virtual bool may_keep(const store::ReadBuffer& text) const = 0;
  // The load has asked for so much that it is large (kLargeLoad).
  virtual bool large_load() const = 0;
  // Whether a file of `size` bytes cut into pieces is hashed on a helper of its own.
  virtual bool hash_aside(std::uint64_t size) const = 0;
  // Counts the bytes the reader goes through, when asked to (none otherwise).
  virtual std::atomic<std::uint64_t>* parsed() const = 0;
  // An empty list to fill with a batch's directives, perhaps one a batch held before, and its
  // return once the loader has taken them: batches are filled on one thread and taken on another,
  // and the allocator would keep what one thread frees for the other a while.
  virtual DirectiveList directives() = 0;
  virtual void done_with(DirectiveList list) = 0;
};

void read_file(const store::Store& store, const fs::path& rel, const fs::path& full,
               const CachedVersions& cached, FileOutput& out, PieceHelp* help);

// Reads and parses journal files ahead of the loader on a few threads of its own. The loader asks
// for a file as soon as an include line names it and takes its directives, batch by batch, when
// the file's turn comes, while the rest of it may still be read. A file no thread has started
// when its turn comes is read by the loader itself. Without threads (a store that reads no faster
// in parallel, or a one-core machine) every file is read when its turn comes, in the loader's
// order, and nothing is asked ahead.
class FileReads final : public PieceHelp {
 public:
  FileReads(const store::Store& store, CachedVersions cached, const ReadingPlan& plan)
      : store_(store), root_(store.root()), cached_(std::move(cached)), plan_(plan) {
    if (store.reads_in_parallel()) {
      unsigned cores = std::thread::hardware_concurrency();
      max_workers_ = std::min(cores > 1 ? cores - 1 : 0U, kMaxWorkers);
    }
  }
  FileReads(const FileReads&) = delete;
  FileReads& operator=(const FileReads&) = delete;

  ~FileReads() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    taken_.notify_all();
    workers_.wait();
    TextPool::drop_leftover();  // what pools read here left
    for (store::ReadBuffer& b : buffers_) release_pages(b.data(), b.capacity());
  }

  bool ahead() const { return max_workers_ > 0; }

  // The size of all files asked for so far.
  std::uint64_t asked() const {
    std::lock_guard lock(mutex_);
    return asked_bytes_;
  }

  // Starts reading `files` (normalised paths, with their size as far as known), those not asked
  // for already, on the workers. They are queued together, so that the workers choose among
  // them knowing the size of them all.
  void ask(std::vector<std::pair<std::uint64_t, fs::path>> files) {
    if (!ahead() || files.empty()) return;
    {
      std::lock_guard lock(mutex_);
      for (auto& [size, rel] : files) {
        auto [it, added] = tasks_.try_emplace(rel, std::make_unique<Task>());
        if (!added) continue;
        order_.emplace(root_ / rel, ++asked_files_);
        it->second->order = asked_files_;
        it->second->size = size;
        queued_bytes_ += size;
        asked_bytes_ += size;
        queue_.emplace_back(size, std::move(rel));
      }
    }
    work_.notify_all();
    start_workers();
  }

  // Reads `rel` here, into `out`, unless a worker has started it; then answers false, and what
  // the worker reads comes through `head`, `next` and `end`.
  // Either way the loader takes the file's directives from now until it is done with it.
  bool read_here(const fs::path& rel, FileOutput& out) {
    {
      std::lock_guard lock(mutex_);
      taking_.push_back(root_ / rel);
      auto it = tasks_.find(rel);
      if (it != tasks_.end()) {
        if (it->second->state != State::Queued) {
          work_.notify_all();  // its pieces may start now
          return false;
        }
        queued_bytes_ -= it->second->size;
        tasks_.erase(it);  // its place in the queue is skipped
      }
    }
    read_file(store_, rel, root_ / rel, cached_, out, this);
    done_taking();
    return true;
  }

  // Into how many pieces a file of `size` bytes is cut (see pieces_for_locked).
  std::size_t pieces_for(std::uint64_t size) const override {
    std::lock_guard lock(mutex_);
    return pieces_for_locked(size);
  }

  void offer(const std::shared_ptr<Piece>& piece) override {
    if (plan_.pieces) ++*plan_.pieces;
    {
      std::lock_guard lock(mutex_);
      if (piece->state != Piece::State::Made) return;
      auto order = order_.find(*piece->full);
      piece->order = order == order_.end() ? 0 : order->second;
      pieces_.push_back(piece);
      piece->state = Piece::State::Offered;
      queued_bytes_ += piece->text.size();
    }
    work_.notify_one();  // one piece: one helper is enough
    start_workers();
  }

  bool claim_or_wait(Piece& piece) override {
    std::unique_lock lock(mutex_);
    if (claim_locked(piece)) return true;
    arrived_.wait(lock, [&] { return piece.state != Piece::State::Running; });
    not_ahead(piece);
    return false;
  }

  void drop(Piece& piece, bool wait) override {
    std::vector<DirectiveBatch> read;
    std::shared_ptr<TextPool> pool;
    {
      std::unique_lock lock(mutex_);
      if (claim_locked(piece)) return;
      piece.dropped = true;
      not_ahead(piece);
      if (wait) arrived_.wait(lock, [&] { return piece.state != Piece::State::Running; });
      if (piece.state != Piece::State::Done) return;  // the thread reading it forgets it
      // Freed outside the lock.
      read = std::move(piece.batches);
      pool = std::move(piece.pool);
    }
  }

  bool large_load() const override { return asked() >= large_from(); }

  // A smaller file is hashed in a few milliseconds: a helper would cost more than it saves.
  bool hash_aside(std::uint64_t size) const override {
    return size >= (plan_.hash_aside_bytes > 0 ? plan_.hash_aside_bytes : kHashAside);
  }

  std::atomic<std::uint64_t>* parsed() const override { return plan_.parsed; }

  DirectiveList directives() override {
    std::lock_guard lock(mutex_);
    if (lists_.empty())
      return DirectiveList(
          ListAllocator<RawDirective>(asked_bytes_ >= arena_from() ? &arena_ : nullptr));
    DirectiveList list = std::move(lists_.back());
    lists_.pop_back();
    return list;
  }

  void done_with(DirectiveList list) override {
    list.clear();
    std::lock_guard lock(mutex_);
    if (list.capacity() > 0 && lists_.size() < kListsKept) lists_.push_back(std::move(list));
  }

  // A load reads its files at about the same time, and the allocator would keep the pages of
  // each file's buffer resident for a while after it is freed: instead, a buffer of a few
  // megabytes is kept for a file still waiting to be read, and the pages of the others go back
  // at once.
  store::ReadBuffer buffer() override {
    std::lock_guard lock(mutex_);
    if (buffers_.empty()) return {};
    store::ReadBuffer b = std::move(buffers_.back());
    buffers_.pop_back();
    return b;
  }

  // A large buffer is not kept: a smaller file read into it would keep it all resident.
  bool may_keep(const store::ReadBuffer& text) const override {
    return text.capacity() <= kBufferKept;
  }

  void done_with(store::ReadBuffer text) override {
    {
      std::lock_guard lock(mutex_);
      if (may_keep(text) && buffers_.size() < queue_.size()) {
        buffers_.push_back(std::move(text));
        return;
      }
    }
    release_pages(text.data(), text.capacity());
  }

  // Called when the loader would wait for a file's text (see DirectiveSink::spare), until it
  // answers that nothing is left or the text has come.
  std::function<bool()> spare;

  // The head of `rel`, which a worker has started, once known.
  FileHead head(const fs::path& rel) {
    std::unique_lock lock(mutex_);
    Task& task = *tasks_.at(rel);
    spare_while(lock, [&] { return task.has_head || task.error; });
    arrived_.wait(lock, [&] { return task.has_head || task.error; });
    if (task.error) std::rethrow_exception(task.error);
    return std::move(task.head);
  }

  // Does the work `spare` has while `ready` is false, `lock` let go meanwhile.
  template <class Ready>
  void spare_while(std::unique_lock<std::mutex>& lock, const Ready& ready) {
    while (spare && !ready()) {
      lock.unlock();
      const bool more = spare();
      lock.lock();
      if (!more) return;
    }
  }

  // The next batch of `rel`, none at its end.
  std::optional<DirectiveBatch> next(const fs::path& rel) {
    std::unique_lock lock(mutex_);
    Task& task = *tasks_.at(rel);
    spare_while(lock, [&] { return !task.batches.empty() || task.ended || task.error; });
    arrived_.wait(lock, [&] { return !task.batches.empty() || task.ended || task.error; });
    if (task.error) std::rethrow_exception(task.error);
    if (task.batches.empty()) return std::nullopt;
    DirectiveBatch b = std::move(task.batches.front());
    task.batches.pop_front();
    if (task.batches.size() == kBatchesResume) taken_.notify_all();
    return b;
  }

  // How `rel` ended, once all its batches are taken (or none are wanted). The file is done with.
  FileEnd end(const fs::path& rel) {
    std::unique_lock lock(mutex_);
    auto it = tasks_.find(rel);
    arrived_.wait(lock, [&] { return it->second->ended || it->second->error; });
    if (it->second->error) std::rethrow_exception(it->second->error);
    FileEnd end = std::move(it->second->end);
    if (it->second->ahead > 0) {
      reading_bytes_ -= it->second->ahead;
      --reading_files_;
    }
    tasks_.erase(it);
    lock.unlock();
    done_taking();
    return end;
  }

 private:
  static constexpr unsigned kMaxWorkers = 7;
  static constexpr std::size_t kBufferKept = std::size_t{4} << 20;
  static constexpr std::uint64_t kBytesPerWorker = 1 << 20;
  static constexpr std::uint64_t kMinPiece = 1 << 20;
  static constexpr std::uint64_t kMaxPiece = 2 << 20;
  static constexpr std::uint64_t kPiecesPerThread = 4;
  static constexpr std::uint64_t kPiecesAhead = std::uint64_t{12} << 20;
  static constexpr std::uint64_t kPiecesAheadShare = 8;
  static constexpr std::uint64_t kReadAheadBytes = std::uint64_t{8} << 20;
  static constexpr std::uint64_t kReadAheadShare = 4;
  static constexpr std::uint64_t kHashAside = std::uint64_t{16} << 20;
  static constexpr std::size_t kFilesAhead = 3;
  static constexpr std::uint64_t kDominantShare = 4;
  static constexpr std::size_t kBatchesAhead = 256;
  static constexpr std::size_t kBatchesResume = kBatchesAhead / 2;
  static constexpr std::size_t kListsKept = 32;
  enum class State { Queued, Running };
  struct Task {
    State state = State::Queued;
    std::uint64_t size = 0;
    std::uint64_t order = 0;  // its place among the files asked for
    bool has_head = false;
    FileHead head;
    std::deque<DirectiveBatch> batches;
    bool ended = false;
    FileEnd end;
    std::exception_ptr error;  // what reading threw, thrown again to the loader
    std::uint64_t ahead = 0;   // its size, counted in reading_bytes_ until the loader is done
  };

  // Hands what a read gives to its task, under the lock, waking the loader.
  class Output final : public FileOutput {
   public:
    Output(FileReads& reads, Task& task) : reads_(reads), task_(task) {}
    void head(FileHead head) override {
      arrive([&] {
        task_.head = std::move(head);
        task_.has_head = true;
      });
    }
    // A file read ahead of the loader waits, once kBatchesAhead of its batches are waiting for
    // it, until the loader has taken half of them: more would only fill memory. A quarter of
    // that, and a thread reading a file of a few megabytes waited halfway through it, holding the
    // file's other pieces back, while the loader still placed the files before it. Waking it for
    // every batch taken instead cost the loader a system call per batch, and the reading thread
    // a sleep and a wake-up per batch it added, the two taking turns batch by batch.
    bool batch(DirectiveBatch batch) override {
      arrive([&] { task_.batches.push_back(std::move(batch)); });
      std::unique_lock lock(reads_.mutex_);
      if (task_.batches.size() >= kBatchesAhead)
        reads_.taken_.wait(
            lock, [&] { return reads_.stopping_ || task_.batches.size() <= kBatchesResume; });
      return !reads_.stopping_;
    }
    void end(FileEnd end) override {
      arrive([&] {
        task_.end = std::move(end);
        task_.ended = true;
      });
    }

   private:
    template <class F>
    void arrive(F&& f) {
      {
        std::lock_guard lock(reads_.mutex_);
        f();
      }
      reads_.arrived_.notify_all();
    }
    FileReads& reads_;
    Task& task_;
  };

  // The bytes asked for from which the load is large (kLargeLoad unless the plan says).
  std::uint64_t large_from() const {
    return plan_.large_load_bytes > 0 ? plan_.large_load_bytes : kLargeLoad;
  }
  // The bytes asked for from which the lists of directives come from the arena.
  std::uint64_t arena_from() const { return std::min(large_from(), kArenaLoad); }

  // Pieces of a kPiecesPerThread-th of a thread's share of the load, within [kMinPiece,
  // kMaxPiece]: the one reading the file reads its first piece itself before it takes those read
  // ahead. A file the loader waits for is then read by several threads, also among files of
  // about equal size that are not cut into more pieces than there are threads. A file of less
  // than two pieces is read whole: cut in two, nothing of it reached the loader before its first
  // half was read, and the thread reading it then waited for the helper reading the other half.
  // Among the many files of 3 MB of the generated 1M ledger (cut in two at 2 MB pieces) the
  // loader waited 40 ms for the first one, against 16 ms read whole, and the load took 7 % longer.
  std::size_t pieces_for_locked(std::uint64_t size) const {
    if (plan_.piece_bytes > 0) return static_cast<std::size_t>(size / plan_.piece_bytes) + 1;
    if (!ahead()) return 1;
    const std::uint64_t threads = max_workers_ + 1;
    const std::uint64_t piece = std::clamp<std::uint64_t>(
        std::max(asked_bytes_, size) / (threads * kPiecesPerThread), kMinPiece, kMaxPiece);
    if (size < 2 * piece) return 1;
    return static_cast<std::size_t>((size + piece - 1) / piece);
  }

  // Each thread costs memory of its own, so one more is started only while the text waiting for
  // a thread (whole files and pieces of large ones) is large enough to keep it busy.
  std::size_t wanted_workers() const {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(max_workers_, queued_bytes_ / kBytesPerWorker));
  }

  // The loader is done with the file it took last: the one that included it is taken again, and
  // its pieces, or another file, may start now.
  void done_taking() {
    {
      std::lock_guard lock(mutex_);
      if (!taking_.empty()) taking_.pop_back();
    }
    work_.notify_all();
  }

  // Under the lock: `piece`, started by a helper, is taken (or given up) by the one reading its
  // file, and no longer counts among the pieces read ahead.
  void not_ahead(Piece& piece) {
    if (!piece.ahead) return;
    piece.ahead = false;
    pieces_ahead_bytes_ -= piece.text.size();
    work_.notify_one();
  }

  // Under the lock: takes `piece` for the caller when no thread has started it.
  bool claim_locked(Piece& piece) {
    if (piece.state == Piece::State::Offered) queued_bytes_ -= piece.text.size();
    if (piece.state != Piece::State::Made && piece.state != Piece::State::Offered &&
        piece.state != Piece::State::Claimed)
      return false;
    piece.state = Piece::State::Claimed;  // the queue skips it
    return true;
  }

  // Not under the lock: a thread started takes work at once, instead of waiting for the lock
  // until the last is started and then for each of the others to take theirs in turn (seven
  // hand-overs of the lock between threads on as many cores, milliseconds on some machines). The
  // workers are the process's helper threads, which outlive the load: seven threads started for
  // it and ended with it cost the load some milliseconds at each end.
  void start_workers() {
    std::lock_guard starting(starting_);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (started_ >= wanted_workers()) return;
        ++started_;
      }
      if (!workers_.start([](void* self) { static_cast<FileReads*>(self)->work(); }, this)) {
        std::lock_guard lock(mutex_);
        --started_;
        max_workers_ = static_cast<unsigned>(started_);  // what is queued waits for us
        return;
      }
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] {
        return stopping_ || next_piece() != pieces_.end() || next_file() != queue_.end();
      });
      if (stopping_) {
        lock.unlock();
        TextPool::drop_leftover();
        return;
      }
      // Pieces first: the file they belong to is being read already. But not before a file that
      // may start now and that the loader takes sooner.
      if (auto next = next_piece(); next != pieces_.end() && !after_next_file(**next)) {
        std::shared_ptr<Piece> piece = std::move(*next);
        pieces_.erase(next);
        if (piece->state != Piece::State::Offered) continue;
        piece->state = Piece::State::Running;
        queued_bytes_ -= piece->text.size();
        piece->ahead = true;
        pieces_ahead_bytes_ += piece->text.size();
        lock.unlock();
        piece->read();
        lock.lock();
        piece->state = Piece::State::Done;
        arrived_.notify_all();
        if (piece->dropped) {
          // What it read is not wanted: freed at once, outside the lock.
          std::vector<DirectiveBatch> read = std::move(piece->batches);
          std::shared_ptr<TextPool> pool = std::move(piece->pool);
          lock.unlock();
          read = {};
          pool.reset();
          lock.lock();
        }
        continue;
      }
      auto next = next_file();
      const std::uint64_t whole = dominant(next->first) ? 0 : next->first;
      fs::path rel = std::move(next->second);
      queue_.erase(next);
      auto it = tasks_.find(rel);
      if (it == tasks_.end() || it->second->state != State::Queued) continue;
      // A running task stays in the map until the loader has taken all of it.
      Task& task = *it->second;
      task.state = State::Running;
      queued_bytes_ -= task.size;
      task.ahead = whole;
      reading_bytes_ += whole;
      if (whole > 0) ++reading_files_;
      lock.unlock();
      Output out(*this, task);
      std::exception_ptr error;
      try {
        read_file(store_, rel, root_ / rel, cached_, out, this);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error) {
        task.error = error;
        arrived_.notify_all();
      }
    }
  }

  // The queued piece a helper is to start next, if one may start now. Pieces read ahead of the
  // one reading their file wait, with what they read, until it takes them; past an eighth of the
  // load (one piece at least, kPiecesAhead at most) they would only fill memory. But the pieces of
  // the file the loader takes now are wanted at once, all of them in parallel, up to kPiecesAhead
  // in all: read one by one as the loader frees room, they would keep it waiting. Those come
  // first, then the pieces of the files asked for first: a dominant file, started early and last
  // in the loader's order, would otherwise take the helpers from the files the loader needs
  // sooner, and leave it waiting for them.
  std::deque<std::shared_ptr<Piece>>::iterator next_piece() {
    if (pieces_.empty() || pieces_.front()->state != Piece::State::Offered) return pieces_.begin();
    const std::uint64_t ahead =
        std::clamp<std::uint64_t>(asked_bytes_ / kPiecesAheadShare, kMaxPiece, kPiecesAhead);
    const bool any = pieces_ahead_bytes_ < ahead;
    if (!any && (taking_.empty() || pieces_ahead_bytes_ >= kPiecesAhead)) return pieces_.end();
    auto best = pieces_.end();
    std::pair<bool, std::uint64_t> best_rank;
    for (auto it = pieces_.begin(); it != pieces_.end(); ++it) {
      const Piece& piece = **it;
      if (piece.state != Piece::State::Offered) continue;
      const bool taken_now = !taking_.empty() && *piece.full == taking_.back();
      if (!any && !taken_now) continue;
      const std::pair rank{!taken_now, piece.order};
      if (best == pieces_.end() || rank < best_rank) {
        best = it;
        best_rank = rank;
      }
    }
    return best;
  }

  // Whether `piece`, which the loader does not take now, belongs to a file asked for after the
  // queued file that a worker would start next.
  bool after_next_file(const Piece& piece) {
    if (piece.state != Piece::State::Offered) return false;
    if (!taking_.empty() && *piece.full == taking_.back()) return false;
    auto file = next_file();
    if (file == queue_.end()) return false;
    auto task = tasks_.find(file->second);
    return task != tasks_.end() && task->second->state == State::Queued &&
           task->second->order < piece.order;
  }

  // A file that is cut into pieces and holds a large share of the load (a quarter or more).
  bool dominant(std::uint64_t size) const {
    return pieces_for_locked(size) > 1 && size * kDominantShare >= asked_bytes_;
  }

  // The queued file a worker is to start next, if one may start now. Files go in the order the
  // loader takes them, so that it finds each one started; but a dominant file first: its reading
  // alone takes long, and a late start would keep the loader waiting at its turn. Another file is
  // started only while fewer than kFilesAhead started files (a dominant one aside) wait for the
  // loader to be done with them, or they hold less than kReadAheadBytes or a kReadAheadShare-th
  // of the load: the loader takes one file at a time, and more of them read ahead only fill
  // memory ahead of it, on threads that then wait with what they read, while the pieces of the
  // file the loader takes find no thread free. A load of many megabytes reads further ahead:
  // three files of 3 MB at a time, on the generated 1M ledger, left the helpers idle a third of
  // the time and the loader waiting for them.
  std::vector<std::pair<std::uint64_t, fs::path>>::iterator next_file() {
    if (queue_.empty()) return queue_.end();
    auto next = std::max_element(queue_.begin(), queue_.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
    if (dominant(next->first)) return next;
    if (reading_files_ >= kFilesAhead &&
        reading_bytes_ >= std::max(kReadAheadBytes, asked_bytes_ / kReadAheadShare))
      return queue_.end();
    return queue_.begin();
  }

  const store::Store& store_;
  fs::path root_;
  const CachedVersions cached_;
  const ReadingPlan plan_;
  unsigned max_workers_ = 0;
  mutable std::mutex mutex_;
  ListArena arena_;  // before every member that holds batches: it outlives their lists
  std::condition_variable work_;
  std::condition_variable arrived_;
  std::condition_variable taken_;  // the loader took a batch of a file read ahead
  std::map<fs::path, std::unique_ptr<Task>> tasks_;
  std::vector<std::pair<std::uint64_t, fs::path>> queue_;  // size and path
  std::map<fs::path, std::uint64_t> order_;  // the place of each file asked for, by full path
  std::uint64_t asked_files_ = 0;
  std::uint64_t queued_bytes_ = 0;  // the size of the files asked for that no one has started
  std::uint64_t asked_bytes_ = 0;   // the size of all files asked for
  // The size of the whole files workers started that the loader is not done with, and their number.
  std::uint64_t reading_bytes_ = 0;
  std::size_t reading_files_ = 0;
  std::uint64_t pieces_ahead_bytes_ = 0;       // the size of the pieces read ahead, not yet taken
  std::deque<std::shared_ptr<Piece>> pieces_;  // pieces of large files no thread has started
  // The files whose directives the loader takes, the one it takes now last (those that include
  // it before it).
  std::vector<fs::path> taking_;
  std::vector<store::ReadBuffer> buffers_;  // read into before, free to read into again
  std::vector<DirectiveList> lists_;        // batches' lists the loader is done with
  bool stopping_ = false;
  std::size_t started_ = 0;  // workers started
  std::mutex starting_;      // held while workers are started, which the lock is not
  HelperGroup workers_;      // last: waited for before the rest goes
};

CachedVersions versions_of(const ParseCache* cache) {
  CachedVersions out;
  if (cache) {
    for (const auto& [rel, file] : cache->files)
      out.emplace(rel, std::pair{file.version.size, file.version.hash});
  }
  return out;
}

class Loader {
 public:
  Loader(const store::Store& store, DirectiveSink& sink, ParseCache* cache, const ReadingPlan& plan)
      : store_(store),
        sink_(sink),
        cache_(cache),
        root_(store.root()),
        reads_(std::make_unique<FileReads>(store, versions_of(cache), plan)) {
    reads_->spare = [this] { return sink_.spare(); };
  }

  Result<void, EngineError> load_file(const fs::path& path, bool required) {
    auto rel_or = store::normalize_rel(path);
    if (!rel_or) {
      fs::path shown = path.empty() ? root_ : root_ / path;
      return make_unexpected(EngineError(EngineError::Io{shown, rel_or.error()}));
    }
    const fs::path& rel = *rel_or;
    if (rel.empty()) {
      return make_unexpected(EngineError::invalid_argument("include 指向账本根目录"));
    }
    fs::path full = root_ / rel;
    if (!visited_.insert(rel).second) return {};
    Placing file{rel, full, static_cast<std::uint32_t>(files_.size()), required, {}, {}};
    files_.push_back(full);
    versions_.emplace_back();
    open_end_.push_back(false);
    sink_.file(full);

    // A file no worker has started is read here and placed as it is read.
    struct Here final : FileOutput {
      Loader& loader;
      Placing& file;
      bool more = false;
      Here(Loader& l, Placing& f) : loader(l), file(f) {}
      void head(FileHead head) override { more = loader.begin(file, std::move(head)); }
      bool batch(DirectiveBatch batch) override {
        more = more && loader.place(file, batch);
        loader.reads_->done_with(std::move(batch.directives));
        return more;
      }
      void end(FileEnd end) override {
        if (more) loader.end(file, std::move(end));
      }
    } here(*this, file);
    if (!reads_->read_here(rel, here)) {
      if (begin(file, reads_->head(rel))) {
        bool more = true;
        while (more) {
          auto batch = reads_->next(rel);
          if (!batch) break;
          more = place(file, *batch);
          reads_->done_with(std::move(batch->directives));
        }
        if (more) end(file, reads_->end(rel));
      } else {
        (void)reads_->end(rel);  // nothing of it is wanted: the worker is done with it
      }
    }
    if (file.result) sink_.file_end(file.index);
    return std::move(file.result);
  }

  LoadedSyntax finish() && {
    if (cache_) {
      std::erase_if(cache_->files, [&](const auto& file) { return !visited_.count(file.first); });
    }
    reads_.reset();
    return LoadedSyntax{
        root_, std::move(files_),       std::move(versions_), std::move(texts_),
        {},    std::move(diagnostics_), std::move(open_end_), std::move(wildcards_)};
  }

 private:
  const store::Store& store_;
  DirectiveSink& sink_;
  ParseCache* cache_;
  fs::path root_;
  std::vector<fs::path> files_;
  std::vector<std::optional<FileVersion>> versions_;
  std::vector<bool> open_end_;
  std::vector<WildcardInclude> wildcards_;
  std::shared_ptr<TextPool> texts_ = std::make_shared<TextPool>();
  std::vector<Diagnostic> diagnostics_;
  std::set<fs::path> visited_;
  // Include lines already resolved to ask for their files ahead, by including file and line.
  std::map<std::pair<fs::path, std::string>, Result<std::vector<fs::path>, std::string>> resolved_;
  int depth_ = 0;
  std::unique_ptr<FileReads> reads_;

  // One file on its way into the load.
  struct Placing {
    const fs::path& rel;
    const fs::path& full;
    std::uint32_t index;
    bool required;
    Result<void, EngineError> result;
    CachedFile entry;         // with a cache: what the file gave, for later loads
    std::size_t emitted = 0;  // its directives handed on so far
  };

  // Takes the head of a file; answers whether its directives are to come.
  bool begin(Placing& file, FileHead head) {
    const fs::path& rel = file.rel;
    const fs::path& full = file.full;
    if (head.unchanged) {
      // The bytes were read and hashed just now, so an edit made outside is never missed. The
      // entry is not touched while the includes are followed: the file is visited already.
      versions_[file.index] = head.version;
      const CachedFile& cached = cache_->files.at(rel);
      texts_->keep(cached.texts);
      open_end_[file.index] = cached.open_end;
      std::size_t next = 0;
      auto directives_until = [&](std::size_t end) {
        for (; next < end; ++next) emit(RawDirective(cached.directives[next]), file.index);
      };
      ask_ahead(rel, cached.includes);
      for (const auto& [before, line] : cached.includes) {
        directives_until(before);
        if (auto r = include(rel, full, line); !r) {
          file.result = std::move(r);
          return false;
        }
      }
      directives_until(cached.directives.size());
      if (cached.error) diagnostics_.push_back(*cached.error);
      return false;
    }
    if (head.failed || head.invalid_utf8) {
      if (cache_) cache_->files.erase(rel);
      if (head.failed) {
        if (file.required) {
          file.result = make_unexpected(EngineError(EngineError::Io{full, *head.failed}));
        } else {
          diagnostics_.push_back(Diagnostic{
              ErrorCode::IoError, "cannot read " + display(full) + ": " + head.failed->message,
              full, std::nullopt});
        }
        return false;
      }
      versions_[file.index] = head.version;
      if (file.required) {
        file.result = make_unexpected(EngineError(EngineError::InvalidUtf8{full}));
      } else {
        diagnostics_.push_back(Diagnostic{ErrorCode::LedgerEncodingError,
                                          "invalid UTF-8 in " + display(full), full, std::nullopt});
      }
      return false;
    }
    versions_[file.index] = head.version;
    texts_->keep(head.texts);
    if (cache_) {
      file.entry.version = head.version;
      file.entry.texts = head.texts;
    }
    return true;
  }

  // Hands on the next directives of a file, following its include lines where they stand. With
  // a cache the file's entry keeps the directives and this load gets copies. Answers false when
  // the load is to stop.
  bool place(Placing& file, DirectiveBatch& batch) {
    ask_ahead(file.rel, batch.includes);
    std::size_t next = 0;
    auto directives_until = [&](std::size_t end) {
      for (; file.emitted < end; ++file.emitted, ++next) {
        RawDirective& d = batch.directives[next];
        if (cache_) {
          emit(RawDirective(d), file.index);
          file.entry.directives.push_back(std::move(d));
        } else {
          emit(std::move(d), file.index);
        }
      }
    };
    for (auto& [before, line] : batch.includes) {
      directives_until(before);
      if (auto r = include(file.rel, file.full, line); !r) {
        file.result = std::move(r);
        return false;
      }
      if (cache_) file.entry.includes.emplace_back(before, std::move(line));
    }
    directives_until(file.emitted + (batch.directives.size() - next));
    return true;
  }

  // The end of a file, with the parse error that ended it, if any. The entry goes into the cache
  // only now, once the whole file is read.
  void end(Placing& file, FileEnd end) {
    if (end.error) diagnostics_.push_back(*end.error);
    open_end_[file.index] = end.open_end;
    if (cache_) {
      file.entry.error = std::move(end.error);
      file.entry.open_end = end.open_end;
      cache_->files.insert_or_assign(file.rel, std::move(file.entry));
    }
  }

  void emit(RawDirective&& d, std::uint32_t file_index) {
    d.file = file_index;
    sink_.directive(std::move(d));
  }

  // Asks for the files that the include lines of `rel` name, so that they are read while the
  // loader works through what comes before them.
  void ask_ahead(const fs::path& rel,
                 const std::vector<std::pair<std::size_t, std::string>>& includes) {
    if (!reads_->ahead()) return;
    std::vector<std::pair<std::uint64_t, fs::path>> files;
    for (const auto& [before, line] : includes) {
      auto key = std::pair{rel, line};
      if (resolved_.count(key)) continue;
      auto& targets = resolved_.emplace(key, resolve_include(store_, rel, line)).first->second;
      if (!targets) continue;
      for (const fs::path& t : *targets) {
        auto normal = store::normalize_rel(t);
        if (!normal || normal->empty() || visited_.count(*normal)) continue;
        auto st = store_.stat(*normal);
        files.emplace_back(st ? st->size : 0, std::move(*normal));
      }
    }
    reads_->ask(std::move(files));
    sink_.journal_bytes(reads_->asked());
  }

  // Follows one include line of `rel` where it stands.
  Result<void, EngineError> include(const fs::path& rel, const fs::path& full,
                                    std::string_view line) {
    Result<std::vector<fs::path>, std::string> targets;
    if (auto known = resolved_.find(std::pair{rel, std::string(line)}); known != resolved_.end()) {
      targets = known->second;
    } else {
      targets = resolve_include(store_, rel, line);
    }
    if (targets && depth_ >= kMaxIncludeDepth) {
      // Each level of nesting costs stack; a chain this deep is refused, not followed.
      targets = make_unexpected("include nested too deeply: " + std::string(line));
    }
    if (!targets) {
      diagnostics_.push_back(
          Diagnostic{ErrorCode::IncludeNotFound, std::move(targets.error()), full, std::nullopt});
      return {};
    }
    if (auto wildcard = wildcard_include(rel, line)) wildcards_.push_back(std::move(*wildcard));
    ++depth_;
    for (const fs::path& t : *targets) {
      auto r = load_file(t, false);
      if (!r) return r;
    }
    --depth_;
    return {};
  }
};

bool number(const journal::NumberText& n, Decimal& out, std::string& problem) {
  auto v = journal::evaluate_number(n.text, n.is_literal);
  if (!v) {
    problem = std::move(v.error());
    return false;
  }
  out = *v;
  return true;
}

// The raw directive of a dated entry, its texts in `texts`.
bool convert(const journal::JournalFile& read, const journal::Entry& e, std::uint32_t file,
             TextPool& texts, RawDirective& d, std::string& problem) {
  d.file = file;
  d.date = Date{e.date.year, e.date.month, e.date.day};
  d.line = e.line;
  // Every number must be exact, but only an open's metadata is kept.
  bool keep_metadata = e.kind == journal::EntryKind::Open;
  for (std::uint32_t i = 0; i < e.metadata.count; ++i) {
    const journal::MetaEntry& m = read.metadata[e.metadata.first + i];
    if (m.kind == journal::MetaKind::Number) {
      Decimal v;
      if (!number(journal::NumberText{m.value, false}, v, problem)) return false;
      if (keep_metadata) d.metadata.try_emplace(std::string(m.key), v.to_string());
    } else if (keep_metadata) {
      d.metadata.try_emplace(std::string(m.key), std::string(m.value));  // the first value wins
    }
  }
  switch (e.kind) {
    case journal::EntryKind::Open: {
      RawOpen o;
      o.account = texts.intern(e.account);
      for (std::uint32_t i = 0; i < e.currencies.count; ++i) {
        std::string_view c = texts.intern(read.currencies[e.currencies.first + i]);
        if (std::find(o.currencies.begin(), o.currencies.end(), c) == o.currencies.end())
          o.currencies.push_back(c);
      }
      d.content = std::move(o);
      break;
    }
    case journal::EntryKind::Close:
      d.content = RawClose{texts.intern(e.account)};
      break;
    case journal::EntryKind::Transaction: {
      RawTransaction t;
      if (e.narration) {
        t.description = texts.store(*e.narration);
      } else if (e.payee) {
        t.description = texts.store(*e.payee);
      }
      t.postings = PostingList(texts, e.postings.count);
      for (auto p = read.postings_begin(e); p != read.postings_end(e); ++p) {
        RawPosting rp;
        rp.account = texts.intern(p->account);
        rp.has_cost_or_price = p->has_cost_or_price;
        if (p->amount) {
          Decimal v;
          if (!number(p->amount->number, v, problem)) return false;
          rp.amount = RawAmount{v, texts.intern(p->amount->currency)};
        }
        t.postings.push_back(rp);
      }
      d.content = std::move(t);
      break;
    }
    case journal::EntryKind::Balance: {
      RawBalance b;
      b.account = texts.intern(e.account);
      if (e.amount) {
        b.currency = texts.intern(e.amount->currency);
        if (!number(e.amount->number, b.amount, problem)) return false;
      }
      if (e.tolerance) {
        Decimal t;
        if (!number(*e.tolerance, t, problem)) return false;
        b.tolerance = t;
      }
      d.content = std::move(b);
      break;
    }
    case journal::EntryKind::Pad:
      d.content = RawPad{texts.intern(e.account), texts.intern(e.other_account)};
      break;
    default:
      d.content = RawUnsupported{};
      break;
  }
  return true;
}

// Receives a batch of directives with where the reading stands after it; answers false when the
// rest is not wanted.
using TakeBatch = std::function<bool(DirectiveBatch, const PieceEnd&)>;

// Parses (part of) a file's text (UTF-8, tag names rewritten, ending with a line end) from
// `start`, handing its directives on in batches to `take`, its texts into `pool`. The counts of
// the include lines begin at `count`. With `help`, the lists come from it, and the bytes read
// are counted when it asks for that.
PieceEnd parse_piece(std::string_view text, const journal::ReadStart& start, const fs::path& full,
                     TextPool& pool, std::size_t count, PieceHelp* help, const TakeBatch& take) {
  std::atomic<std::uint64_t>* parsed = help ? help->parsed() : nullptr;
  PieceEnd end;
  std::size_t read_bytes = 0;
  journal::read_journal(
      text, kEntriesPerBatch,
      [&](const journal::JournalFile& read) {
        DirectiveBatch batch;
        if (help) batch.directives = help->directives();
        const bool fresh = batch.directives.capacity() == 0;
        batch.directives.reserve(read.entries.size());
        // A list no batch has held yet is populated in one call: filled, it took a page fault
        // for every 4 KiB. One that comes back from the loader has its pages already, and one
        // in an arena's huge pages is backed as it is filled (see populate_pages).
        if (fresh && batch.directives.get_allocator().arena() == nullptr)
          populate_pages(batch.directives.data(),
                         batch.directives.capacity() * sizeof(RawDirective));
        bool more = true;
        for (const journal::Entry& e : read.entries) {
          if (e.kind == journal::EntryKind::Option || e.kind == journal::EntryKind::Plugin)
            continue;
          if (e.kind == journal::EntryKind::Include) {
            batch.includes.emplace_back(count, std::string(e.text));
            continue;
          }
          RawDirective& d = batch.directives.emplace_back();
          std::string problem;
          if (!convert(read, e, 0, pool, d, problem)) {
            // A value the reader accepted but that cannot be held exactly ends the file like a
            // syntax error at its line.
            batch.directives.pop_back();
            end.error = Diagnostic{ErrorCode::ParseError, std::move(problem), full, e.line};
            more = false;
            break;
          }
          ++count;
        }
        if (more && read.error) {
          end.error =
              Diagnostic{ErrorCode::ParseError, read.error->message, full, read.error->line};
          end.syntax_error = true;
        }
        end.next_line = read.next_line;
        read_bytes = read.read_bytes;
        end.pushed.assign(read.pushed_meta);
        if (!batch.directives.empty() || !batch.includes.empty()) {
          if (!take(std::move(batch), end)) end.stopped = true;
        }
        return more && !end.stopped;
      },
      start);
  if (parsed) *parsed += read_bytes;
  return end;
}

void Piece::read() {
  try {
    journal::ReadStart start;
    start.file_start = false;
    start.pushed_meta = assumed->entries;
    end = parse_piece(text, start, *full, *pool, 0, help, [&](DirectiveBatch b, const PieceEnd&) {
      batches.push_back(std::move(b));
      return !dropped.load(std::memory_order_relaxed);
    });
    pool->filled();
  } catch (...) {
    error = std::current_exception();
  }
}

// Parses a whole file's text into batches and its end; `in_string`: the tag-name pass ended
// inside a string.
void parse_text(std::string_view text, const fs::path& full, TextPool& pool, FileOutput& out,
                bool in_string, PieceHelp* help) {
  PieceEnd end =
      parse_piece(text, journal::ReadStart{}, full, pool, 0, help,
                  [&](DirectiveBatch b, const PieceEnd&) { return out.batch(std::move(b)); });
  out.end(FileEnd{std::move(end.error), !end.pushed.entries.empty() || in_string});
}

// Makes a file's text ready to be parsed, stretch after stretch from its start: hashes the bytes
// read (for the file's version), checks that they are UTF-8, and rewrites its tag names. A file
// cut into pieces is made ready piece by piece, and each piece is offered to the helping threads
// as soon as it is ready: the whole of a large file made ready first kept every helper waiting
// for it (the 66 MB file of a generated ledger took 60 ms). Its bytes are hashed meanwhile on a
// helper of their own, when one is free, ahead of the tag names rewritten in them.
class Readying {
 public:
  // `text`: the `size` bytes read, and the line end added after them when they had none. With
  // `hash`, the bytes are hashed; `aside`, on a helper.
  Readying(std::span<char> text, std::size_t size, bool hash, bool aside)
      : text_(text), size_(size) {
    if (!hash) return;
    hash_.emplace(size);
    if (aside && hashing_.start([](void* self) { static_cast<Readying*>(self)->hash_all(); }, this))
      return;
    hash_all();
  }
  Readying(const Readying&) = delete;
  Readying& operator=(const Readying&) = delete;

  // Makes the text ready up to `end` (a line start, or the end); false when it is not UTF-8.
  bool to(std::size_t end) {
    if (invalid_) return false;
    if (end <= ready_) return true;
    const std::span<char> stretch = text_.subspan(ready_, end - ready_);
    if (!is_valid_utf8(std::string_view(stretch.data(), stretch.size()))) {
      invalid_ = true;
      return false;
    }
    // Their tag names are rewritten once their bytes are hashed.
    if (hash_) {
      const std::size_t wanted = std::min(end, size_);
      for (std::size_t done = hashed_.load(); done < wanted; done = hashed_.load())
        hashed_.wait(done);
    }
    in_string_ = rewrite_tags(stretch, in_string_, ready_ == 0);
    ready_ = end;
    return true;
  }

  // Whether the text made ready ends inside a string.
  bool in_string() const { return in_string_; }

  // Sets the hash of the bytes read into `version`, when they are hashed here.
  void hash_into(FileVersion& version) {
    hashing_.wait();
    if (hash_) version.hash = hash_->finish();
    hash_.reset();
  }

 private:
  static constexpr std::size_t kHashStep = std::size_t{1} << 20;

  // Hashes every byte read, telling how far it got after each step.
  void hash_all() {
    for (std::size_t done = 0; done < size_;) {
      const std::size_t step = std::min(kHashStep, size_ - done);
      hash_->update(std::string_view(text_.data() + done, step));
      done += step;
      hashed_.store(done);
      hashed_.notify_all();
    }
  }

  std::span<char> text_;
  std::size_t size_;
  std::optional<SipHash13> hash_;
  std::atomic<std::size_t> hashed_{0};
  std::size_t ready_ = 0;
  bool in_string_ = false;
  bool invalid_ = false;
  HelperGroup hashing_;  // last: waited for before the rest goes
};

// Sends a file's head once its whole text (`size` bytes) is ready, with the file's hash; false,
// the file refused and ended, when it is not UTF-8.
bool send_head_when_ready(FileHead head, Readying& ready, std::size_t size, FileOutput& out) {
  const bool valid = ready.to(size);
  ready.hash_into(head.version);
  if (!valid) {
    head.invalid_utf8 = true;
    head.texts = nullptr;
  }
  out.head(std::move(head));
  if (!valid) out.end(FileEnd{});
  return valid;
}

// Where a file's text is cut for `count` pieces: at the start of a dated line near each even
// share. Fewer cuts when no such line is found; a cut may still fall inside a string that spans
// lines, which the reading finds out.
std::vector<std::size_t> cuts_for(std::string_view text, std::size_t count) {
  std::vector<std::size_t> cuts{0};
  for (std::size_t i = 1; i < count; ++i) {
    std::size_t at = std::max(text.size() / count * i, cuts.back() + 1);
    for (;;) {
      if (at >= text.size()) break;
      const void* nl = std::memchr(text.data() + at - 1, '\n', text.size() - at + 1);
      if (!nl) {
        at = text.size();
        break;
      }
      at = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      if (at < text.size() && text[at] >= '0' && text[at] <= '9') break;
      ++at;
    }
    if (at >= text.size()) break;
    cuts.push_back(at);
  }
  cuts.push_back(text.size());
  return cuts;
}

// Reads a large file's text in pieces, cut at `cuts`: the first here, the others on the helping
// threads (or here, when none has started them), taken in order. A piece read ahead is the file's
// only when the text before it ended cleanly at its cut (no error: a string spanning the cut would
// have made one) with the metadata pushed there that it was read with. The pieces are offered
// once the first batch of the file shows what is pushed from there on (pushmeta lines come first
// in a file), and offered again, a few times at most, with what is pushed where that proves
// otherwise; a piece read with the wrong metadata is read again here. A piece that ends in a
// syntax error is read again here with the next one (the cut may have split a string); should
// that end in one too, the rest of the file is read here. What was read ahead in vain is given
// up at once, and so are the pages of the text handed on. The text is made ready (`ready`) as
// far as it is read or offered; all of it before `head` goes out, with the file's hash, once the
// first piece is read: a file that is not UTF-8 is refused whole, whatever was read of it.
void parse_in_pieces(store::ReadBuffer& buffer, const std::vector<std::size_t>& cuts,
                     const fs::path& full, TextPool& pool, FileOutput& out, FileHead head,
                     Readying& ready, PieceHelp& help) {
  const std::string_view text = buffer;
  constexpr int kOffersAgain = 2;
  const std::size_t last = cuts.size() - 1;  // cuts[last] is the end of the text
  // pieces[k] reads from cuts[k] (k >= 1; none until offered); `made` holds every piece made.
  std::vector<std::shared_ptr<Piece>> pieces(last);
  std::vector<std::shared_ptr<Piece>> made;
  // The text must outlive every piece a helping thread reads, whatever happens here: this waits
  // for them, and exists before the first is offered.
  struct Settle {
    PieceHelp& help;
    std::vector<std::shared_ptr<Piece>>& made;
    ~Settle() {
      for (auto& piece : made) help.drop(*piece, true);
    }
  } settle{help, made};

  // Offers the pieces from cuts[from] on, each read as if `pushed` were pushed before it, and
  // each as soon as its text is ready.
  auto offer_from = [&](std::size_t from, const Pushed& pushed) {
    auto assumed = std::make_shared<const Pushed>(pushed);
    for (std::size_t k = from; k < last; ++k) {
      if (!ready.to(cuts[k + 1])) return;
      if (pieces[k]) help.drop(*pieces[k], false);
      auto piece = std::make_shared<Piece>();
      if (pool.uses_huge_blocks()) piece->pool->use_huge_blocks(cuts[k + 1] - cuts[k]);
      piece->text = text.substr(cuts[k], cuts[k + 1] - cuts[k]);
      piece->full = &full;
      piece->assumed = assumed;
      piece->help = &help;
      made.push_back(piece);
      pieces[k] = piece;
      help.offer(piece);
    }
  };

  std::size_t count = 0;  // the file's directives handed on
  // Hands on what a piece read, its lines counted from `line` instead of 1.
  auto hand_on = [&](std::vector<DirectiveBatch>& batches, std::uint32_t line) {
    const std::size_t before = count;  // include lines count from the piece's start
    for (DirectiveBatch& b : batches) {
      for (RawDirective& d : b.directives) d.line += line - 1;
      for (auto& include : b.includes) include.first += before;
      count += b.directives.size();
      if (!out.batch(std::move(b))) return false;
    }
    return true;
  };
  auto open_end = [&](const PieceEnd& e) { return !e.pushed.entries.empty() || ready.in_string(); };
  auto send_head = [&] { return send_head_when_ready(std::move(head), ready, text.size(), out); };

  // `held` and `end`: the reading of the text from cuts[at] to cuts[to], whose first line is
  // `line`, with `pushed` pushed before it; held until it is known to have ended cleanly.
  std::size_t at = 0;
  std::size_t to = 1;
  std::uint32_t line = 1;
  Pushed pushed;
  std::vector<DirectiveBatch> held;
  auto read_here = [&](const journal::ReadStart& start, bool offer) {
    held.clear();
    return parse_piece(text.substr(cuts[at], cuts[to] - cuts[at]), start, full, pool, 0, &help,
                       [&](DirectiveBatch b, const PieceEnd& so_far) {
                         held.push_back(std::move(b));
                         if (offer && !pieces[to] && !so_far.error) offer_from(to, so_far.pushed);
                         return true;
                       });
  };
  auto start_here = [&] {
    journal::ReadStart start;
    start.file_start = at == 0;
    start.pushed_meta = pushed.entries;
    return start;
  };

  if (!ready.to(cuts[1])) {
    send_head();
    return;
  }
  PieceEnd end = read_here(journal::ReadStart{}, true);
  if (!send_head()) return;
  int offers_again = kOffersAgain;
  for (;;) {
    if (end.error && end.syntax_error && to < last) {
      // Perhaps only the cut: a string that goes on past it. Read again with the next piece,
      // and should that end in a syntax error too, with the rest of the file, handed on as read.
      for (std::size_t k = to; k < (to == at + 1 ? to + 1 : last); ++k)
        if (pieces[k]) help.drop(*pieces[k], false);
      if (to == at + 1) {
        ++to;
        end = read_here(start_here(), false);
        continue;
      }
      journal::ReadStart start = start_here();
      start.line = line;
      PieceEnd rest =
          parse_piece(text.substr(cuts[at]), start, full, pool, count, &help,
                      [&](DirectiveBatch b, const PieceEnd&) { return out.batch(std::move(b)); });
      out.end(FileEnd{std::move(rest.error), open_end(rest)});
      return;
    }
    if (!hand_on(held, line)) {
      out.end(FileEnd{});
      return;
    }
    // Nothing refers to the text handed on: its pages go back now, not when the file ends. Not
    // those of a buffer that may be read into again: giving them back costs a page fault for
    // each page the next file fills, dearer than the read itself.
    if (!help.may_keep(buffer)) release_pages(buffer.data() + cuts[at], cuts[to] - cuts[at]);
    if (end.error) {
      if (end.error->line) *end.error->line += line - 1;
      out.end(FileEnd{std::move(end.error), open_end(end)});
      return;
    }
    if (to == last) {
      out.end(FileEnd{std::nullopt, open_end(end)});
      return;
    }
    // The next piece starts where this one ended, with what is pushed there.
    line += end.next_line - 1;
    pushed = end.pushed;
    at = to++;
    if (!pieces[at]) {
      offer_from(at, pushed);  // none were offered: the text before ended in an error
    } else if (!pieces[at]->assumed->same_as(pushed) && offers_again > 0) {
      --offers_again;
      offer_from(at, pushed);
    }
    Piece& piece = *pieces[at];
    if (!piece.assumed->same_as(pushed)) {
      help.drop(piece, false);
      end = read_here(start_here(), false);
    } else if (help.claim_or_wait(piece)) {
      end = read_here(start_here(), false);
    } else {
      if (piece.error) std::rethrow_exception(piece.error);
      pool.keep(piece.pool);
      held = std::move(piece.batches);
      end = std::move(piece.end);
    }
  }
}

void read_file(const store::Store& store, const fs::path& rel, const fs::path& full,
               const CachedVersions& cached, FileOutput& out, PieceHelp* help) {
  FileHead head;
  // Whatever happens here, the buffer goes back once nothing refers to its text.
  struct Text {
    PieceHelp* help;
    store::ReadBuffer bytes;
    ~Text() {
      if (help) {
        help->done_with(std::move(bytes));
      } else {
        release_pages(bytes.data(), bytes.capacity());
      }
    }
  } read{help, help ? help->buffer() : store::ReadBuffer()};
  store::ReadBuffer& text = read.bytes;
  auto stat = store.read_stat_into_buffer(rel, text);
  if (!stat) {
    head.failed = std::move(stat.error());
    out.head(std::move(head));
    out.end({});
    return;
  }
  head.version = FileVersion{stat->size, 0, stat->modified};
  // The bytes are hashed as the text is made ready, unless the hash decides whether the file is
  // parsed at all: when its cache entry has its size.
  const auto c = cached.find(rel);
  const bool hash_first = c != cached.end() && c->second.first == stat->size;
  if (hash_first) {
    head.version.hash = siphash13(text);
    if (c->second.second == head.version.hash) {
      head.unchanged = true;
      out.head(std::move(head));
      out.end({});
      return;
    }
  }
  const std::size_t size = text.size();
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  const std::size_t count = help ? help->pieces_for(size) : 1;
  std::vector<std::size_t> cuts;
  if (count > 1) cuts = cuts_for(text, count);  // the tag names do not move a cut
  Readying ready(text, size, !hash_first, cuts.size() > 2 && help->hash_aside(size));

  // Each file's texts get a pool of their own: files are read on several threads, and a cache
  // entry keeps its file's texts after the load's model is gone.
  auto pool = std::make_shared<TextPool>();
  if (help && help->large_load()) pool->use_huge_blocks(text.size());
  head.texts = pool;
  if (cuts.size() > 2) {
    parse_in_pieces(text, cuts, full, *pool, out, std::move(head), ready, *help);
  } else {
    if (!send_head_when_ready(std::move(head), ready, text.size(), out)) return;
    parse_text(text, full, *pool, out, ready.in_string(), help);
  }
  pool->filled();
}

}  // namespace

std::optional<AppendedText> read_appended(std::string text, std::uint32_t lines_before,
                                          const fs::path& full) {
  // Alone, a byte order mark would be skipped; after other lines it is text.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0 || !is_valid_utf8(text)) return std::nullopt;
  if (text.empty()) return AppendedText{{}, std::make_shared<TextPool>(0)};
  if (text.back() != '\n') text.push_back('\n');
  if (rewrite_tag_names(text)) return std::nullopt;
  struct Collect final : FileOutput {
    AppendedText out;
    bool plain = true;
    void head(FileHead) override {}
    bool batch(DirectiveBatch batch) override {
      plain = plain && batch.includes.empty();
      for (RawDirective& d : batch.directives) out.directives.push_back(std::move(d));
      return plain;
    }
    void end(FileEnd end) override { plain = plain && !end.error && !end.open_end; }
  } collect;
  // A few short texts: small blocks.
  collect.out.texts = std::make_shared<TextPool>(512);
  parse_text(text, full, *collect.out.texts, collect, false, nullptr);
  if (!collect.plain) return std::nullopt;
  for (RawDirective& d : collect.out.directives) d.line += lines_before;
  return std::move(collect.out);
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  while (p < end) {
    // Runs of ASCII go eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < n) return false;
    for (std::size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += n;
  }
  return true;
}

namespace {

// The index of the first quote, comment marker or tag marker at or after `i`; `n` when none.
// Sixteen bytes at a time where the processor allows: most of a journal is none of the three.
std::size_t next_marker(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i comment = _mm_set1_epi8(';');
  const __m128i tag = _mm_set1_epi8('#');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, comment)),
                               _mm_cmpeq_epi8(v, tag));
    if (int bits = _mm_movemask_epi8(hit); bits != 0)
      return i + static_cast<unsigned>(__builtin_ctz(bits));
  }
#endif
  while (i < n && p[i] != '"' && p[i] != ';' && p[i] != '#') ++i;
  return i;
}

// rewrite_tag_names, for text that may start inside a string (`in_string`) and may not be the
// start of its file (`file_start`); the text starts at a line start either way.
bool rewrite_tags(std::span<char> text, bool in_string, bool file_start) {
  auto* p = reinterpret_cast<unsigned char*>(text.data());
  const std::size_t n = text.size();
  constexpr std::size_t kInString = static_cast<std::size_t>(-1);
  // The start of the line being scanned, or kInString when that line began inside a quoted
  // string; line ends are looked for once, between `scanned` and the next marker.
  // The reader skips a byte order mark at the start of a file: the first line begins after it.
  std::size_t line_start =
      file_start && std::string_view(text.data(), n).starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::size_t scanned = line_start;
  std::size_t i = 0;
  // Moves past the quote that closes a string opened at `open`: the next one that no backslash
  // escapes, line ends included. False when the text ends inside the string.
  auto close_string = [&](std::size_t open) {
    for (;;) {
      const void* q = std::memchr(p + i, '"', n - i);
      if (!q) return false;
      std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(q) - p);
      std::size_t backslashes = 0;
      while (at - backslashes > open && p[at - backslashes - 1] == '\\') ++backslashes;
      i = at + 1;
      if (backslashes % 2 == 0) return true;
    }
  };
  if (in_string) {
    if (!close_string(0)) return true;
    line_start = kInString;  // the line the string ends on began inside it
    scanned = i;
  }
  while (i < n) {
    // Normal text: only a quote, a comment marker or a tag marker matters.
    i = next_marker(p, i, n);
    if (i >= n) break;
    if (const void* nl = memrchr(p + scanned, '\n', i - scanned))
      line_start = static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - p) + 1;
    scanned = i;
    unsigned char c = p[i++];
    if (c == '"') {
      // The reader skips comment and heading lines whole: a quote there opens no string.
      if (line_start != kInString) {
        unsigned char head = p[line_start];
        if (head == ';' || head == '*' || head == '#' || head == ':' || head == '!' ||
            head == '&' || head == '?' || head == '%') {
          const void* q = std::memchr(p + i, '\n', n - i);
          i = q ? static_cast<std::size_t>(static_cast<const unsigned char*>(q) - p) + 1 : n;
          line_start = scanned = i;
          continue;
        }
      }
      const std::size_t open = i;
      if (!close_string(open)) return true;
      if (std::memchr(p + open, '\n', i - open)) line_start = kInString;
      scanned = i;
    } else if (c == ';') {
      const void* q = std::memchr(p + i, '\n', n - i);
      i = q ? static_cast<std::size_t>(static_cast<const unsigned char*>(q) - p) + 1 : n;
      line_start = scanned = i;
    } else {
      while (i < n) {
        UChar32 cp;
        std::size_t len = decode_utf8(p + i, n - i, cp);
        if (!is_tag_char(cp)) break;
        if (cp == '/') p[i] = '-';
        i += len;
      }
    }
  }
  return false;
}

}  // namespace

bool rewrite_tag_names(std::span<char> text) { return rewrite_tags(text, false, true); }

bool wildcard_match(std::string_view pattern, std::string_view name) {
  // Greedy match that returns to the most recent "*" on a mismatch: O(pattern * name) at worst.
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// The root-relative path an include line names, relative to the including file's folder; none
// when it leaves the root.
std::optional<fs::path> include_target(const fs::path& including, std::string_view include) {
  if (!include.empty() && include.front() == '/') return std::nullopt;
  std::vector<std::string> stack;
  auto push = [&](std::string_view comp) -> bool {
    if (comp.empty() || comp == ".") return true;
    if (comp == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      return true;
    }
    stack.emplace_back(comp);
    return true;
  };
  for (const fs::path& comp : including.parent_path()) {
    if (!push(comp.string())) return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= include.size()) {
    std::size_t slash = include.find('/', start);
    if (slash == std::string_view::npos) slash = include.size();
    if (!push(include.substr(start, slash - start))) return std::nullopt;
    start = slash + 1;
  }
  fs::path target;
  for (const std::string& s : stack) target /= s;
  return target;
}

bool has_wildcard(std::string_view name) { return name.find_first_of("*?") != name.npos; }

}  // namespace

std::optional<WildcardInclude> wildcard_include(const fs::path& including,
                                                std::string_view include) {
  auto target = include_target(including, include);
  if (!target) return std::nullopt;
  std::string last = target->filename().string();
  if (!has_wildcard(last)) return std::nullopt;
  return WildcardInclude{target->parent_path(), std::move(last)};
}

Result<std::vector<fs::path>, std::string> resolve_include(const store::Store& store,
                                                           const fs::path& including,
                                                           std::string_view include) {
  auto found = include_target(including, include);
  if (!found) return make_unexpected("include outside ledger: " + std::string(include));
  const fs::path& target = *found;
  std::string last = target.filename().string();
  if (has_wildcard(last)) {
    fs::path folder = target.parent_path();
    auto names = store.read_dir(folder);
    if (!names) {
      return make_unexpected("cannot read include directory " + display(folder) + ": " +
                             names.error().message);
    }
    std::vector<fs::path> taken;
    for (const std::string& name : *names) {
      if (wildcard_match(last, name)) taken.push_back(folder / name);
    }
    std::sort(taken.begin(), taken.end());
    if (taken.empty()) return make_unexpected("include matched no files: " + display(target));
    return taken;
  }
  if (store.is_file(target)) return std::vector<fs::path>{target};
  return make_unexpected("include not found: " + display(target));
}

Result<std::string, EngineError> read_file_text(const store::Store& store, const fs::path& root,
                                                const fs::path& full) {
  fs::path rel(relative_path(root, full));
  auto bytes = store.read(rel);
  if (!bytes) return make_unexpected(EngineError(EngineError::Io{full, bytes.error()}));
  if (!is_valid_utf8(*bytes)) return make_unexpected(EngineError(EngineError::InvalidUtf8{full}));
  return std::move(*bytes);
}

std::string relative_path(const fs::path& root, const fs::path& full) {
  auto r = root.begin();
  auto f = full.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == full.end() || *r != *f) return full.string();
  }
  fs::path rest;
  for (; f != full.end(); ++f) rest /= *f;
  return rest.string();
}

Result<LoadedSyntax, EngineError> load_into(const store::Store& store, DirectiveSink& sink,
                                            ParseCache* cache, const ReadingPlan& plan) {
  const fs::path& root = store.root();
  auto main = store::stat_if_present(store, "main.bean");
  if (!main) return make_unexpected(EngineError(EngineError::Io{root / "main.bean", main.error()}));
  if (!*main || !(*main)->is_file) {
    return make_unexpected(EngineError(EngineError::MainNotFound{root}));
  }
  if (cache && cache->root != root) {
    // Cached diagnostics name files by full path.
    cache->files.clear();
    cache->root = root;
  }
  Loader loader(store, sink, cache, plan);
  auto r = loader.load_file("main.bean", true);
  if (!r) return make_unexpected(std::move(r.error()));
  return std::move(loader).finish();
}

Result<LoadedSyntax, EngineError> load(const store::Store& store) {
  struct Collect final : DirectiveSink {
    std::vector<RawDirective> list;
    void file(const fs::path&) override {}
    void directive(RawDirective&& d) override { list.push_back(std::move(d)); }
  } collect;
  auto loaded = load_into(store, collect);
  if (loaded) loaded->directives = std::move(collect.list);
  return loaded;
}

}  // namespace ledger_core::engine::syntax
