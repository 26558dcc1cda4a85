#pragma once

// The built-in reading of a ledger folder: "main.bean" and every journal file reached through its
// include lines, turned into one ordered list of raw directives. Both roads of engine construction
// (this reader and a parser plugin's model) hand the analysis this same raw form.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ledger_core/date.h"
#include "ledger_core/decimal.h"
#include "ledger_core/engine/diagnostic.h"
#include "ledger_core/engine/error.h"
#include "ledger_core/engine/model.h"
#include "ledger_core/engine/text_pool.h"
#include "ledger_core/result.h"
#include "ledger_core/store/store.h"

namespace ledger_core::engine::syntax {

using error::EngineError;
using Metadata = std::map<std::string, std::string>;

// Texts in raw directives (accounts, currencies, descriptions) are views into the `TextPool` that
// travels with them (`LoadedSyntax::texts`); a producer of raw directives interns its texts there.

struct RawAmount {
  RawAmount() = default;
  RawAmount(Decimal value, std::string_view currency) : currency(currency), value(value) {}

  // The value last, its unused bytes free for what follows it (see RawPosting).
  std::string_view currency;
  [[no_unique_address]] Decimal value;

  bool operator==(const RawAmount&) const = default;
};

// A posting's amount when one was written, read as an optional one. Its absence is told by the
// currency being no text at all (a written amount's currency always points at text, even an empty
// one), so that it takes no room for a flag of its own: a ledger holds millions of postings.
class PostingAmount {
 public:
  PostingAmount() = default;
  PostingAmount(std::nullopt_t) {}  // NOLINT: converts implicitly, as an optional does
  PostingAmount(const RawAmount& amount) : amount_(amount) {  // NOLINT: as above
    if (amount_.currency.data() == nullptr) amount_.currency = std::string_view("", 0);
  }

  bool has_value() const { return amount_.currency.data() != nullptr; }
  explicit operator bool() const { return has_value(); }
  const RawAmount& operator*() const { return amount_; }
  const RawAmount* operator->() const { return &amount_; }
  const RawAmount& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return amount_;
  }
  void reset() { amount_ = RawAmount{}; }

  bool operator==(const PostingAmount& other) const {
    return has_value() == other.has_value() && (!has_value() || amount_ == other.amount_);
  }
  bool operator==(std::nullopt_t) const { return !has_value(); }

 private:
  [[no_unique_address]] RawAmount amount_;
};

struct RawPosting {
  std::string_view account;
  // Value and currency, when written. The flag after it takes the bytes the value leaves unused:
  // a ledger holds millions of postings.
  [[no_unique_address]] PostingAmount amount;
  bool has_cost_or_price = false;  // a cost or price was written (not kept)

  bool operator==(const RawPosting&) const = default;
};
static_assert(sizeof(RawPosting) <= 48, "a posting's flag fits in the room its amount leaves");

// The six kinds of a raw directive, in this order.
struct RawOpen {
  std::string_view account;
  std::vector<std::string_view> currencies;
  bool operator==(const RawOpen&) const = default;
};
struct RawClose {
  std::string_view account;
  bool operator==(const RawClose&) const = default;
};
// The postings of one transaction, a list that grows as a vector does. Those a load reads are
// written into the pool that holds the load's texts, in room made for them at once: no
// allocation each, and the pool must outlive the list, as it must for the texts the postings
// name. A list that outgrows its room, and every copy, has memory of its own.
class PostingList {
 public:
  using value_type = RawPosting;
  using size_type = std::size_t;
  using iterator = RawPosting*;
  using const_iterator = const RawPosting*;

