#include "ledger_core/engine/syntax.h"

#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "directive_sink.h"
#include "ledger_core/engine/journal_reader.h"
#include "ledger_core/hash.h"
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

constexpr int kMaxIncludeDepth = 200;

class Loader {
 public:
  Loader(const store::Store& store, DirectiveSink& sink, ParseCache* cache)
      : store_(store), sink_(sink), cache_(cache), root_(store.root()) {}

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
    auto file_index = static_cast<std::uint32_t>(files_.size());
    files_.push_back(full);
    versions_.emplace_back();
    sink_.file(full);

    auto bytes = store_.read_stat(rel);
    if (!bytes) {
      if (cache_) cache_->files.erase(rel);
      if (required) return make_unexpected(EngineError(EngineError::Io{full, bytes.error()}));
      diagnostics_.push_back(Diagnostic{
          ErrorCode::IoError, "cannot read " + display(full) + ": " + bytes.error().message, full,
          std::nullopt});
      return {};
    }
    std::string text = std::move(bytes->bytes);
    FileVersion version{bytes->stat.size, siphash13(text), bytes->stat.modified};
    versions_[file_index] = version;
    if (cache_) {
      // The bytes were read and hashed just now, so an edit made outside is never missed.
      auto cached = cache_->files.find(rel);
      if (cached != cache_->files.end() && cached->second.version.size == version.size &&
          cached->second.version.hash == version.hash) {
        return replay(cached->second, rel, full, file_index);
      }
    }
    if (!is_valid_utf8(text)) {
      if (cache_) cache_->files.erase(rel);
      if (required) return make_unexpected(EngineError(EngineError::InvalidUtf8{full}));
      diagnostics_.push_back(Diagnostic{ErrorCode::LedgerEncodingError,
                                        "invalid UTF-8 in " + display(full), full, std::nullopt});
      return {};
    }
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    rewrite_tag_names(text);

    // With a cache each file's texts get a pool of their own, so that the file's entry can keep
    // them after this load's model is gone.
    std::shared_ptr<TextPool> pool = texts_;
    CachedFile entry;
    if (cache_) {
      pool = std::make_shared<TextPool>();
      texts_->keep(pool);
      entry.version = version;
      entry.texts = pool;
    }
    auto keep_entry = [&] {
      if (cache_) cache_->files.insert_or_assign(rel, std::move(entry));
    };

