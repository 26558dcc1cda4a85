#pragma once

// Conversions from the engine's and the writer's views to the result rows the bus answers with.

#include <filesystem>
#include <vector>

#include "ledger_commands/dto/diagnostic_row.h"
#include "ledger_commands/dto/results.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/write/writer.h"

namespace ledger_commands::bus {

// One row per account of the engine, in its order (ascending name).
std::vector<dto::AccountRow> account_rows(const ledger_core::engine::Engine& engine);
// Every finding of the writer's engine, files relative to its root.
dto::DiagnosticRows diagnostic_rows(const ledger_core::write::Writer& writer);

dto::BalanceRow balance_row(const ledger_core::engine::model::AmountView& amount);
dto::EntryRow entry_row(const ledger_core::engine::model::EntryView& entry,
                        const std::filesystem::path& root);

dto::AutoPadRow auto_pad_row(const ledger_core::write::AutoPad& pad);
dto::WriteResponse write_response(const ledger_core::write::WriteResult& result,
                                  const std::filesystem::path& root);
dto::FileWriteResponse file_write_response(const ledger_core::write::WriteResult& result,
                                           const std::filesystem::path& root);

}  // namespace ledger_commands::bus
