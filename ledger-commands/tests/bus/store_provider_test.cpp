#include <gtest/gtest.h>

#include <memory>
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
    opened.push_back(root.string());
    if (refuse)
      return ledger_core::make_unexpected(ledger_core::IoError::permission_denied("refused"));
    return local.open(root);
  }
  mutable std::vector<std::string> opened;
  bool refuse = false;
  ledger_core::store::LocalStoreProvider local;
};

TEST_F(BusTest, RootsAreOpenedThroughTheGivenStoreProvider) {
  auto provider = std::make_shared<RecordingProvider>();
  bus_ = CommandBus().with_store_provider(provider);
  write_small_ledger();

  auto none = bus_.ledger_assets();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), error::CommandError::ledger_not_loaded());
  ASSERT_EQ(outcome(load()), "ok");
  auto assets = bus_.ledger_assets();
  EXPECT_TRUE(assets);
  EXPECT_EQ(provider->opened,
            (std::vector<std::string>{root_.string(), std::filesystem::canonical(root_).string()}));

  provider->refuse = true;
  EXPECT_EQ(outcome(run("core.load", {{"root", "/somewhere"}})),
            "io_error: cannot read /somewhere: refused");
  EXPECT_EQ(outcome(run("core.init_ledger", {{"root", "/elsewhere"}, {"day", "2024-01-01"}})),
            "io_error: cannot read /elsewhere: refused");
  auto refused = bus_.ledger_assets();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "cannot read " + std::filesystem::canonical(root_).string() + ": refused");
  // The loaded ledger is still served.
  EXPECT_EQ(outcome(run("core.accounts")), "ok");
}

}  // namespace
}  // namespace ledger_commands::bus
