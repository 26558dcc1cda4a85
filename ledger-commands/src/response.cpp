#include "ledger_commands/response.h"

#include <utility>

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
    return CommandResponse::success(std::move(data), *result->shared_diagnostics);
  return CommandResponse::success(std::move(data), std::move(result->diagnostics));
}

std::string wrap_text(ledger_core::Result<Outcome, error::CommandError> result) {
  if (!result)
    return ledger_core::json::to_text(CommandResponse::failure(std::move(result.error())));
  std::string out;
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
    ledger_core::json::write(result->reported_diagnostics(), w);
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
