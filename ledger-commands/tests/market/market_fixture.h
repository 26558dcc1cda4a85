/*
 * Gives market tests a private ledger on disk plus byte-exact file helpers. Each test's SetUp
 * creates the temporary folder, then the root, then the store on that root, then the assets over
 * that store; each step needs the one before it. Tests write and read ".ledger" files directly
 * through the meta helpers, so they can check on disk what code working through assets() did.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/store/local_store.h"

namespace ledger_commands::market::testing {

namespace fs = std::filesystem;

// Parent folders are made first, since an ofstream creates only the file itself; an existing file
// is replaced whole.
inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh temporary folder holding a ledger root ("ledger") whose ".ledger" is reached through
// LedgerAssets over the local store; other sub-folders serve as package sources.
class MarketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "market-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so pattern holds the real folder name only
    // after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    root_ = tmp_ / "ledger";
    fs::create_directories(root_);
    auto store = ledger_core::store::LocalStore::create(root_);
    ASSERT_TRUE(store);
    store_ = *store;
    assets_ = std::make_unique<ledger_core::assets::LedgerAssets>(store_);
  }
  void TearDown() override {
    // The error_code overload reports a failed removal here instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  fs::path meta(const std::string& rel) const { return root_ / ".ledger" / rel; }
  void write_meta(const std::string& rel, std::string_view bytes) { write_file(meta(rel), bytes); }
  std::string read_meta(const std::string& rel) const { return read_file(meta(rel)); }
  const ledger_core::assets::LedgerAssets& assets() const { return *assets_; }

  fs::path tmp_;
  fs::path root_;
  std::shared_ptr<ledger_core::store::Store> store_;
  std::unique_ptr<ledger_core::assets::LedgerAssets> assets_;
};

}  // namespace ledger_commands::market::testing
