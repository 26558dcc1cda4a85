/*
 * Checks that the bus reaches ledger files through the store provider it is given, and what
 * callers see when that provider or its store fails. Each test replaces the fixture's bus with one
 * built on its own provider, loads a small ledger, then flips a flag on the provider or store it
 * still shares with the bus. One provider records and can refuse opens; the other wraps the local
 * store so that hashing can throw.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "ledger_core/store/local_store.h"

namespace ledger_commands::bus {
namespace {

using testing::BusTest;
using testing::outcome;

// Opens through the local file system until told to refuse; records every root it is asked for.
class RecordingProvider final : public ledger_core::store::StoreProvider {
 public:
  ledger_core::Result<std::shared_ptr<ledger_core::store::Store>, ledger_core::IoError> open(
      const std::filesystem::path& root) const override {
    // Recorded ahead of the refusal check, so refused opens are listed too.
    opened.push_back(root.string());
    if (refuse)
      return ledger_core::make_unexpected(ledger_core::IoError::permission_denied("refused"));
    return local.open(root);
  }
  // Mutable because open() is const in the provider interface yet has to record its calls.
  mutable std::vector<std::string> opened;
  bool refuse = false;
  ledger_core::store::LocalStoreProvider local;
};

TEST_F(BusTest, RootsAreOpenedThroughTheGivenStoreProvider) {
  auto provider = std::make_shared<RecordingProvider>();
  // The bus has to be replaced before load(), since loading is what first opens the root. The test
  // keeps its own pointer to read the list and set the flag later.
  bus_ = CommandBus().with_store_provider(provider);
  write_small_ledger();

  // With no ledger loaded there is no root to open, so this call must fail without adding to the
  // provider's list.
  auto none = bus_.ledger_assets();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), error::CommandError::ledger_not_loaded());
  ASSERT_EQ(outcome(load()), "ok");
  auto assets = bus_.ledger_assets();
  EXPECT_TRUE(assets);
  // The whole list is compared, so a missing or extra open fails. The first root is in the form
  // given to load, the second is the canonical one that the loaded ledger uses.
  EXPECT_EQ(provider->opened,
            (std::vector<std::string>{root_.string(), std::filesystem::canonical(root_).string()}));

  // From here each open fails, and both commands that name a root must pass the provider's message
  // on as an io_error.
  provider->refuse = true;
  EXPECT_EQ(outcome(run("core.load", {{"root", "/somewhere"}})),
            "io_error: cannot read /somewhere: refused");
  EXPECT_EQ(outcome(run("core.init_ledger", {{"root", "/elsewhere"}, {"day", "2024-01-01"}})),
            "io_error: cannot read /elsewhere: refused");
  // The store is opened anew for this call, so it is refused even though the ledger was loaded
  // earlier. The message names the canonical root.
  auto refused = bus_.ledger_assets();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "cannot read " + std::filesystem::canonical(root_).string() + ": refused");
  // The loaded ledger is still served.
  EXPECT_EQ(outcome(run("core.accounts")), "ok");
}


// The local file system, except that hashing a file throws while `throw_on_hash` is set.
class ThrowingHashStore final : public ledger_core::store::Store {
 public:
  using Path = std::filesystem::path;
  template <class T>
  using R = ledger_core::Result<T, ledger_core::IoError>;
  explicit ThrowingHashStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  // Looked up on each hash_stat call, so setting it affects a store that is already open.
  mutable bool throw_on_hash = false;

  R<ledger_core::store::HashedStat> hash_stat(const Path& p) const override {
    // Throws instead of returning an IoError, which bypasses the result type the callers check.
    // The path appears in the message as it was passed.
    if (throw_on_hash) throw std::runtime_error("hashing " + p.string() + " broke");
    return inner_->hash_stat(p);
  }
  // The remaining methods, writes and locks included, forward to the wrapped store, so a command
  // whose hashing fails has still really changed the disk.
  const Path& root() const override { return inner_->root(); }
  R<std::string> read(const Path& p) const override { return inner_->read(p); }
  R<ledger_core::store::StatedBytes> read_stat(const Path& p) const override {
    return inner_->read_stat(p);
  }
  R<ledger_core::store::FileStat> read_stat_into(const Path& p, std::string& b) const override {
    return inner_->read_stat_into(p, b);
  }
  R<void> write(const Path& p, std::string_view b) const override { return inner_->write(p, b); }
  R<void> remove_file(const Path& p) const override { return inner_->remove_file(p); }
  R<void> remove_dir_all(const Path& p) const override { return inner_->remove_dir_all(p); }
  R<void> rename(const Path& a, const Path& b) const override { return inner_->rename(a, b); }
  R<void> create_dir_all(const Path& p) const override { return inner_->create_dir_all(p); }
  R<std::vector<std::string>> read_dir(const Path& p) const override { return inner_->read_dir(p); }
  R<ledger_core::store::FileStat> stat(const Path& p) const override { return inner_->stat(p); }
  R<void> ensure_allowed(const Path& p) const override { return inner_->ensure_allowed(p); }
  R<void> write_atomic(const Path& p, std::string_view b) const override {
    return inner_->write_atomic(p, b);
  }
  R<ledger_core::store::FileStat> write_atomic_stat(const Path& p,
                                                    std::string_view b) const override {
    return inner_->write_atomic_stat(p, b);
  }
  R<ledger_core::store::StoreLock> lock(const Path& p) const override { return inner_->lock(p); }
  bool reads_in_parallel() const override { return inner_->reads_in_parallel(); }

 private:
  std::shared_ptr<Store> inner_;
};

// Wraps each opened local store and keeps a pointer to the latest, so a test can reach the store
// the bus is using. A failed open is passed on and leaves the pointer as it was.
class ThrowingHashProvider final : public ledger_core::store::StoreProvider {
 public:
  ledger_core::Result<std::shared_ptr<ledger_core::store::Store>, ledger_core::IoError> open(
      const std::filesystem::path& root) const override {
    auto local = ledger_core::store::LocalStoreProvider().open(root);
    if (!local) return ledger_core::make_unexpected(local.error());
    store = std::make_shared<ThrowingHashStore>(*local);
    return store;
  }
  // Null until the first successful open, so a ledger must be loaded before a test uses it.
  mutable std::shared_ptr<ThrowingHashStore> store;
};

// What is thrown while the files are checked after a write reaches the caller as the internal
// error, with what was thrown: it is not taken for a file that changed. The engine from before
// the write is not served: the next command loads the ledger again.
TEST_F(BusTest, AFailureThrownWhileCheckingTheFilesAfterAWriteIsTheInternalError) {
  auto provider = std::make_shared<ThrowingHashProvider>();
  bus_ = CommandBus().with_store_provider(provider);
  write_small_ledger();
  ASSERT_EQ(outcome(load()), "ok");
  const nlohmann::json entry = {{"account", "Assets:Cash"},
                                {"description", "Tea"},
                                {"amount", {{"value", "-3"}, {"currency", "CNY"}}},
                                {"date", "2024-01-03"},
                                {"tags", nlohmann::json::array()}};
  // The same entry is accepted once with hashing intact, which shows that the later failure comes
  // from the flag and not from the request.
  ASSERT_EQ(outcome(run("core.add_entry", entry)), "ok");

  provider->store->throw_on_hash = true;
  EXPECT_EQ(outcome(run("core.add_entry", entry)), "internal_error: hashing main.bean broke");
  // Cleared before the next command, so that what follows checks recovery and not the same failure
  // again.
  provider->store->throw_on_hash = false;
  // The entry was written, and the next command reads the ledger again with it.
  const std::string text = read("main.bean");
  // The first and last match differ only if the text occurs at least twice, once per add_entry
  // call. A single match, or none, would make both positions equal.
  EXPECT_NE(text.find("\"Tea\""), text.rfind("\"Tea\"")) << text;
  auto balance =
      run("core.balance", {{"account", "Assets:Cash"}, {"asOf", "2024-01-31"}, {"currency", "CNY"}});
  ASSERT_EQ(outcome(balance), "ok");
  // The two entries of -3 account for -6 of the -18.50; the other -12.50 was in the small ledger
  // already.
  EXPECT_EQ(balance.data->dump(), R"({"currency":"CNY","value":"-18.50"})");
}

}  // namespace
}  // namespace ledger_commands::bus
