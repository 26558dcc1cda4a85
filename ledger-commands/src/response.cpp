#include "ledger_commands/response.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_core/pages.h"

namespace ledger_commands::bus {

CommandResponse CommandResponse::success(nlohmann::json data,
                                         std::vector<dto::DiagnosticRow> diagnostics) {
  CommandResponse r;
  r.ok = true;
  r.data = std::move(data);
  r.diagnostics = std::move(diagnostics);
  return r;
}

CommandResponse CommandResponse::failure(error::CommandError error) {
  CommandResponse r;
  r.ok = false;
  r.error = std::move(error);
  return r;
}

error::CommandError serialization_error(std::string_view reason) {
  return error::CommandError::internal("命令输出无法序列化：" + std::string(reason));
}

CommandResponse wrap(ledger_core::Result<Outcome, error::CommandError> result) {
  if (!result) return CommandResponse::failure(std::move(result.error()));
  nlohmann::json data;
  try {
    data = result->data();
  } catch (const std::exception& e) {
    return CommandResponse::failure(serialization_error(e.what()));
  }
  if (result->shared_diagnostics)
    return CommandResponse::success(std::move(data), result->shared_diagnostics->rows());
  return CommandResponse::success(std::move(data), std::move(result->diagnostics));
}

namespace {

// Room for the text of an answer. Most of a large answer is its findings, written once or, when
// the result lists them itself, twice; making room for them at once spares the copies (and the
// memory) of a text that doubles as it grows. Each row's size is counted as it will be written
// (only escapes are left out), so that the room is hardly larger than the text: the huge pages
// it is given are then filled, not left partly unused.
std::size_t text_capacity(const Outcome& outcome) {
  std::size_t bytes = 0;
  auto add = [&](const dto::DiagnosticRowView& row) {
    // {"code":"","message":"","file":,"line":}, and the comma before the next row.
    bytes += 41 + row.code.size() + row.message.size() + (row.file ? row.file->size() + 2 : 4);
    if (!row.line) {
      bytes += 4;
    } else {
      ++bytes;
      for (std::uint32_t n = *row.line; n >= 10; n /= 10) ++bytes;
    }
  };
  if (outcome.shared_diagnostics) {
    outcome.shared_diagnostics->each(add);
    bytes *= 2;
  } else {
    for (const auto& row : outcome.diagnostics) add(dto::DiagnosticRowView::of(row));
  }
  // Escaped characters and the rest of the answer (accounts, files) in the margin.
  return bytes + bytes / 64 + 65536;
}

// The findings once more, in declaration order, made of the bytes of their key-ordered copy in
// the data, `out[begin, end)`: the rows {"code":…,"file":…,"line":…,"message":…} as our own writer
// wrote them. Nothing is escaped or worked out again. False, with `out` as it was, should the text
// not read as such rows.
bool append_rows_again(std::string& out, std::size_t begin, std::size_t end) {
  const std::size_t start = out.size();
  // Room first: the bytes are copied from the text itself, which must not move meanwhile.
  out.reserve(start + (end - begin) + 2);
  const char* text = out.data();
  std::size_t at = begin;
  auto take = [&](std::string_view expected) {
    if (std::string_view(text + at, std::min(expected.size(), end - at)) != expected) return false;
    at += expected.size();
    return true;
  };
  // The end of the value at `at`: a string (up to its closing quote, which no backslash escapes),
  // or a number or null (up to the next "," or "}").
  auto value_end = [&]() -> std::size_t {
    if (at >= end) return std::string::npos;
    if (text[at] != '"') {
      std::size_t stop = at;
      while (stop < end && text[stop] != ',' && text[stop] != '}') ++stop;
      return stop < end ? stop : std::string::npos;
    }
    for (std::size_t from = at + 1;;) {
      const void* q = std::memchr(text + from, '"', end - from);
      if (!q) return std::string::npos;
      std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(q) - text);
      std::size_t backslashes = 0;
      while (text[quote - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return quote + 1;
      from = quote + 1;
    }
  };
  struct Span {
    std::size_t begin = 0, end = 0;
  };
  auto member = [&](std::string_view key, Span& span) {
    if (!take(key)) return false;
    span.begin = at;
    span.end = value_end();
    if (span.end == std::string::npos) return false;
    at = span.end;
    return true;
  };
  out.push_back('[');
  bool ok = true;
  while (ok && at < end) {
    Span code, file, line, message;
    ok = (at == begin || take(",")) && member("{\"code\":", code) && member(",\"file\":", file) &&
         member(",\"line\":", line) && member(",\"message\":", message) && take("}");
    if (!ok) break;
    if (out.size() > start + 1) out.push_back(',');
    out.append("{\"code\":").append(text + code.begin, code.end - code.begin);
    out.append(",\"message\":").append(text + message.begin, message.end - message.begin);
    out.append(",\"file\":").append(text + file.begin, file.end - file.begin);
    out.append(",\"line\":").append(text + line.begin, line.end - line.begin);
    out.push_back('}');
  }
  if (!ok) {
    out.resize(start);
    return false;
  }
  out.push_back(']');
  return true;
}

}  // namespace

std::string wrap_text(ledger_core::Result<Outcome, error::CommandError> result) {
  if (!result)
    return ledger_core::json::to_text(CommandResponse::failure(std::move(result.error())));
  std::string out;
  out.reserve(text_capacity(*result));
  ledger_core::prefer_huge_pages(out.data(), out.capacity());
  try {
    ledger_core::json::Writer w(out);
    // The members of the success shape, in the order the envelope writes them.
    w.begin_object();
    w.key("ok");
    w.boolean(true);
    // A result that lists its findings itself writes them first; the second copy is made of
    // those bytes.
    std::vector<std::size_t> marks;
    w.key("data");
    if (result->payload) {
      if (result->shared_diagnostics) w.set_marks(&marks);
      result->payload->write(w);
      w.set_marks(nullptr);
    } else {
      w.null();
    }
    w.key("diagnostics");
    if (result->shared_diagnostics) {
      // Exactly one list was marked: the one reported.
      std::string& text = w.raw_value();
      if (marks.size() != 2 || !append_rows_again(text, marks[0], marks[1])) {
        ledger_core::json::Writer rows(text);
        ledger_core::json::write(*result->shared_diagnostics, rows);
      }
    } else {
      ledger_core::json::write(result->diagnostics, w);
    }
    w.key("warnings");
    w.begin_array();
    w.end_array();
    w.end_object();
  } catch (const std::exception& e) {
    return ledger_core::json::to_text(CommandResponse::failure(serialization_error(e.what())));
  }
  return out;
}

}  // namespace ledger_commands::bus
