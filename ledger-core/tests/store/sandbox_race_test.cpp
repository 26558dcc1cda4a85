// A folder of the ledger is swapped for a link to a folder outside it, over and over, while the
// store reads, writes, renames and a whole ledger is loaded through it. Nothing outside may ever
// be read or written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "../support/temp_dir.h"
#include "ledger_core/engine/engine.h"
#include "ledger_core/engine/parser.h"
#include "ledger_core/store/local_store.h"

namespace ledger_core::store {
namespace {

namespace fs = std::filesystem;
using ledger_core::testing::read_file;
using ledger_core::testing::TempDir;
using ledger_core::testing::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SandboxRace, AFolderSwappedForAnOutsideLinkNeverLeadsOut) {
  TempDir tmp;
  const fs::path root = tmp / "ledger";
  const fs::path outside = tmp / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  write_file(root / "main.bean", "include \"sub/x.bean\"\n");
  write_file(root / "sub/x.bean", "2024-01-01 open Assets:Inside\n");
  write_file(root / "sub/f.bean", "inside");
  write_file(outside / "x.bean", "2024-01-01 open Assets:Outside\n");
  write_file(outside / "f.bean", "outside");
  write_file(outside / "w.bean", "outside");
  fs::create_directory_symlink(outside, root / "swap");
  const std::vector<std::string> outside_names = names_in(outside);

  auto created = LocalStore::create(root);
  ASSERT_TRUE(created);
  const std::shared_ptr<LocalStore> store = *created;

  // "sub" and "swap" trade places atomically, so "sub" is a real folder one moment and a link
  // out of the ledger the next.
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, (root / "sub").c_str(), AT_FDCWD, (root / "swap").c_str(),
                      RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });

  constexpr int kRounds = 3000;
  constexpr int kLoadEvery = 10;
  int outside_reads = 0;
  int inside_reads = 0;
  int writes = 0;
  int outside_loads = 0;
  int loads = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (auto read = store->read("sub/f.bean")) {
      if (*read == "outside") ++outside_reads;
      if (*read == "inside") ++inside_reads;
    }
    if (store->write_atomic("sub/w.bean", "written " + std::to_string(i))) ++writes;
    (void)store->write("sub/plain.bean", "plain");
    (void)store->rename("sub/w.bean", "sub/renamed.bean");
    (void)store->create_dir_all("sub/made");
    (void)store->remove_file("sub/w.bean");
    if (i % kLoadEvery == 0) {
      if (auto engine = engine::parser::load_engine(*store, nullptr)) {
        ++loads;
        if (engine->account_exists("Assets:Outside")) ++outside_loads;
      }
    }
  }
  stop = true;
  swapper.join();

  EXPECT_EQ(outside_reads, 0);
  EXPECT_EQ(outside_loads, 0);
  EXPECT_EQ(names_in(outside), outside_names) << "a file was made or removed outside";
  EXPECT_EQ(read_file(outside / "w.bean"), "outside");
  EXPECT_EQ(read_file(outside / "f.bean"), "outside");
  // The race really ran both ways.
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(inside_reads, 0);
  EXPECT_GT(writes, 0);
  EXPECT_GT(loads, 0);
}

}  // namespace
}  // namespace ledger_core::store
