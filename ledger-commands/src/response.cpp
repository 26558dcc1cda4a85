#include "ledger_commands/response.h"

#include <utility>

namespace ledger_commands::bus {

CommandResponse CommandResponse::success(nlohmann::json data, std::vector<dto::DiagnosticRow> diagnostics) {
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
  return CommandResponse::success(std::move(result->data), std::move(result->diagnostics));
}

}  // namespace ledger_commands::bus
