/*
 * Checks a parsed model against its files and the store, then rebuilds the raw directives from
 * which an engine is made. The files are settled first: each gets an index, a full path and a line
 * count in a lookup table. Directives then resolve their file and line through that table, have
 * their names validated, and put their text in a shared pool that travels with them in the result.
 * Last come the sort by position and the diagnostics. The first mismatch ends the check, as a
 * parser failure or, for a file absent from the store, as an I/O error.
 */
#include "ledger_core/engine/parsed_road.h"

#include <algorithm>
#include <optional>

#include "ledger_core/date.h"
#include "ledger_core/domain.h"
#include "ledger_core/engine/journal_reader.h"
#include "ledger_core/unicode.h"

namespace ledger_core::engine {
namespace {

using error::EngineError;
using namespace parsed;
namespace fs = std::filesystem;

EngineError parser_failed(std::string message) {
  return EngineError::ParserFailed{std::move(message)};
}

// Plain names only, whichever of "/" and "\" separates them: nothing that could name the root, a
// drive, a parent or the current folder, so a model can never point outside the ledger.
bool is_plain_relative(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    // Both separators are split on every platform, so "a/b\c" is checked as three parts.
    std::size_t end = path.find_first_of("/\\", start);
    std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty parts cover a leading, a doubled and a trailing separator alike: "/a", "a//b" and "a/"
    // all fail.
    if (part.empty() || part == "." || part == "..") return false;
    // A NUL would end the name early in system calls that take C strings, so the name checked and
    // the name opened could differ.
    if (part.find('\0') != std::string_view::npos) return false;
    // A drive prefix only exists where the platform has drives; elsewhere "c:x.bean" is a name.
    if (first && fs::path(part).has_root_name()) return false;
    first = false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Splits at runs of Unicode white space; returns the first `max` pieces.
std::size_t leading_pieces(std::string_view text, std::string_view* pieces, std::size_t max) {
  std::size_t count = 0;
  std::size_t pos = 0;
  std::optional<std::size_t> piece_start;
  while (pos < text.size() && count < max) {
    // next_code_point moves pos past the character, so its start is kept to mark where a piece
    // begins or ends.
    std::size_t at = pos;
    char32_t cp = unicode::next_code_point(text, pos);
    if (unicode::is_white_space(cp)) {
      if (piece_start) {
        pieces[count++] = text.substr(*piece_start, at - *piece_start);
        piece_start.reset();
      }
    } else if (!piece_start) {
      piece_start = at;
    }
  }
  // A piece that runs to the end of the text has no white space after it to close it, so it is
  // added here.
  if (piece_start && count < max) pieces[count++] = text.substr(*piece_start);
  return count;
}

bool is_close_line(std::string_view line) {
  // Lines are split at '\n' only, so a file with CRLF endings leaves a '\r' to drop.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The comment goes before the split: "2024-01-02 ; close" keeps just the date and is not
  // counted, while "2024-01-02 close ; x" still is.
  std::size_t comment = line.find(';');
  if (comment != std::string_view::npos) line = line.substr(0, comment);
  // Must come before the next test, which decodes the first character.
  if (line.empty()) return false;
  std::size_t pos = 0;
  // A directive starts in the first column, so indented lines are not counted.
  if (unicode::is_white_space(unicode::next_code_point(line, pos))) return false;
  std::string_view pieces[2];
  // Two pieces are enough to decide; a close line without an account is counted too.
  if (leading_pieces(line, pieces, 2) < 2) return false;
  // Every form the journal reader takes as a date, so that each close the reader would read is
  // counted.
  return pieces[1] == "close" && journal::parse_date_text(pieces[0]);
}

}  // namespace

std::uint64_t count_lines(std::string_view text) {
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a newline counts as a line: "a\nb" and "a\nb\n" both give 2, and an empty
  // text gives 0.
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

std::size_t count_close_lines(std::string_view text) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Cheap guard before the full check: a close line starts with a date's first digit.
    if (!line.empty() && line[0] >= '0' && line[0] <= '9' && is_close_line(line)) ++count;
    // Steps over the newline. After the last line start passes the end of the text, which stops
    // the loop.
    start = end + 1;
  }
  return count;
}

Result<ParsedPosition, EngineError> parsed_position(const ParsedTables& tables,
                                                    std::string_view path, std::uint32_t line) {
  // The lookup is by the exact relative path the model gave for the file; no spelling is
  // normalised.
  auto it = tables.files.find(path);
  if (it == tables.files.end()) {
    return make_unexpected(parser_failed("file not in parsed snapshot: " + std::string(path)));
  }
  // Lines count from 1. In an empty file line_count is 0, so no line is accepted.
  if (line < 1 || line > it->second.line_count) {
    return make_unexpected(
        parser_failed("line " + std::to_string(line) + " out of bounds for " + std::string(path)));
  }
  // The path is a pointer into the table entry, so a position must not outlive tables.
  return ParsedPosition{it->second.index, &it->second.full};
}

Result<model::Diagnostic, EngineError> parsed_diagnostic(const ParsedTables& tables,
                                                         const ParsedDiagnostic& d) {
  // Without a file there is nothing to check a line against, so the line passes through as given.
  if (!d.file) return model::Diagnostic{d.code, d.message, std::nullopt, d.line};
  auto position = parsed_position(tables, *d.file, d.line.value_or(1));
  if (!position) return make_unexpected(std::move(position.error()));
  return model::Diagnostic{d.code, d.message, *position->full, d.line};
}

Result<ParsedRoad, EngineError> check_parsed(const store::Store& store,
                                             const std::vector<ParsedFile>& files,
                                             const ParsedLedger& ledger) {
  ParsedRoad road;
  road.root = store.root();
  // The empty relative path means the root itself.
  if (!store.is_dir(fs::path())) {
    return make_unexpected(parser_failed("ledger root is not a directory: " + road.root.string()));
  }
  if (ledger.api_version != 1) {
    return make_unexpected(
        parser_failed("unsupported parsed model version: " + std::to_string(ledger.api_version)));
  }

  ParsedTables tables;
  tables.files.reserve(files.size());
  road.files.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ParsedFile& file = files[i];
    // Tested before the path is joined to the root or shown to the store.
    if (!is_plain_relative(file.path)) {
      return make_unexpected(parser_failed("invalid file path in parsed model: " + file.path));
    }
    // A second entry would make the file index of its directives ambiguous.
    if (tables.files.count(file.path) != 0) {
      return make_unexpected(parser_failed("duplicate file in parsed model: " + file.path));
    }
    fs::path full = road.root / fs::path(file.path);
    if (!store.is_file(fs::path(file.path))) {
      return make_unexpected(
          EngineError(EngineError::Io{std::move(full), IoError::not_found("文件不存在")}));
    }
    // The index is the file's position in the model. road.files grows in the same order, so the
    // index fits both lists; the path is copied here because the next step moves it.
    tables.files.emplace(file.path, ParsedTables::Entry{static_cast<std::uint32_t>(i), full,
                                                        count_lines(file.text)});
    road.files.push_back(std::move(full));
  }
  if (tables.files.count("main.bean") == 0) {
    return make_unexpected(parser_failed("parsed files must include main.bean"));
  }

