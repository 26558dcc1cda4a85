#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger_commands/dto/diagnostic_row.h"
#include "ledger_commands/error.h"
#include "ledger_core/json/record.h"
#include "ledger_core/result.h"

namespace ledger_commands::bus {

// The envelope of every command result. Written as "ok", "data" (only when set), "diagnostics",
// "warnings", "error" (only when set); "ok", "diagnostics" and "warnings" are required on
// reading, and a null "data" or "error" reads as not set.
struct CommandResponse {
  bool ok = false;
  std::optional<nlohmann::json> data;
  std::vector<dto::DiagnosticRow> diagnostics;
  std::vector<std::string> warnings;
  std::optional<error::CommandError> error;

  // The success shape: ok, the data, the diagnostics, no warnings, no error.
  static CommandResponse success(nlohmann::json data, std::vector<dto::DiagnosticRow> diagnostics = {});
  // The failure shape: not ok, no data, no diagnostics, no warnings, the error.
  static CommandResponse failure(error::CommandError error);

  // The success shape with `record` encoded as the data; when encoding fails, the failure shape
  // with "internal_error" and "命令输出无法序列化：{}".
  template <class R>
  static CommandResponse success_data(const R& record);

  bool operator==(const CommandResponse&) const = default;
};

// A command's successful result inside the bus before it is wrapped: the result record already
// encoded as a JSON value and the diagnostics to report with it.
struct Outcome {
  nlohmann::json data;
  std::vector<dto::DiagnosticRow> diagnostics;

  // Encodes `record`; when encoding fails returns "internal_error" with
  // "命令输出无法序列化：{}" and drops the diagnostics.
  template <class R>
  static ledger_core::Result<Outcome, error::CommandError> make(const R& record,
                                                                std::vector<dto::DiagnosticRow> diagnostics);

  bool operator==(const Outcome&) const = default;
};

// The error of a result that could not be encoded, with the encoder's text.
error::CommandError serialization_error(std::string_view reason);

// Encodes a result record as a JSON value; an encoder failure becomes serialization_error.
template <class R>
ledger_core::Result<nlohmann::json, error::CommandError> encode_result(const R& record) {
  try {
    return ledger_core::json::to_value(record);
  } catch (const std::exception& e) {
    return ledger_core::make_unexpected(serialization_error(e.what()));
  }
}

// An outcome becomes the success shape, a command error the failure shape.
CommandResponse wrap(ledger_core::Result<Outcome, error::CommandError> result);

template <class R>
CommandResponse CommandResponse::success_data(const R& record) {
  auto value = encode_result(record);
  if (!value) return failure(std::move(value.error()));
  return success(std::move(*value));
}

template <class R>
ledger_core::Result<Outcome, error::CommandError> Outcome::make(const R& record,
                                                               std::vector<dto::DiagnosticRow> diagnostics) {
  auto value = encode_result(record);
  if (!value) return ledger_core::make_unexpected(std::move(value.error()));
  return Outcome{std::move(*value), std::move(diagnostics)};
}

}  // namespace ledger_commands::bus

template <>
struct ledger_core::json::Record<ledger_commands::bus::CommandResponse> {
  using T = ledger_commands::bus::CommandResponse;
  static constexpr std::string_view name = "CommandResponse";
  static constexpr auto fields = std::tuple{
      field("ok", &T::ok),
      field("data", &T::data).omit_if_none(),
      field("diagnostics", &T::diagnostics),
      field("warnings", &T::warnings),
      field("error", &T::error).omit_if_none(),
  };
};
