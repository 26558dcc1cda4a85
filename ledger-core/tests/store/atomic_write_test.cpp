#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "../support/temp_dir.h"
#include "ledger_core/store/local_store.h"

namespace ledger_core::store {
namespace {

namespace fs = std::filesystem;
using ledger_core::testing::read_file;
using ledger_core::testing::TempDir;

// A process that rewrites a file in a loop is killed at random moments: the file must always hold
// one complete version, never a mix, a prefix or nothing.
TEST(AtomicWrite, SurvivesAWriterKilledAtAnyMoment) {
  TempDir tmp;
  auto created = LocalStore::create(tmp.path());
  ASSERT_TRUE(created);
  const std::shared_ptr<LocalStore> store = *created;

  // Versions of different lengths and bytes, large enough that a write takes a while.
  const std::string versions[] = {std::string(1 << 20, 'a') + "\n", std::string(300000, 'b') + "\n",
                                  std::string(700000, 'c') + "\n"};
  ASSERT_TRUE(store->write_atomic("main.bean", versions[0]));

  std::mt19937 rng(std::random_device{}());
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (unsigned i = 1;; ++i) {
        if (!store->write_atomic("main.bean", versions[i % 3])) ::_exit(2);
        if (i == 1) {
          // The parent starts its clock once a rewrite is known to be under way.
          if (::write(ready[1], "x", 1) != 1) ::_exit(3);
        }
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    const std::string content = read_file(tmp / "main.bean");
    SCOPED_TRACE("round " + std::to_string(round) + ", size " + std::to_string(content.size()));
    ASSERT_TRUE(content == versions[0] || content == versions[1] || content == versions[2]);
  }
  // Only leftovers of killed writers (hidden temporary files) sit beside the file.
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    const std::string name = entry.path().filename().string();
    if (name == "main.bean") continue;
    EXPECT_EQ(name.rfind(".main.bean.tmp-", 0), 0u) << name;
  }
}

}  // namespace
}  // namespace ledger_core::store