  // Compares totals over all files, not file by file. With 3 close lines and 2 closes the model is
  // refused; with 2 lines and 3 closes it passes. This keeps a parser that drops closes from
  // leaving accounts open unnoticed.
  std::size_t close_lines = 0;
  for (const auto& file : files) close_lines += count_close_lines(file.text);
  if (close_lines > ledger.closes.size()) {
    return make_unexpected(parser_failed("解析器未返回 close 指令（账本 " +
                                         std::to_string(close_lines) + " 条，模型 " +
                                         std::to_string(ledger.closes.size()) + " 条）"));
  }

  road.texts = std::make_shared<syntax::TextPool>();
  syntax::TextPool& pool = *road.texts;
  auto& directives = road.directives;
  directives.reserve(ledger.accounts.size() + ledger.transactions.size() +
                     ledger.balance_assertions.size() + ledger.pads.size() + ledger.closes.size());
  // The one place where directives are added, so each has a file index taken from a resolved
  // position.
  auto add = [&](const ParsedPosition& position, syntax::RawContent content,
                 syntax::Metadata metadata, const Date& date, std::uint32_t line) {
    directives.push_back(
        syntax::RawDirective{position.index, std::move(content), std::move(metadata), date, line});
  };
  auto invalid_account = [](const std::string& account) {
    return make_unexpected(parser_failed("invalid account in parsed model: " + account));
  };
  auto invalid_currency = [](const std::string& currency) {
    return make_unexpected(parser_failed("invalid currency in parsed model: " + currency));
  };

