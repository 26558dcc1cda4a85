#include "ledger_commands/bus.h"
#include "ledger_commands/dto/diagnostic_row.h"

namespace ledger_commands::dto {

void DiagnosticRows::each(const std::function<void(const DiagnosticRowView&)>& f) const {
  if (findings_) {
    bus::for_each_diagnostic_row(*findings_, root_, f);
    return;
  }
  for (const DiagnosticRow& row : rows_) f(DiagnosticRowView::of(row));
}

std::vector<DiagnosticRow> DiagnosticRows::rows() const {
  if (!findings_) return rows_;
  std::vector<DiagnosticRow> out;
  out.reserve(findings_->size());
  each([&](const DiagnosticRowView& row) { out.push_back(row.row()); });
  return out;
}

}  // namespace ledger_commands::dto
