// Fuzz target: the JSON reader and the request records decoded from what it reads.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ledger_commands/dto/requests.h"
#include "ledger_core/json/reader.h"
#include "ledger_core/json/record.h"

namespace {

namespace dto = ledger_commands::dto;

// The comma fold decodes the same value once for each listed type, left to right, and drops each
// result, so a failure returned by one decode does not stop the next.
template <class... Requests>
void decode_as(const nlohmann::json& value) {
  ((void)ledger_core::json::decode<Requests>(value), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A view of the caller's bytes, with its length taken from size because no terminating zero is
  // promised.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = ledger_core::json::parse(text);
  // Text that does not parse ends the run here, so decode_text below also sees only text that
  // parse accepted.
  if (!value) return 0;
  decode_as<dto::LoadRequest, dto::BalanceRequest, dto::EntriesRequest, dto::PreviewRequest,
            dto::InitLedgerRequest, dto::AddEntryRequest, dto::CreateAccountRequest,
            dto::UpdateAccountRequest, dto::RenameAccountRequest, dto::CloseAccountRequest,
            dto::ReopenAccountRequest, dto::CalibrateRequest, dto::RemovePadRequest,
            dto::FileReadRequest, dto::FileWriteRequest, dto::FileDeleteRequest,
            dto::FileRenameRequest>(*value);
  (void)ledger_core::json::decode_text<dto::AddEntryRequest>(text);
  return 0;
}
