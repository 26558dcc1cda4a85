#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <span>
#include <stdexcept>
#include <thread>

#include "ledger_commands/bus.h"
#include "ledger_commands/dto/diagnostic_row.h"
#include "ledger_core/pages.h"
#include "ledger_core/share_out.h"

namespace ledger_commands::dto {

namespace {

// A list is written in parts once each thread gets this many rows, on at most this many threads.
constexpr std::size_t kRowsPerPart = 16384;
constexpr std::size_t kMaxParts = 8;
// A part is written in chunks of about this size (reused, so that no fresh memory is touched).
constexpr std::size_t kChunkBytes = 64 * 1024;

void write_row(const DiagnosticRowView& row, ledger_core::json::Writer& w, bool sorted) {
  w.begin_object();
  w.key("code");
  w.string(row.code);
  if (!sorted) {
    w.key("message");
    w.string(row.message);
  }
  w.key("file");
  if (row.file) {
    w.string(*row.file);
  } else {
    w.null();
  }
  w.key("line");
  if (row.line) {
    w.number(*row.line);
  } else {
    w.null();
  }
  if (sorted) {
    w.key("message");
    w.string(row.message);
  }
  w.end_object();
}

// What write_row writes for a row inside a list (commas between rows aside), written straight
// into `out`: the parts of a long list are written this way, twice each, without the writer's
// bookkeeping for every member.
void append_row(std::string& out, const DiagnosticRowView& row, bool sorted) {
  out += "{\"code\":";
  ledger_core::json::append_string(out, row.code);
  if (!sorted) {
    out += ",\"message\":";
    ledger_core::json::append_string(out, row.message);
  }
  out += ",\"file\":";
  if (row.file) {
    ledger_core::json::append_string(out, *row.file);
  } else {
    out += "null";
  }
  out += ",\"line\":";
  if (row.line) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, *row.line).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
  } else {
    out += "null";
  }
  if (sorted) {
    out += ",\"message\":";
    ledger_core::json::append_string(out, row.message);
  }
  out.push_back('}');
}

}  // namespace

std::size_t DiagnosticRowView::text_size() const {
  // {"code":,"message":,"file":,"line":} around the values, as append_row writes them.
  std::size_t size = 36 + ledger_core::json::string_size(code) +
                     ledger_core::json::string_size(message) +
                     (file ? ledger_core::json::string_size(*file) : 4);
  if (!line) return size + 4;
  ++size;
  for (std::uint32_t n = *line; n >= 10; n /= 10) ++size;
  return size;
}

void DiagnosticRows::each(const std::function<void(const DiagnosticRowView&)>& f) const {
  each(0, size(), f);
}

void DiagnosticRows::each(std::size_t begin, std::size_t end,
                          const std::function<void(const DiagnosticRowView&)>& f) const {
  end = std::min(end, size());
  if (begin >= end) return;
  if (findings_) {
    bus::for_each_diagnostic_row(std::span<const ledger_core::engine::model::Diagnostic>(*findings_)
                                     .subspan(begin, end - begin),
                                 root_, f);
    return;
  }
  for (std::size_t i = begin; i < end; ++i) f(DiagnosticRowView::of(rows_[i]));
}

std::vector<DiagnosticRow> DiagnosticRows::rows() const {
  if (!findings_) return rows_;
  std::vector<DiagnosticRow> out;
  out.reserve(findings_->size());
  each([&](const DiagnosticRowView& row) { out.push_back(row.row()); });
  return out;
}

void DiagnosticRows::write_in_parts(ledger_core::json::Writer& w, bool sorted,
                                    std::size_t parts) const {
  // Each part's size is counted first, then the part is written straight into its place in the
  // text. The text thus grows once, into memory of its own, instead of each thread filling fresh
  // memory of its own that is then copied.
  const std::size_t rows = size();
  auto write_part = [&](std::size_t part, const std::function<bool(std::string_view)>& sink) {
    std::string chunk;
    chunk.reserve(kChunkBytes + 1024);
    bool ok = true;
    bool first = true;
    each(rows * part / parts, rows * (part + 1) / parts, [&](const DiagnosticRowView& row) {
      if (!first) chunk.push_back(',');
      first = false;
      append_row(chunk, row, sorted);
      if (chunk.size() >= kChunkBytes) {
        ok = ok && sink(chunk);
        chunk.clear();
      }
    });
    return ok && sink(chunk);
  };
  const std::vector<std::size_t> sizes = part_sizes(parts);
  std::vector<std::exception_ptr> failures(parts);

  // The parts' places, each after the comma that ends the one before.
  std::string& out = w.raw_value();
  const std::size_t base = out.size();
  std::vector<std::size_t> starts(parts, base);
  for (std::size_t part = 1; part < parts; ++part)
    starts[part] = starts[part - 1] + sizes[part - 1] + 1;
  ledger_core::grow_populated(out, starts.back() + sizes.back());
  std::atomic<bool> same{true};
  ledger_core::share_out(parts, parts, [&](std::size_t part) {
    if (part > 0) out[starts[part] - 1] = ',';
    char* dest = out.data() + starts[part];
    std::size_t room = sizes[part];
    try {
      bool fits = write_part(part, [&](std::string_view bytes) {
        if (bytes.size() > room) return false;
        std::memcpy(dest, bytes.data(), bytes.size());
        dest += bytes.size();
        room -= bytes.size();
        return true;
      });
      if (!fits || room != 0) same = false;
    } catch (...) {
      failures[part] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  if (!same) throw std::logic_error("findings came out unlike their counted size");
  if (sorted)
    for (std::size_t part = 1; part < parts; ++part) w.mark_at(starts[part] - 1);
}

std::size_t DiagnosticRows::parts() const {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({cores, kMaxParts, size() / kRowsPerPart}));
}

std::vector<std::size_t> DiagnosticRows::part_sizes(std::size_t parts) const {
  const std::size_t rows = size();
  std::vector<std::size_t> sizes(parts, 0);
  std::vector<std::exception_ptr> failures(parts);
  ledger_core::share_out(parts, parts, [&](std::size_t part) {
    try {
      const std::size_t begin = rows * part / parts;
      const std::size_t end = rows * (part + 1) / parts;
      std::size_t size = end > begin ? end - begin - 1 : 0;  // the commas between its rows
      each(begin, end, [&](const DiagnosticRowView& row) { size += row.text_size(); });
      sizes[part] = size;
    } catch (...) {
      failures[part] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return sizes;
}

std::size_t DiagnosticRows::text_size() const {
  std::size_t bytes = 0;
  for (std::size_t size : part_sizes(parts())) bytes += size;
  // The commas between the parts.
  std::size_t nonempty = 0;
  const std::size_t rows = size();
  for (std::size_t part = 0, count = parts(); part < count; ++part)
    if (rows * (part + 1) / count > rows * part / count) ++nonempty;
  return nonempty > 0 ? bytes + nonempty - 1 : 0;
}

void DiagnosticRows::write(ledger_core::json::Writer& w, bool sorted) const {
  w.begin_array();
  if (sorted) w.mark();
  const std::size_t parts = w.pretty() ? 1 : this->parts();
  if (parts <= 1) {
    each([&](const DiagnosticRowView& row) { write_row(row, w, sorted); });
  } else {
    write_in_parts(w, sorted, parts);
  }
  if (sorted) w.mark();
  w.end_array();
}

}  // namespace ledger_commands::dto
