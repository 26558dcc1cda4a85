#include "ledger_commands/response.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger_core/pages.h"
#include "ledger_core/share_out.h"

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

// An answer's room from which it is populated on a thread of its own while it is written.
constexpr std::size_t kPopulateBeside = std::size_t{4} << 20;

// Room for the text of an answer. Most of a large answer is its findings, written once or, when
// the result lists them itself, twice; making room for them at once spares the copies (and the
// memory) of a text that doubles as it grows. Each row's size is counted as it will be written,
// so that the size counted is hardly larger than the text: the huge pages populated for it are
// then filled, not left partly unused.
std::size_t text_capacity(const Outcome& outcome) {
  std::size_t bytes = 0;
  if (outcome.shared_diagnostics) {
    // The rows and the commas between them, and one more.
    bytes = 2 * (outcome.shared_diagnostics->text_size() + 1);
  } else {
    // Each row, and the comma before the next.
    for (const auto& row : outcome.diagnostics)
      bytes += dto::DiagnosticRowView::of(row).text_size() + 1;
  }
  // The rest of the answer (accounts, files) in the margin.
  return bytes + bytes / 64 + 65536;
}

// The rows of out[from, to), {"code":…,"file":…,"line":…,"message":…} as our own writer wrote them
// and separated by commas, written at `dest` in declaration order. A row takes as many bytes in
// either order, so the rows land at the same offsets from `dest` as they stand from `from`. False
// should the text not read as such rows.
bool reorder_rows(const char* text, std::size_t from, std::size_t to, char* dest) {
  std::size_t at = from;
  auto take = [&](std::string_view expected) {
    if (std::string_view(text + at, std::min(expected.size(), to - at)) != expected) return false;
    at += expected.size();
    return true;
  };
  // The end of the value at `at`: a string (up to its closing quote, which no backslash escapes),
  // or a number or null (up to the next "," or "}").
  auto value_end = [&]() -> std::size_t {
    if (at >= to) return std::string::npos;
    if (text[at] != '"') {
      std::size_t stop = at;
      while (stop < to && text[stop] != ',' && text[stop] != '}') ++stop;
      return stop < to ? stop : std::string::npos;
    }
    for (std::size_t next = at + 1;;) {
      const void* q = std::memchr(text + next, '"', to - next);
      if (!q) return std::string::npos;
      std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(q) - text);
      std::size_t backslashes = 0;
      while (text[quote - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return quote + 1;
      next = quote + 1;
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
  char* put = dest;
  auto put_text = [&](std::string_view bytes) {
    std::memcpy(put, bytes.data(), bytes.size());
    put += bytes.size();
  };
  auto put_span = [&](const Span& span) { put_text({text + span.begin, span.end - span.begin}); };
  while (at < to) {
    if (at > from) {
      if (!take(",")) return false;
      put_text(",");
    }
    Span code, file, line, message;
    if (!(member("{\"code\":", code) && member(",\"file\":", file) && member(",\"line\":", line) &&
          member(",\"message\":", message) && take("}")))
      return false;
    put_text("{\"code\":");
    put_span(code);
    put_text(",\"message\":");
    put_span(message);
    put_text(",\"file\":");
    put_span(file);
    put_text(",\"line\":");
    put_span(line);
    put_text("}");
  }
  return put - dest == static_cast<std::ptrdiff_t>(to - from);
}

// The findings once more, in declaration order, made of the bytes of their key-ordered copy in
// the data: `marks` as that list noted them (where its rows begin, where each of its parts after
// the first begins, at the comma before it, and where its rows end). Nothing is escaped or worked
// out again; the parts are copied on as many threads. False, with `out` as it was, should the
// marks or the text not read as such a list.
bool append_rows_again(std::string& out, const std::vector<std::size_t>& marks) {
  const std::size_t begin = marks.front();
  const std::size_t end = marks.back();
  if (end < begin || end > out.size()) return false;
  for (std::size_t i = 1; i + 1 < marks.size(); ++i) {
    if (marks[i] <= marks[i - 1] || marks[i] >= end || out[marks[i]] != ',') return false;
  }
  const std::size_t start = out.size();
  const std::size_t parts = marks.size() - 1;
  ledger_core::grow_populated(out, start + (end - begin) + 2);
  out[start] = '[';
  out.back() = ']';
  std::atomic<bool> ok{true};
  ledger_core::share_out(parts, parts, [&](std::size_t part) {
    // A part after the first keeps its comma: the reordered text keeps it in the same place.
    const std::size_t from = marks[part];
    const std::size_t to = marks[part + 1];
    char* dest = out.data() + start + 1 + (from - begin);
    const bool comma = part > 0;
    if (comma) *dest = ',';
    if (!reorder_rows(out.data(), from + (comma ? 1 : 0), to, dest + (comma ? 1 : 0))) ok = false;
  });
  if (!ok) out.resize(start);
  return ok;
}

// The text of the success shape of `outcome`; an encoder failure as serialization_error.
ledger_core::Result<std::string, error::CommandError> success_text(const Outcome& outcome) {
  // Room for what is expected, and a quarter more, never touched unless the rest of the answer
  // (accounts, files) is longer than its margin: a text that outgrew its room would be copied
  // whole into twice the room, the two counting together.
  const std::size_t expected = text_capacity(outcome);
  std::string out;
  out.reserve(expected + expected / 4);
  ledger_core::prefer_huge_pages(out.data(), out.capacity());
  // A large answer's room is populated beside the writing: the findings, most of such an
  // answer, are counted on several threads before they are written, which needs no fresh memory.
  std::optional<ledger_core::PopulateBeside> populating;
  if (expected >= kPopulateBeside) populating.emplace(out.data(), expected);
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
    if (outcome.payload) {
      if (outcome.shared_diagnostics) w.set_marks(&marks);
      outcome.payload->write(w);
      w.set_marks(nullptr);
    } else {
      w.null();
    }
    w.key("diagnostics");
    if (outcome.shared_diagnostics) {
      // Exactly one list was marked: the one reported.
      std::string& text = w.raw_value();
      if (marks.size() < 2 || !append_rows_again(text, marks)) {
        ledger_core::json::Writer rows(text);
        ledger_core::json::write(*outcome.shared_diagnostics, rows);
      }
    } else {
      ledger_core::json::write(outcome.diagnostics, w);
    }
    w.key("warnings");
    w.begin_array();
    w.end_array();
    w.end_object();
  } catch (const std::exception& e) {
    return ledger_core::make_unexpected(serialization_error(e.what()));
  }
  return out;
}

}  // namespace

std::string wrap_text(ledger_core::Result<Outcome, error::CommandError> result) {
  if (!result)
    return ledger_core::json::to_text(CommandResponse::failure(std::move(result.error())));
  auto text = success_text(*result);
  if (!text) return ledger_core::json::to_text(CommandResponse::failure(std::move(text.error())));
  return std::move(*text);
}

CommandResponse wrap_written(ledger_core::Result<Outcome, error::CommandError> result) {
  if (!result) return CommandResponse::failure(std::move(result.error()));
  auto text = success_text(*result);
  if (!text) return CommandResponse::failure(std::move(text.error()));
  CommandResponse r;
  r.ok = true;
  r.text = std::move(*text);
  return r;
}

}  // namespace ledger_commands::bus
