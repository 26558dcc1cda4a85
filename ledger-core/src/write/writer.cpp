#include "ledger_core/write/writer.h"

#include "ledger_core/engine/engine.h"
#include "ledger_core/engine/parser.h"
#include "ledger_core/engine/syntax.h"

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

Result<void, EngineError> Writer::load() {
  auto loaded = engine::parser::load_engine(*files_.store(), parser_, parse_cache_.get());
  if (!loaded) {
    loaded_ = false;
    parse_cache_.reset();
    return make_unexpected(loaded.error());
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
  return files_.capture(engine_->files(), engine_->file_versions());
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