    journal::JournalFile read = journal::read_journal(text);
    if (cache_) entry.directives.reserve(read.entries.size());
    for (const journal::Entry& e : read.entries) {
      if (e.kind == journal::EntryKind::Option || e.kind == journal::EntryKind::Plugin) continue;
      if (e.kind == journal::EntryKind::Include) {
        if (cache_) entry.includes.emplace_back(entry.directives.size(), std::string(e.text));
        if (auto r = include(rel, full, e.text); !r) return r;
        continue;
      }
      RawDirective d;
      std::string problem;
      if (!convert(read, e, file_index, *pool, d, problem)) {
        // A value the reader accepted but that cannot be held exactly ends the file like a syntax
        // error at its line.
        diagnostics_.push_back(Diagnostic{ErrorCode::ParseError, std::move(problem), full, e.line});
        entry.error = diagnostics_.back();
        keep_entry();
        return {};
      }
      if (cache_) entry.directives.push_back(d);
      sink_.directive(std::move(d));
    }
    if (read.error) {
      diagnostics_.push_back(Diagnostic{ErrorCode::ParseError, std::move(read.error->message), full,
                                        read.error->line});
      entry.error = diagnostics_.back();
    }
    keep_entry();
    return {};
  }

  LoadedSyntax finish() && {
    if (cache_) {
      std::erase_if(cache_->files, [&](const auto& file) { return !visited_.count(file.first); });
    }
    return LoadedSyntax{root_, std::move(files_),      std::move(versions_), std::move(texts_),
                        {},    std::move(diagnostics_)};
  }

 private:
  const store::Store& store_;
  DirectiveSink& sink_;
  ParseCache* cache_;
  fs::path root_;
  std::vector<fs::path> files_;
  std::vector<std::optional<FileVersion>> versions_;
  std::shared_ptr<TextPool> texts_ = std::make_shared<TextPool>();
  std::vector<Diagnostic> diagnostics_;
  std::set<fs::path> visited_;
  int depth_ = 0;

  // Follows one include line of `rel` where it stands.
  Result<void, EngineError> include(const fs::path& rel, const fs::path& full,
                                    std::string_view line) {
    auto targets = resolve_include(store_, rel, line);
    if (targets && depth_ >= kMaxIncludeDepth) {
      // Each level of nesting costs stack; a chain this deep is refused, not followed.
      targets = make_unexpected("include nested too deeply: " + std::string(line));
    }
    if (!targets) {
      diagnostics_.push_back(
          Diagnostic{ErrorCode::IncludeNotFound, std::move(targets.error()), full, std::nullopt});
      return {};
    }
    ++depth_;
    for (const fs::path& t : *targets) {
      auto r = load_file(t, false);
      if (!r) return r;
    }
    --depth_;
    return {};
  }

  // Hands on what an unchanged file gave when it was parsed, in the same order. The entry is not
  // touched while the includes are followed: the file is visited already.
  Result<void, EngineError> replay(const CachedFile& cached, const fs::path& rel,
                                   const fs::path& full, std::uint32_t file_index) {
    texts_->keep(cached.texts);
    std::size_t next = 0;
    auto directives_until = [&](std::size_t end) {
      for (; next < end; ++next) {
        RawDirective d = cached.directives[next];
        d.file = file_index;
        sink_.directive(std::move(d));
      }
    };
    for (const auto& [before, line] : cached.includes) {
      directives_until(before);
      if (auto r = include(rel, full, line); !r) return r;
    }
    directives_until(cached.directives.size());
    if (cached.error) diagnostics_.push_back(*cached.error);
    return {};
  }

  static bool number(const journal::NumberText& n, Decimal& out, std::string& problem) {
    auto v = journal::evaluate_number(n.text, n.is_literal);
    if (!v) {
      problem = std::move(v.error());
      return false;
    }
    out = *v;
    return true;
  }

  // The raw directive of a dated entry, its texts in `texts`.
  static bool convert(const journal::JournalFile& read, const journal::Entry& e, std::uint32_t file,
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
        t.postings.reserve(e.postings.count);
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
};

}  // namespace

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

}  // namespace

void rewrite_tag_names(std::string& text) {
  auto* p = reinterpret_cast<unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Normal text: only a quote, a comment marker or a tag marker matters.
    i = next_marker(p, i, n);
    if (i >= n) break;
    unsigned char c = p[i++];
    if (c == '"') {
      // Quoted: up to the next quote, line ends included.
      const void* q = std::memchr(p + i, '"', n - i);
      i = q ? static_cast<std::size_t>(static_cast<const unsigned char*>(q) - p) + 1 : n;
    } else if (c == ';') {
      const void* q = std::memchr(p + i, '\n', n - i);
      i = q ? static_cast<std::size_t>(static_cast<const unsigned char*>(q) - p) + 1 : n;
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
}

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

Result<std::vector<fs::path>, std::string> resolve_include(const store::Store& store,
                                                           const fs::path& including,
                                                           std::string_view include) {
  std::string outside = "include outside ledger: " + std::string(include);
  if (!include.empty() && include.front() == '/') return make_unexpected(outside);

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
    if (!push(comp.string())) return make_unexpected(outside);
  }
  std::size_t start = 0;
  while (start <= include.size()) {
    std::size_t slash = include.find('/', start);
    if (slash == std::string_view::npos) slash = include.size();
    if (!push(include.substr(start, slash - start))) return make_unexpected(outside);
    start = slash + 1;
  }
  fs::path target;
  for (const std::string& s : stack) target /= s;

  std::string last = stack.empty() ? std::string() : stack.back();
  if (last.find_first_of("*?") != std::string::npos) {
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
                                            ParseCache* cache) {
  const fs::path& root = store.root();
  if (!store.is_file("main.bean")) {
    return make_unexpected(EngineError(EngineError::MainNotFound{root}));
  }
  if (cache && cache->root != root) {
    // Cached diagnostics name files by full path.
    cache->files.clear();
    cache->root = root;
  }
  Loader loader(store, sink, cache);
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
