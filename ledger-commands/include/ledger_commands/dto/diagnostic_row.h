#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ledger_core/engine/diagnostic.h"
#include "ledger_core/json/record.h"

namespace ledger_commands::dto {

// One finding as callers see it: the code's text, the message, the journal file (relative to the
// ledger root when it lies under it) and the line; file and line are null when not known.
struct DiagnosticRow {
  std::string code;
  std::string message;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;

  bool operator==(const DiagnosticRow&) const = default;
};

// A row as views into what it is made of, for writing it without copies.
struct DiagnosticRowView {
  std::string_view code;
  std::string_view message;
  std::optional<std::string_view> file;
  std::optional<std::uint32_t> line;

  // The view of a row.
  static DiagnosticRowView of(const DiagnosticRow& row) {
    return DiagnosticRowView{row.code, row.message,
                             row.file ? std::optional<std::string_view>(*row.file) : std::nullopt,
                             row.line};
  }
  // The bytes the row takes written as an object of a list, in either member order.
  std::size_t text_size() const;
  // The row itself, with copies of the texts.
  DiagnosticRow row() const {
    return DiagnosticRow{std::string(code), std::string(message),
                         file ? std::optional<std::string>(*file) : std::nullopt, line};
  }
};

// The rows of a list of findings. Made from an engine's findings it shares them and works each
// row out only as it is written, so that a long list is never copied; read from an answer it holds
// the rows themselves. Either way it reads, writes and compares as a list of `DiagnosticRow`.
class DiagnosticRows {
 public:
  DiagnosticRows() = default;
  DiagnosticRows(std::vector<DiagnosticRow> rows)  // NOLINT: implicit, as the list it stands for
      : rows_(std::move(rows)) {}
  DiagnosticRows(std::initializer_list<DiagnosticRow> rows) : rows_(rows) {}
  // Files shown relative to `root`.
  DiagnosticRows(
      std::shared_ptr<const std::vector<ledger_core::engine::model::Diagnostic>> findings,
      std::filesystem::path root)
      : findings_(std::move(findings)), root_(std::move(root)) {}

  std::size_t size() const { return findings_ ? findings_->size() : rows_.size(); }
  bool empty() const { return size() == 0; }
  // Calls `f` with each row, in order.
  void each(const std::function<void(const DiagnosticRowView&)>& f) const;
  // Calls `f` with the rows [begin, end), in order.
  void each(std::size_t begin, std::size_t end,
            const std::function<void(const DiagnosticRowView&)>& f) const;
  // Writes the list, each row's members in declaration order or, when `sorted`, in key order.
  // A long list is written in parts on a few threads. In key order it notes (Writer::mark) where
  // its rows begin (just after "["), where each part after the first begins (at the comma before
  // it) and where they end (at "]").
  void write(ledger_core::json::Writer& w, bool sorted) const;
  // The rows themselves.
  std::vector<DiagnosticRow> rows() const;
  // The bytes of its rows as `write` writes them, in either order, with the commas between them
  // (the brackets aside); a long list is counted in parts on a few threads.
  std::size_t text_size() const;

  bool operator==(const DiagnosticRows& other) const { return rows() == other.rows(); }

 private:
  void write_in_parts(ledger_core::json::Writer& w, bool sorted, std::size_t parts) const;
  // Into how many parts the list is cut to be written or counted.
  std::size_t parts() const;
  // The bytes of each of `parts` parts, the commas between its own rows included.
  std::vector<std::size_t> part_sizes(std::size_t parts) const;

  std::vector<DiagnosticRow> rows_;
  std::shared_ptr<const std::vector<ledger_core::engine::model::Diagnostic>> findings_;
  std::filesystem::path root_;
};

}  // namespace ledger_commands::dto

template <>
struct ledger_core::json::Record<ledger_commands::dto::DiagnosticRow> {
  using T = ledger_commands::dto::DiagnosticRow;
  static constexpr std::string_view name = "DiagnosticRow";
  static constexpr auto fields = std::tuple{
      field("code", &T::code),
      field("message", &T::message),
      field("file", &T::file),
      field("line", &T::line),
  };
};

// Reads, writes and describes itself exactly as a list of rows.
template <>
struct ledger_core::json::Codec<ledger_commands::dto::DiagnosticRows> {
  using T = ledger_commands::dto::DiagnosticRows;
  using Rows = std::vector<ledger_commands::dto::DiagnosticRow>;
  static Status decode(const Node& node, T& out, const FieldOptions& o) {
    Rows rows;
    auto st = Codec<Rows>::decode(node, rows, o);
    if (!st) return st;
    out = T(std::move(rows));
    return {};
  }
  static nlohmann::json encode(const T& v, const FieldOptions& o) {
    return Codec<Rows>::encode(v.rows(), o);
  }
  // Members in declaration order.
  static void write(const T& v, Writer& w, const FieldOptions&) { v.write(w, false); }
  // Members in key order, as the JSON value has them.
  static void write_sorted(const T& v, Writer& w, const FieldOptions&) { v.write(w, true); }
  static nlohmann::json schema(SchemaContext& ctx, const FieldOptions& o) {
    return Codec<Rows>::schema(ctx, o);
  }
  static std::string schema_name() { return Codec<Rows>::schema_name(); }
};
