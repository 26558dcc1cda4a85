#pragma once

// A small ledger in a temporary folder, laid out as a new ledger is, with a writer over it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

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

// A ledger's store whose renames and file removals fail once their allowance is used up.
class LimitedStore : public store::Store {
 public:
  explicit LimitedStore(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)) {}
  mutable int renames_left = 1 << 30;
  mutable int removals_left = 1 << 30;
  // The first read or stat after each successful atomic write fails.
  bool fail_read_after_write = false;
  // Each runs once, right after the next successful read of its file: another writer stepping in.
  mutable std::map<fs::path, std::function<void()>> after_read_of;

  const fs::path& root() const override { return inner_->root(); }
  Result<std::string, IoError> read(const fs::path& rel) const override {
    if (read_after_write_fails_) {
      read_after_write_fails_ = false;
      return make_unexpected(IoError::other("read refused"));
    }
    auto bytes = inner_->read(rel);
    if (auto it = after_read_of.find(rel); bytes && it != after_read_of.end()) {
      auto step_in = std::move(it->second);
      after_read_of.erase(it);
      step_in();
    }
    return bytes;
  }
  Result<void, IoError> write(const fs::path& rel, std::string_view bytes) const override {
    return inner_->write(rel, bytes);
  }
  Result<void, IoError> remove_file(const fs::path& rel) const override {
    if (removals_left-- <= 0) return make_unexpected(IoError::other("removal refused"));
    return inner_->remove_file(rel);
  }
  Result<void, IoError> remove_dir_all(const fs::path& rel) const override {
    return inner_->remove_dir_all(rel);
  }
  Result<void, IoError> rename(const fs::path& from, const fs::path& to) const override {
    if (renames_left-- <= 0) return make_unexpected(IoError::other("rename refused"));
    return inner_->rename(from, to);
  }
  Result<void, IoError> create_dir_all(const fs::path& rel) const override {
    return inner_->create_dir_all(rel);
  }
  Result<std::vector<std::string>, IoError> read_dir(const fs::path& rel) const override {
    return inner_->read_dir(rel);
  }
  Result<store::FileStat, IoError> stat(const fs::path& rel) const override {
    if (read_after_write_fails_) {
      read_after_write_fails_ = false;
      return make_unexpected(IoError::other("stat refused"));
    }
    return inner_->stat(rel);
  }
  Result<void, IoError> ensure_allowed(const fs::path& rel) const override {
    return inner_->ensure_allowed(rel);
  }
  Result<void, IoError> write_atomic(const fs::path& rel, std::string_view bytes) const override {
    auto written = inner_->write_atomic(rel, bytes);
    read_after_write_fails_ = written.has_value() && fail_read_after_write;
    return written;
  }

 private:
  std::shared_ptr<store::Store> inner_;
  mutable bool read_after_write_fails_ = false;
};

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

  // Loads the ledger through a LimitedStore over the folder, handed back in `limited`.
  Writer& open_limited(std::shared_ptr<LimitedStore>& limited) {
    auto local = store::LocalStore::create(dir.path());
    EXPECT_TRUE(local.has_value());
    if (!local) std::abort();
    limited = std::make_shared<LimitedStore>(*local);
    auto loaded = Writer::load_store(limited);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    if (!loaded) std::abort();
    writer.emplace(std::move(*loaded));
    return *writer;
  }

  // Every file under the root with its bytes, to show what was (not) written. The lock files
  // that writers take hold nothing and are left out.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir.path());
         it != fs::recursive_directory_iterator(); ++it) {
      const auto& e = *it;
      if (e.path() == dir.path() / ".ledger" / ".locks") {
        it.disable_recursion_pending();
        continue;
      }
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
