#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "ledger_core/engine/diagnostic.h"
#include "ledger_core/store/local_store.h"

namespace ledger_core::testing {

// A temporary ledger folder with a store over it.
class LedgerFixture : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    write_file(p, text);
  }

  std::shared_ptr<store::LocalStore> store() {
    auto s = store::LocalStore::create(dir_.path());
    if (!s) std::abort();
    return *s;
  }

  std::filesystem::path full(const std::string& rel) const { return dir_.path() / rel; }

  // "code@file:line message" per diagnostic, file relative to the root, for compact comparisons.
  std::vector<std::string> describe(const std::vector<engine::model::Diagnostic>& ds) const {
    std::vector<std::string> out;
    for (const auto& d : ds) {
      // Appended piece by piece: a literal prepended to a temporary ("@" + text) draws a false
      // -Wrestrict warning from GCC 12's optimiser.
      std::string s(d.code.to_string());
      if (d.file) s.append("@").append(d.file->lexically_relative(dir_.path()).string());
      if (d.line) s.append(":").append(std::to_string(*d.line));
      s.append(" ").append(d.message);
      out.push_back(s);
    }
    return out;
  }

  TempDir dir_;
};

}  // namespace ledger_core::testing
