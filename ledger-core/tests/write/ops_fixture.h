#pragma once

// A small ledger in a temporary folder, laid out as a new ledger is, with a writer over it.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "../support/temp_dir.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/store/local_store.h"
#include "ledger_core/write/writer.h"

namespace ledger_core::write::testing {

namespace fs = std::filesystem;

inline Decimal dec(std::string_view text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? *d : Decimal{};
}

// The message of a failed result, or "<success>".
template <class R>
std::string error_of(const R& r) {
  return r.has_value() ? std::string("<success>") : r.error().message();
}

class LedgerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "accounts");
    put("main.bean", "include \"accounts/*.bean\"\ninclude \"transfers.bean\"\n");
    put("transfers.bean", "");
    put("accounts/adjustments.bean", "2020-01-01 open Equity:Adjustments\n");
    put("accounts/opening-balances.bean", "2020-01-01 open Equity:Opening-Balances\n");
  }

  void put(const std::string& rel, const std::string& text) {
    ledger_core::testing::write_file(dir / rel, text);
  }
  std::string get(const std::string& rel) const {
    return ledger_core::testing::read_file(dir / rel);
  }
  fs::path full(const std::string& rel) const { return dir / rel; }

  // Loads the ledger; the test fails when it does not load.
  Writer& open() {
    auto store = store::LocalStore::create(dir.path());
    EXPECT_TRUE(store.has_value());
    auto loaded = Writer::load_store(*store);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    if (!loaded) std::abort();
    writer.emplace(std::move(*loaded));
    return *writer;
  }

  // Every file under the root with its bytes, to show what was (not) written.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (e.is_regular_file()) {
        out[fs::relative(e.path(), dir.path()).string()] =
            ledger_core::testing::read_file(e.path());
      }
    }
    return out;
  }

  ledger_core::testing::TempDir dir;
  std::optional<Writer> writer;
};

}  // namespace ledger_core::write::testing