  PostingList() = default;
  // Empty, with room for `count` postings in `pool`.
  PostingList(TextPool& pool, std::size_t count) {
    if (count == 0) return;
    data_ = static_cast<RawPosting*>(pool.room(bytes_for(count), alignof(RawPosting)));
    capacity_ = static_cast<std::uint32_t>(count);
  }
  PostingList(std::initializer_list<RawPosting> postings) {
    reserve(postings.size());
    for (const RawPosting& p : postings) push_back(p);
  }
  PostingList(const PostingList& other) {
    reserve(other.size());
    for (const RawPosting& p : other) push_back(p);
  }
  PostingList(PostingList&& other) noexcept
      : data_(other.data_), size_(other.size_), capacity_(other.capacity_), owned_(other.owned_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
    other.owned_ = false;
  }
  PostingList& operator=(PostingList other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    const std::uint32_t capacity = capacity_;
    const bool owned = owned_;
    capacity_ = other.capacity_;
    owned_ = other.owned_;
    other.capacity_ = capacity;
    other.owned_ = owned;
    return *this;
  }
  ~PostingList() {
    if (owned_) ::operator delete(data_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  RawPosting* begin() { return data_; }
  RawPosting* end() { return data_ + size_; }
  const RawPosting* begin() const { return data_; }
  const RawPosting* end() const { return data_ + size_; }
  RawPosting& operator[](std::size_t i) { return data_[i]; }
  const RawPosting& operator[](std::size_t i) const { return data_[i]; }

  void reserve(std::size_t count) {
    if (count <= capacity_) return;
    auto* bigger = static_cast<RawPosting*>(::operator new(bytes_for(count)));
    std::copy(begin(), end(), bigger);
    if (owned_) ::operator delete(data_);
    data_ = bigger;
    capacity_ = static_cast<std::uint32_t>(count);
    owned_ = true;
  }
  void push_back(const RawPosting& p) {
    const RawPosting copy = p;  // `p` may be one of the list's own
    if (size_ == capacity_) reserve(std::max<std::size_t>(4, std::size_t{capacity_} * 2));
    data_[size_++] = copy;
  }

  bool operator==(const PostingList& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  // Postings are copied as bytes and never destroyed (they refer to texts, own nothing).
  static_assert(std::is_trivially_copyable_v<RawPosting> &&
                std::is_trivially_destructible_v<RawPosting>);
  static constexpr std::size_t kMaxCount = (std::size_t{1} << 31) - 1;
  static std::size_t bytes_for(std::size_t count) {
    if (count > kMaxCount) throw std::length_error("too many postings in one transaction");
    return count * sizeof(RawPosting);
  }

  RawPosting* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ : 31 = 0;
  std::uint32_t owned_ : 1 = false;
};

struct RawTransaction {
  std::string_view description;
  PostingList postings;
  bool operator==(const RawTransaction&) const = default;
};
struct RawBalance {
  std::string_view account;
  std::string_view currency;
  Decimal amount;
  std::optional<Decimal> tolerance;
  bool operator==(const RawBalance&) const = default;
};
struct RawPad {
  std::string_view account;
  std::string_view source_account;
  bool operator==(const RawPad&) const = default;
};
struct RawUnsupported {
  bool operator==(const RawUnsupported&) const = default;
};

using RawContent =
    std::variant<RawOpen, RawClose, RawTransaction, RawBalance, RawPad, RawUnsupported>;

// One dated directive.
struct RawDirective {
  std::uint32_t file = 0;  // index into the list of journal files that comes with the directives
  RawContent content;
  // The directive's own metadata, key order. Only open directives carry it: no other kind's
  // metadata is used anywhere, so the loader does not keep it.
  Metadata metadata;
  Date date;
  std::uint32_t line = 0;  // 1-based
};

// What a file held when it was read: its size and modification time from the store, and the
// hash (siphash13) of its bytes.
struct FileVersion {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  std::optional<std::chrono::system_clock::time_point> modified;

  bool operator==(const FileVersion&) const = default;
};

// What the reader made of one journal file, reused by a later load while the file's size and
// hash stay the same.
struct CachedFile {
  FileVersion version;
  std::shared_ptr<const TextPool> texts;  // the texts the directives refer to
  std::vector<RawDirective> directives;   // file order; `file` is set when they are handed on
  // The include lines in file order, each with the number of directives before it. They are
  // resolved again on every load: the folders they name may have changed.
  std::vector<std::pair<std::size_t, std::string>> includes;
  // The parse error that ended the file, after its directives and includes.
  std::optional<model::Diagnostic> error;
  // The file's text ends in a state that text appended to it would carry on from: metadata pushed
  // and not popped, or a string the tag-name pass found open.
  bool open_end = false;
};

// The cached files of a ledger by root-relative path. A load with a cache still reads and hashes
// every file; it replaces the entries of the files that changed and drops those no longer reached.
// A load of another root starts the cache afresh.
struct ParseCache {
  std::filesystem::path root;
  std::map<std::filesystem::path, CachedFile> files;
};

// An include line with "*" or "?" in its last component: the root-relative folder it lists and the
// pattern the names there must match.
struct WildcardInclude {
  std::filesystem::path folder;
  std::string pattern;
  bool operator==(const WildcardInclude&) const = default;
};

// The result of `load`.
struct LoadedSyntax {
  std::filesystem::path root;
  std::vector<std::filesystem::path> files;  // every file tried, first reach order, main.bean first
  // Parallel to `files`: the version read, none for a file that could not be read.
  std::vector<std::optional<FileVersion>> versions;
  std::shared_ptr<TextPool> texts;       // the texts the directives refer to
  std::vector<RawDirective> directives;  // reading order, includes expanded in place
  std::vector<model::Diagnostic> diagnostics;
  // Parallel to `files`: the file's text ends in a state that text appended to it would carry on
  // from (see CachedFile::open_end).
  std::vector<bool> open_end;
  // Every wildcard include line followed, in reading order.
  std::vector<WildcardInclude> wildcards;
};

// Reads "main.bean" and its includes. Fails only when "main.bean" is missing, unreadable or not
// UTF-8 (or an include path resolves to the root itself); every other problem is a diagnostic.
Result<LoadedSyntax, EngineError> load(const store::Store& store);

// The relative paths an include line names (relative to the including file's folder, "*" and "?"
// in its last component), sorted; or the message of an include_not_found diagnostic.
Result<std::vector<std::filesystem::path>, std::string> resolve_include(
    const store::Store& store, const std::filesystem::path& including, std::string_view include);

// The folder and pattern of an include line (as in resolve_include) whose last component holds a
// wildcard; none for any other line, or one that leaves the root.
std::optional<WildcardInclude> wildcard_include(const std::filesystem::path& including,
                                                std::string_view include);

// Byte-wise wildcard match of a whole name: "?" one byte, "*" any run. Linear in the sizes' product
// at worst, never exponential.
bool wildcard_match(std::string_view pattern, std::string_view name);

// The text of a journal file given by full path, checked as UTF-8.
Result<std::string, EngineError> read_file_text(const store::Store& store,
                                                const std::filesystem::path& root,
                                                const std::filesystem::path& full);

// `full` with the `root` prefix removed (unchanged when it does not start with the root).
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& full);

// The directives of `text` appended to a journal file (full path `full`) whose reading ended
// cleanly after `lines_before` whole lines: no parse error, no open end (see
// CachedFile::open_end). Their lines
// count on from there, and their texts are in `texts`. None when the text could read differently
// as part of the file than alone, or when it holds more than plain directives: anything but a
// line end before it, invalid UTF-8, a parse error, an include line.
struct AppendedText {
  std::vector<RawDirective> directives;
  std::shared_ptr<TextPool> texts;
};
std::optional<AppendedText> read_appended(std::string text, std::uint32_t lines_before,
                                          const std::filesystem::path& full);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Rewrites, in place, every "/" inside a tag name ("#" and a run of letters, digits, "-", "_",
// "/") outside quoted strings and comments into "-". Strings are read as the reader reads them:
// a backslash escapes the next character, and a quote on a comment or heading line opens none.
// Length and lines stay the same. True when the text ends inside a string: text appended to it
// would be read differently than alone.
bool rewrite_tag_names(std::span<char> text);

}  // namespace ledger_core::engine::syntax
