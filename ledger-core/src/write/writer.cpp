#include "ledger_core/write/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "ledger_core/engine/engine.h"
#include "ledger_core/engine/parser.h"
#include "ledger_core/engine/syntax.h"
#include "ledger_core/share_out.h"

namespace ledger_core::write {

namespace fs = std::filesystem;

Writer::Writer(std::unique_ptr<engine::Engine> engine, std::shared_ptr<store::Store> store,
               ParserPtr parser)
    : engine_(std::move(engine)),
      files_(std::move(store)),
      parser_(std::move(parser)),
      loaded_(true) {}

Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Result<Writer, EngineError> Writer::load_store(std::shared_ptr<store::Store> store,
                                               ParserPtr parser) {
  auto loaded = engine::parser::load_engine(*store, parser);
  if (!loaded) return make_unexpected(loaded.error());
  Writer writer(std::make_unique<engine::Engine>(std::move(*loaded)), std::move(store),
                std::move(parser));
  if (auto captured = writer.capture_fingerprints(); !captured) {
    return make_unexpected(captured.error());
  }
  writer.remove_stale_temp_files();
  return writer;
}

void Writer::set_parser(ParserPtr parser) {
  parser_ = std::move(parser);
  parse_cache_.reset();
  loaded_ = false;
}

void Writer::keep_parses() {
  if (!parse_cache_ && !parser_) parse_cache_ = std::make_unique<engine::syntax::ParseCache>();
}

namespace {

// The version of each file (root-relative) as a load would read it now; none for one that cannot
// be read (the load that follows then reports why). Reading and hashing is most of the work, so a
// few threads share it; what one of them throws is thrown again here, for the caller's boundary
// to report.
std::vector<std::optional<engine::syntax::FileVersion>> versions_now(
    const store::Store& store, const std::vector<fs::path>& rels) {
  std::vector<std::optional<engine::syntax::FileVersion>> out(rels.size());
  std::vector<std::exception_ptr> failures(rels.size());
  std::size_t threads = 1;
  if (store.reads_in_parallel()) {
    const std::size_t cores = std::thread::hardware_concurrency();
    threads = std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 7);
  }
  share_out(threads, rels.size(), [&](std::size_t i) {
    try {
      if (auto print = Fingerprint::read(store, rels[i]))
        out[i] = engine::syntax::FileVersion{print->size, print->hash, print->modified};
    } catch (...) {
      failures[i] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace

bool Writer::load_appended() {
  const auto appended = std::exchange(appended_, std::nullopt);
  // The listings compared below must be those of the engine's own load.
  if (!appended || !appended->clean_end || !captured_ || parser_) return false;
  const auto& files = engine_->files();
  const auto& versions = engine_->file_versions();
  const std::string key = path_key(appended->path);
  std::size_t index = 0;
  while (index < files.size() && path_key(files[index]) != key) ++index;
  const auto same_bytes = [](const auto& version, const Fingerprint& print) {
    return version.size == print.size && version.hash == print.hash;
  };
  if (index == files.size() || versions.size() != files.size() || !versions[index] ||
      !same_bytes(*versions[index], appended->before))
    return false;
  auto rel = files_.relative(appended->path);
  auto written = files_.fingerprints().find(key);
  if (!rel || written == files_.fingerprints().end()) return false;
  // A missing include or an unreadable file may have come since; a load would see it.
  for (const auto& d : engine_->diagnostics()) {
    if (d.code == engine::model::ErrorCode::IncludeNotFound ||
        d.code == engine::model::ErrorCode::IoError)
      return false;
  }

  std::vector<fs::path> rels;
  for (const fs::path& file : files) {
    auto r = files_.relative(file);
    if (!r) return false;
    rels.push_back(std::move(*r));
  }
  const auto now = versions_now(*files_.store(), rels);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!now[i] || !versions[i]) return false;
    if (i == index ? !same_bytes(*now[i], written->second) : !(*now[i] == *versions[i]))
      return false;
  }
  // A load reads a name that begins with "." only through a wildcard include that matches it;
  // any other, such as the metadata folder that the first write into a ledger creates, changes
  // nothing a load gives.
  const auto& wildcards = engine_->wildcard_includes();
  auto listings = files_.listings_changed([&](const std::string& folder, const std::string& name) {
    return std::any_of(wildcards.begin(), wildcards.end(), [&](const auto& w) {
      return path_key(files_.full(w.folder)) == folder &&
             engine::syntax::wildcard_match(w.pattern, name);
    });
  });
  if (!listings || *listings) return false;

  auto read = engine::syntax::read_appended(appended->text, appended->lines, appended->path);
  if (!read) return false;
  std::vector<engine::syntax::RawDirective> copies = read->directives;
  auto texts = read->texts;
  if (!engine_->append_to_file(static_cast<std::uint32_t>(index), std::move(*read), *now[index]))
    return false;
  // A cache entry of the file's old bytes takes the new directives too. Should this fail
  // half-way, the entry keeps its old version, and the next load parses the file again.
  if (parse_cache_ && parse_cache_->root == engine_->root()) {
    auto cached = parse_cache_->files.find(*rel);
    if (cached != parse_cache_->files.end() &&
        same_bytes(cached->second.version, appended->before)) {
      engine::syntax::CachedFile& entry = cached->second;
      auto joined = engine::syntax::TextPool::joined(entry.texts, std::move(texts));
      entry.directives.insert(entry.directives.end(), std::make_move_iterator(copies.begin()),
                              std::make_move_iterator(copies.end()));
      entry.version = *now[index];
      entry.texts = std::move(joined);
    }
  }
  ++appended_loads_;
  return true;
}

namespace {

// Whether a text of the system's ends with its refusal for want of descriptors (this process's
// or the system's): a shortage of the moment, which says nothing about the file asked for.
bool names_descriptor_shortage(std::string_view text) {
  return text.ends_with(std::strerror(EMFILE)) || text.ends_with(std::strerror(ENFILE));
}

// The failure of a load that met no descriptor to spare: a file it had to read, or one it would
// otherwise have left out as unreadable (an engine without that file's content is no ledger).
std::optional<EngineError> descriptor_shortage(const Result<engine::Engine, EngineError>& loaded) {
  if (!loaded) {
    const auto* io = loaded.error().get_if<EngineError::Io>();
    if (io && io->error.kind == IoErrorKind::Other && names_descriptor_shortage(io->error.message))
      return loaded.error();
    return std::nullopt;
  }
  const IoError shortage = IoError::other(std::strerror(EMFILE));
  for (const auto& d : loaded->diagnostics()) {
    if (d.code == engine::model::ErrorCode::IoError && d.file &&
        names_descriptor_shortage(d.message.str()))
      return EngineError(EngineError::Io{*d.file, shortage});
  }
  return std::nullopt;
}

}  // namespace

Result<void, EngineError> Writer::load() {
  // Until this load has ended, the engine may not hold what the files do: should anything below
  // throw, the writer is left unloaded, never serving (or placing lines by) the engine before it.
  const bool was_loaded = std::exchange(loaded_, false);
  short_of_descriptors_.reset();
  if (was_loaded && load_appended()) {
    loaded_ = true;
    return capture_fingerprints();
  }
  auto loaded = engine::parser::load_engine(*files_.store(), parser_, parse_cache_.get());
  short_of_descriptors_ = descriptor_shortage(loaded);
  if (!loaded || short_of_descriptors_) {
    loaded_ = false;
    parse_cache_.reset();
    return make_unexpected(short_of_descriptors_ ? *short_of_descriptors_ : loaded.error());
  }
  engine_ = std::make_unique<engine::Engine>(std::move(*loaded));
  loaded_ = true;
  return capture_fingerprints();
}

Result<void, EngineError> Writer::reload() { return load(); }

void Writer::remove_stale_temp_files() const {
  // The folders that hold journal files: where an interrupted write of one can have left its
  // temporary file. A folder that cannot be cleaned is left as it is.
  for (const auto& [folder, names] : files_.listings()) {
    auto rel = files_.relative(fs::path(folder));
    if (rel) (void)store::remove_stale_temp_files(*files_.store(), *rel);
  }
}

Result<bool, EngineError> Writer::reload_if_changed() {
  if (loaded_) {
    auto changed = files_.changed_since_capture(engine_->files());
    if (!changed) return make_unexpected(changed.error());
    if (!*changed) return false;
  }
  if (auto r = load(); !r) return make_unexpected(r.error());
  return true;
}

Result<void, EngineError> Writer::capture_fingerprints() {
  auto captured = files_.capture(engine_->files(), engine_->file_versions());
  captured_ = captured.has_value();
  return captured;
}

namespace {

// The first diagnostic that stops a structured write: a syntax error, or with `unsupported` also
// a directive outside the supported subset.
const engine::model::Diagnostic* first_stop(const engine::Engine& eng, bool unsupported) {
  using engine::model::ErrorCode;
  for (const auto& d : eng.diagnostics()) {
    if (d.code == ErrorCode::ParseError ||
        (unsupported && d.code == ErrorCode::UnsupportedDirective))
      return &d;
  }
  return nullptr;
}

// The refusal that such a diagnostic stands for; one without a file names "main.bean", one
// without a line line 0.
EngineError refusal(const engine::model::Diagnostic& d, const fs::path& root) {
  const fs::path file = d.file ? *d.file : root / "main.bean";
  const std::uint32_t line = d.line.value_or(0);
  if (d.code == engine::model::ErrorCode::ParseError)
    return EngineError::Parse{file, line, d.message.str()};
  return EngineError::UnsupportedDirective{file, line};
}

}  // namespace

Result<void, EngineError> Writer::ensure_read_whole(const fs::path& file) const {
  if (const auto* stop = engine_->parse_error_in(file)) {
    // A file changed since it was read may be mended already: that change is what stops the
    // write.
    if (auto same = files_.check_fingerprint(file); !same) return same;
    return make_unexpected(refusal(*stop, engine_->root()));
  }
  const auto& files = engine_->files();
  if (std::find(files.begin(), files.end(), file) != files.end()) return {};
  // Not reached by the load: the include that names it may stand below a syntax error.
  if (const auto* stop = first_stop(*engine_, false)) {
    return make_unexpected(refusal(*stop, engine_->root()));
  }
  return {};
}

Result<void, EngineError> Writer::ensure_ledger_read_whole() const {
  if (const auto* stop = first_stop(*engine_, true)) {
    return make_unexpected(refusal(*stop, engine_->root()));
  }
  return {};
}

Result<std::string, EngineError> Writer::account_file_name(const fs::path& folder,
                                                           std::string_view account) const {
  std::string leaf(
      account.substr(account.rfind(':') == std::string_view::npos ? 0 : account.rfind(':') + 1));
  for (char& c : leaf) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (unsigned n = 1;; ++n) {
    std::string name = n == 1 ? leaf + ".bean" : leaf + "-" + std::to_string(n) + ".bean";
    auto rel = files_.relative(folder / name);
    if (!rel) return make_unexpected(rel.error());
    if (!files_.store()->exists(*rel)) return name;
  }
}

}  // namespace ledger_core::write
