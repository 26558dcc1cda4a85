/*
 * Turns a loaded ledger into the neutral parsed model: the text of each loaded file plus a
 * ParsedLedger that groups the directives by kind. Both entry points load the store first and then
 * read the texts through one helper, so the file list keeps the load order. The export then walks
 * the raw directives once and copies their names into owned strings. A load or read failure ends
 * the call with that error and no partial result.
 */
#include "ledger_core/engine/parsed_export.h"

#include <string>
#include <utility>
#include <variant>

#include "ledger_core/engine/syntax.h"

namespace ledger_core::engine::syntax {
namespace {

using error::EngineError;
using namespace parsed;

Result<std::vector<ParsedFile>, EngineError> read_files(const store::Store& store,
                                                        const LoadedSyntax& loaded) {
  // Entry i here belongs to loaded.files[i]. The export looks files up by that index, so nothing
  // may be skipped, sorted or merged in this loop.
  std::vector<ParsedFile> files;
  files.reserve(loaded.files.size());
  for (const auto& full : loaded.files) {
    auto text = read_file_text(store, loaded.root, full);
    if (!text) return make_unexpected(std::move(text.error()));
    files.push_back(ParsedFile{relative_path(loaded.root, full), std::move(*text)});
  }
  return files;
}

}  // namespace

Result<std::vector<ParsedFile>, EngineError> snapshot(const store::Store& store) {
  auto loaded = load(store);
  if (!loaded) return make_unexpected(std::move(loaded.error()));
  return read_files(store, *loaded);
}

Result<parser::ParsedInput, EngineError> export_parsed(const store::Store& store) {
  auto loaded = load(store);
  if (!loaded) return make_unexpected(std::move(loaded.error()));
  auto files = read_files(store, *loaded);
  if (!files) return make_unexpected(std::move(files.error()));

  ParsedLedger ledger;
  // check_parsed accepts version 1 and refuses other values, so the two must change together.
  ledger.api_version = 1;
  // Directives name their file by index into the loaded files, in the same order as the snapshot.
  std::vector<std::string> rel;
  rel.reserve(files->size());
  for (const auto& f : *files) rel.push_back(f.path);
  // Returns a reference into rel, so rel must not change while directives are being exported. The
  // index is not checked and has to be below the number of loaded files.
  auto file_of = [&](const RawDirective& d) -> const std::string& { return rel[d.file]; };

  // Held apart so that these findings come after the loader's own diagnostics.
  std::vector<ParsedDiagnostic> cost_findings;
  for (auto& d : loaded->directives) {
    const std::string& file = file_of(d);
    if (auto* open = std::get_if<RawOpen>(&d.content)) {
      // Metadata is moved out, so the directive is no longer whole after this step.
      ParsedAccount account{
          std::string(open->account), {}, std::move(d.metadata), d.date, file, d.line};
      account.currencies.assign(open->currencies.begin(), open->currencies.end());
      ledger.accounts.push_back(std::move(account));
    } else if (auto* close = std::get_if<RawClose>(&d.content)) {
      ledger.closes.push_back(ParsedClose{std::string(close->account), d.date, file, d.line});
    } else if (auto* tx = std::get_if<RawTransaction>(&d.content)) {
      ParsedTransaction out{d.date, std::string(tx->description), {}, file, d.line};
      out.postings.reserve(tx->postings.size());
      for (const auto& p : tx->postings) {
        // The posting is still exported, with its amount but without the cost. Two such postings
        // in one transaction give two diagnostics, both at the transaction's line.
        if (p.has_cost_or_price) {
          cost_findings.push_back(
              ParsedDiagnostic{model::ErrorCode::UnsupportedDirective,
                               "cost and price are outside the supported subset", file, d.line});
        }
        std::optional<model::AmountView> amount;
        if (p.amount) amount = model::AmountView{p.amount->value, std::string(p.amount->currency)};
        out.postings.push_back(ParsedPosting{std::string(p.account), std::move(amount)});
      }
      ledger.transactions.push_back(std::move(out));
    } else if (auto* balance = std::get_if<RawBalance>(&d.content)) {
      ledger.balance_assertions.push_back(
          ParsedBalanceAssertion{d.date, std::string(balance->account),
                                 model::AmountView{balance->amount, std::string(balance->currency)},
                                 balance->tolerance, file, d.line});
    } else if (auto* pad = std::get_if<RawPad>(&d.content)) {
      ledger.pads.push_back(ParsedPad{d.date, std::string(pad->account),
                                      std::string(pad->source_account), file, d.line});
    }
  }

  ledger.diagnostics.reserve(loaded->diagnostics.size() + cost_findings.size());
  for (auto& d : loaded->diagnostics) {
    std::optional<std::string> rel;
    // Loader diagnostics carry an optional path rather than a file index, so the path is made
    // relative here.
    if (d.file) rel = relative_path(loaded->root, *d.file);
    ledger.diagnostics.push_back(ParsedDiagnostic{d.code, d.message.str(), std::move(rel), d.line});
  }
  for (auto& d : cost_findings) ledger.diagnostics.push_back(std::move(d));

  return parser::ParsedInput{std::move(*files), std::move(ledger)};
}

}  // namespace ledger_core::engine::syntax