  for (const auto& a : ledger.accounts) {
    auto position = parsed_position(tables, a.file, a.line);
    if (!position) return make_unexpected(std::move(position.error()));
    if (!domain::validate_account(a.account)) return invalid_account(a.account);
    // The open holds pool text instead of the model's strings, so it does not depend on the ledger
    // argument after the call.
    syntax::RawOpen open{pool.intern(a.account), {}};
    open.currencies.reserve(a.currencies.size());
    for (const auto& c : a.currencies) {
      if (!domain::validate_currency(c)) return invalid_currency(c);
      open.currencies.push_back(pool.intern(c));
    }
    // The whole metadata map is checked before the directive is added.
    for (const auto& [key, value] : a.metadata) {
      if (!domain::validate_metadata_key(key) || !domain::validate_metadata_value(value)) {
        return make_unexpected(parser_failed("invalid metadata in parsed model: " + key));
      }
    }
    add(*position, std::move(open), a.metadata, a.date, a.line);
  }
  for (const auto& t : ledger.transactions) {
    auto position = parsed_position(tables, t.file, t.line);
    if (!position) return make_unexpected(std::move(position.error()));
    syntax::RawTransaction tx{pool.store(t.description), {}};
    // Set up for the exact number of postings, with its storage tied to the same pool.
    tx.postings = syntax::PostingList(pool, t.postings.size());
    for (const auto& p : t.postings) {
      if (!domain::validate_account(p.account)) return invalid_account(p.account);
      // Stays empty for a posting without an amount, which keeps that apart from an amount of
      // zero.
      syntax::PostingAmount amount;
      if (p.amount) {
        if (!domain::validate_currency(p.amount->currency))
          return invalid_currency(p.amount->currency);
        amount = syntax::RawAmount{p.amount->value, pool.intern(p.amount->currency)};
      }
      // The parsed model has no field for a cost or price, so the flag is false. The exporter
      // reports such postings as diagnostics instead.
      tx.postings.push_back(syntax::RawPosting{pool.intern(p.account), amount, false});
    }
    add(*position, std::move(tx), {}, t.date, t.line);
  }
  for (const auto& b : ledger.balance_assertions) {
    auto position = parsed_position(tables, b.file, b.line);
    if (!position) return make_unexpected(std::move(position.error()));
    if (!domain::validate_account(b.account)) return invalid_account(b.account);
    if (!domain::validate_currency(b.amount.currency)) return invalid_currency(b.amount.currency);
    add(*position,
        syntax::RawBalance{pool.intern(b.account), pool.intern(b.amount.currency), b.amount.value,
                           b.tolerance},
        {}, b.date, b.line);
  }
  for (const auto& p : ledger.pads) {
    auto position = parsed_position(tables, p.file, p.line);
    if (!position) return make_unexpected(std::move(position.error()));
    if (!domain::validate_account(p.account) || !domain::validate_account(p.source_account)) {
      return make_unexpected(parser_failed("invalid pad account in parsed model"));
    }
    add(*position, syntax::RawPad{pool.intern(p.account), pool.intern(p.source_account)}, {},
        p.date, p.line);
  }
  // Added last, so on a shared line a close follows an open, transaction, balance or pad after the
  // stable sort.
  for (const auto& c : ledger.closes) {
    auto position = parsed_position(tables, c.file, c.line);
    if (!position) return make_unexpected(std::move(position.error()));
    if (!domain::validate_account(c.account)) return invalid_account(c.account);
    add(*position, syntax::RawClose{pool.intern(c.account)}, {}, c.date, c.line);
  }

  // Stable order by (file, line): directives on one line keep the kind order above.
  std::stable_sort(directives.begin(), directives.end(),
                   [](const syntax::RawDirective& x, const syntax::RawDirective& y) {
                     if (x.file != y.file) return x.file < y.file;
                     return x.line < y.line;
                   });

  road.diagnostics.reserve(ledger.diagnostics.size());
  // Diagnostics keep the model's order; unlike directives they are not sorted. One with an unknown
  // file or line fails the whole model.
  for (const auto& d : ledger.diagnostics) {
    auto converted = parsed_diagnostic(tables, d);
    if (!converted) return make_unexpected(std::move(converted.error()));
    road.diagnostics.push_back(std::move(*converted));
  }
  return road;
}

}  // namespace ledger_core::engine
