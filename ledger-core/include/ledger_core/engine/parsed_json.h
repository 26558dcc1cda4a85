#pragma once

// JSON form of the parsed-model records. A record is read from an object with camelCase keys
// (unknown keys ignored, a missing required key refused by name) or from an array of its values
// in key order. Keys of ParsedLedger: "apiVersion", "accounts", "transactions",
// "balanceAssertions", "pads", "diagnostics", "closes"; "closes" may be left out (no closes) and
// holds ParsedClose objects {"account", "date", "file", "line"}.
// Dates are "YYYY-MM-DD" texts; decimals are decimal texts or JSON numbers; diagnostic codes are
// the snake_case code texts. Only form is checked here: what the model means is the engine's
// business.

#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>
#include <vector>

#include "ledger_core/engine/parsed.h"
#include "ledger_core/json/error.h"
#include "ledger_core/json/node.h"
#include "ledger_core/json/record.h"
#include "ledger_core/result.h"

namespace ledger_core::engine::parsed {

// Reads a whole model. The first fault ends the reading; its message names no record or element
// (only a missing key is named). Date texts that are no journal date give "无法解析日期：{text}",
// unknown code texts "未知错误码：{text}"; all else is the JSON reader's own wording.
Result<ParsedLedger, json::Error> read_parsed_ledger(const json::Node& node);
// From a JSON value (objects visited in key order; a repeated key kept its last value).
Result<ParsedLedger, json::Error> read_parsed_ledger(const nlohmann::json& value);
// From JSON text: errors carry their position, and a key written twice in one object is refused.
Result<ParsedLedger, json::Error> read_parsed_ledger_text(std::string_view text);

// The snapshot sent to a parser: [{"path": ..., "text": ...}, ...].
nlohmann::json files_to_json(const std::vector<ParsedFile>& files);

}  // namespace ledger_core::engine::parsed

// ParsedFile as a record of the JSON toolkit, so protocol records can carry a snapshot list.
template <>
struct ledger_core::json::Record<ledger_core::engine::parsed::ParsedFile> {
  static constexpr std::string_view name = "ParsedFile";
  static constexpr auto fields = std::tuple{
      field("path", &ledger_core::engine::parsed::ParsedFile::path),
      field("text", &ledger_core::engine::parsed::ParsedFile::text),
  };
};
