/*
 * Compares two semantic models field by field with non-fatal expectations, so one run reports
 * every listed part that differs instead of stopping at the first; a field without a line here is
 * not compared.
 */
#pragma once

#include <gtest/gtest.h>

#include "ledger_core/engine/semantics.h"

namespace ledger_core::testing {

// Everything the engine's answers are made of, compared part by part.
inline void expect_same_model(const engine::semantics::SemanticModel& a,
                              const engine::semantics::SemanticModel& b) {
  EXPECT_EQ(a.files, b.files);
  EXPECT_EQ(a.transactions, b.transactions);
  EXPECT_EQ(a.padding, b.padding);
  EXPECT_EQ(a.failed_assertions, b.failed_assertions);
  EXPECT_EQ(a.unsupported_at, b.unsupported_at);
  EXPECT_EQ(a.accounts, b.accounts);
  EXPECT_EQ(a.earliest_reference, b.earliest_reference);
  EXPECT_EQ(a.latest_activity, b.latest_activity);
  EXPECT_EQ(a.used_currencies, b.used_currencies);
}

}  // namespace ledger_core::testing
