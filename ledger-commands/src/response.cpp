#include "ledger_commands/response.h"

#include <utility>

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
    w.key("data");
    if (result->payload) {
      result->payload->write(w);
    } else {
      w.null();
    }
    w.key("diagnostics");
    if (result->shared_diagnostics) {
      ledger_core::json::write(*result->shared_diagnostics, w);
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
