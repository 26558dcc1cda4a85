#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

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
