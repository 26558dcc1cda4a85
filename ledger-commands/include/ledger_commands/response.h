#pragma once

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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
  // Set only on a success that a caller asked for as text (`wrap_written`): the compact text of
  // the whole response, which then stands for `data` and `diagnostics`, left empty. It is not a
  // member of the JSON form: only a writer that knows of it sends it (the host's answer line).
  std::optional<std::string> text;

  // The success shape: ok, the data, the diagnostics, no warnings, no error.
  static CommandResponse success(nlohmann::json data,
                                 std::vector<dto::DiagnosticRow> diagnostics = {});
  // The failure shape: not ok, no data, no diagnostics, no warnings, the error.
  static CommandResponse failure(error::CommandError error);

  // The success shape with `record` encoded as the data; when encoding fails, the failure shape
  // with "internal_error" and "命令输出无法序列化：{}".
  template <class R>
  static CommandResponse success_data(const R& record);

  bool operator==(const CommandResponse&) const = default;
};

namespace detail {

// A command's result record, kept until it is encoded as a value or written as text.
class Payload {
 public:
  virtual ~Payload() = default;
  // The record as a JSON value; throws what the encoder throws.
  virtual nlohmann::json value() const = 0;
  // The text of value() written straight into `w`; throws what the writer throws.
  virtual void write(ledger_core::json::Writer& w) const = 0;
};

template <class R>
class RecordPayload final : public Payload {
 public:
  explicit RecordPayload(R record) : record_(std::move(record)) {}
  const R& record() const { return record_; }
  nlohmann::json value() const override { return ledger_core::json::to_value(record_); }
  void write(ledger_core::json::Writer& w) const override {
    ledger_core::json::write_sorted(record_, w);
  }

 private:
  R record_;
};

}  // namespace detail

// A command's successful result inside the bus before it is wrapped: the result record and the
// diagnostics to report with it. The record is encoded only when the answer is made, as a JSON
// value or straight as text.
struct Outcome {
  std::shared_ptr<const detail::Payload> payload;
  std::vector<dto::DiagnosticRow> diagnostics;
  // When set, the diagnostics to report are these rows of the result record itself, in place
  // of `diagnostics`: a result that lists its diagnostics is not copied to report them.
  std::shared_ptr<const dto::DiagnosticRows> shared_diagnostics;

  // Keeps `record` for encoding.
  template <class R>
  static ledger_core::Result<Outcome, error::CommandError> make(
      R record, std::vector<dto::DiagnosticRow> diagnostics);

  // Keeps `record` for encoding and reports its own list `member` as the diagnostics.
  template <class R>
  static ledger_core::Result<Outcome, error::CommandError> make_reporting(
      R record, dto::DiagnosticRows R::*member);

  // The diagnostics to report with the result.
  std::vector<dto::DiagnosticRow> reported_diagnostics() const {
    return shared_diagnostics ? shared_diagnostics->rows() : diagnostics;
  }

  // The record as a JSON value (null without one); throws what the encoder throws.
  nlohmann::json data() const { return payload ? payload->value() : nlohmann::json(); }

  bool operator==(const Outcome& other) const {
    return data() == other.data() && reported_diagnostics() == other.reported_diagnostics();
  }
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
ledger_core::Result<Outcome, error::CommandError> Outcome::make(
    R record, std::vector<dto::DiagnosticRow> diagnostics) {
  return Outcome{std::make_shared<detail::RecordPayload<R>>(std::move(record)),
                 std::move(diagnostics), nullptr};
}

template <class R>
ledger_core::Result<Outcome, error::CommandError> Outcome::make_reporting(
    R record, dto::DiagnosticRows R::*member) {
  auto payload = std::make_shared<detail::RecordPayload<R>>(std::move(record));
  const auto* rows = &(payload->record().*member);
  Outcome out;
  out.shared_diagnostics = std::shared_ptr<const dto::DiagnosticRows>(payload, rows);
  out.payload = std::move(payload);
  return out;
}

// The compact text of the response that wrap(result) gives, written without building the JSON
// value of the data; an encoder failure gives the failure text with serialization_error.
std::string wrap_text(ledger_core::Result<Outcome, error::CommandError> result);

// wrap(result) for a caller that writes the response as text: a success carries the text that
// wrap_text gives in `text` instead of its data and diagnostics; a failure is wrap's failure.
CommandResponse wrap_written(ledger_core::Result<Outcome, error::CommandError> result);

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
