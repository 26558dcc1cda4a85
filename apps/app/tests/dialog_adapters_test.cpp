/*
 * Runs the folder picking command through a TestShell whose dialog answers are scripted
 * beforehand, then checks the reply and the dialog shown. The environment variables point into a
 * fresh temporary folder before the shell is made. A pick only returns a path, so the tests also
 * check that no ledger became attached.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "test_shell.h"

namespace corvane_app_lib::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DialogAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/app-dialogs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("TARNWICK_HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(DialogAdaptersTest, PickLedgerDirAnswersTheChoiceAsIsAndTouchesNoHost) {
  TestShell shell;
  // The path is left unnormalised on purpose: any tidying would turn it into /x/2024 and fail the
  // comparison.
  shell.handle().script_dialog(std::optional<fs::path>(fs::path("/books/../x/./2024")));
  auto r = shell.call("pick_ledger_dir");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "/books/../x/./2024");
  ASSERT_EQ(shell.handle().dialogs_shown().size(), 1u);
  EXPECT_EQ(shell.handle().dialogs_shown()[0].title, "选择账本文件夹");
  EXPECT_TRUE(shell.handle().dialogs_shown()[0].filters.empty());
  EXPECT_FALSE(shell.state().scheduler_root().has_value());
  auto guard = commands::lock_state(shell.state());
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->slot().has_value());
}

TEST_F(DialogAdaptersTest, PickLedgerDirRefusals) {
  TestShell shell;
  // Dismissed: no scripted answer.
  auto cancelled = shell.call("pick_ledger_dir");
  ASSERT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.value, api_error("dialog_cancelled", "用户取消了选择"));

  shell.handle().script_dialog(ledger_core::make_unexpected(std::string("not a local path: x")));
  auto not_a_path = shell.call("pick_ledger_dir");
  ASSERT_FALSE(not_a_path.ok);
  EXPECT_EQ(not_a_path.value, api_error("invalid_path", "无法读取所选目录：not a local path: x"));
}

}  // namespace
}  // namespace corvane_app_lib::testing
