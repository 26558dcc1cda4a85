/*
 * Checks how the app finds, starts and gives up on its host program, using scripts and plain files
 * in place of a real one. Each test points the environment at a fresh temporary folder before it
 * makes a TestShell, then calls the command layer and looks at the error and at the shared
 * AppState. A failed attach must leave the slot empty, which the tests read through the guard from
 * lock_state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "corvane_app_lib/commands.h"
#include "test_shell.h"

namespace corvane_app_lib::testing {
namespace {

namespace fs = std::filesystem;
using commands::ApiError;
using nlohmann::json;

class HostAttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/app-attach-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ledger_ = dir_ / "ledger";
    fs::create_directories(ledger_);
    ::setenv("TARNWICK_HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::unsetenv("TARNWICK_HOST_BIN");
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path write_file(const std::string& name, const std::string& text, fs::perms perms) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    fs::permissions(p, perms);
    return p;
  }
  fs::path dir_;
  fs::path ledger_;
};

TEST_F(HostAttachTest, HostProgramSearchTakesTheEnvironmentFirstAndIgnoresFolders) {
  const fs::path file = write_file("host", "", fs::perms::owner_all);
  ::setenv("TARNWICK_HOST_BIN", file.c_str(), 1);
  auto found = commands::find_host_binary();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, file);

  // A folder or a missing file is passed over without a message.
  for (const fs::path& ignored : {dir_, dir_ / "missing"}) {
    SCOPED_TRACE(ignored.string());
    ::setenv("TARNWICK_HOST_BIN", ignored.c_str(), 1);
    auto other = commands::find_host_binary();
    // Whether the later search places hold a program depends on the machine, so both outcomes are
    // accepted: a file named ostrel, or the error that tells how to build it.
    if (other) {
      EXPECT_NE(*other, ignored);
      EXPECT_EQ(other->filename(), "ostrel");
    } else {
      EXPECT_EQ(other.error(), ApiError::host_unavailable(
                                   "找不到 ostrel 二进制（ostrel），请先构建 crates/ostrel"));
    }
  }
}

TEST_F(HostAttachTest, AHostProgramThatCannotRunIsReportedAndNothingIsAttached) {
  ::setenv("TARNWICK_HOST_BIN", write_file("host", "not a program", fs::perms::owner_read).c_str(),
           1);
  TestShell shell;
  auto r = shell.call("load_ledger", json{{"root", ledger_.string()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "host_unavailable");
  EXPECT_EQ(r.value["message"].get<std::string>().rfind("无法启动宿主进程：", 0), 0u) << r.value;
  EXPECT_FALSE(shell.state().scheduler_root().has_value());
  auto guard = commands::lock_state(shell.state());
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->slot().has_value());
}

TEST_F(HostAttachTest, AHostThatNeverListensIsKilledAfterTheDeadline) {
  const fs::path pid_file = dir_ / "pid";
  ::setenv("TARNWICK_HOST_BIN",
           write_file("host", "#!/bin/sh\necho $$ > " + pid_file.string() + "\nexec sleep 60\n",
                      fs::perms::owner_all)
               .c_str(),
           1);
  TestShell shell;
  const auto start = std::chrono::steady_clock::now();
  // The root is passed as ".../ledger/./" while the expected message names ".../ledger", so the
  // path must be normalised before it is reported.
  auto attached = commands::ensure_host(shell.state(), (ledger_ / "." / "").string());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(),
            ApiError::host_unavailable("无法启动账本宿主：" + ledger_.string()));
  EXPECT_GE(waited, std::chrono::seconds(5));
  auto guard = commands::lock_state(shell.state());
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->slot().has_value());
  // The child was killed and reaped, not left behind.
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // A killed child that nobody waited for stays in /proc as a zombie, so a missing entry proves
  // the reaping too. The script's exec keeps the shell's pid, which makes the number in the file
  // that of the sleeping process.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(HostAttachTest, AttachingWithoutAnApplicationHandleIsRefused) {
  TestShell shell(/*with_handle=*/false);
  EXPECT_EQ(commands::ensure_host(shell.state(), ledger_.string()).error(),
            ApiError::state_unavailable());
}

TEST_F(HostAttachTest, SchedulerRootIsStoredAsGiven) {
  commands::AppState state;
  EXPECT_FALSE(state.scheduler_root().has_value());
  // The odd spelling would change under any normalisation, so getting it back proves that none is
  // applied here.
  state.set_scheduler_root("L/./");
  EXPECT_EQ(state.scheduler_root(), "L/./");
}

}  // namespace
}  // namespace corvane_app_lib::testing
