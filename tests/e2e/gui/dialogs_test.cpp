// The native file dialogs of the real window: the name the export dialog proposes, and a request
// to close the window while a dialog is open.

#include <gtest/gtest.h>

#include "window_harness.h"

namespace tarnwick_gui {
namespace {

TEST(WindowDialogs, TheExportDialogProposesThePackageName) {
  WindowFolders folders;
  const fs::path plugin = folders.ledger() / ".ledger/plugins/demo";
  fs::create_directories(plugin);
  std::ofstream(plugin / "manifest.json")
      << R"({"id":"demo","name":"Demo","version":"1.0.0","apiVersion":1})";
  const WindowRun run = folders.run_page(test_page("dialogs.html"), screenshot_path("export"),
                                         std::chrono::seconds(60), "&mode=export");
  EXPECT_TRUE(run.exited_normally()) << "status " << run.status;
  ASSERT_EQ(run.dialogs.size(), 1u);
  EXPECT_EQ(run.dialogs[0].title, "导出插件包");
  // Without a lock-file entry the version is 0.0.0.
  EXPECT_EQ(run.dialogs[0].name, "demo-0.0.0.tarnplugin");
  const PageAnswer answer = run.last("plugin_export_dialog");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(json::parse(answer.text, nullptr, false),
            (json{{"code", "dialog_cancelled"}, {"message", "用户取消了选择"}}));
}

TEST(WindowDialogs, ARequestToCloseTheWindowEndsAnOpenDialogAndExits) {
  const struct {
    const char* mode;
    const char* title;
    const char* command;  // whose answer comes before the window goes, if any
  } cases[] = {
      // Run on the main thread by its command, which answers as dismissed.
      {"close-pick", "pick", "ui_pick_file"},
      // Asked for by a command on a worker thread.
      {"close-import", "选择插件包", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    WindowFolders folders;
    const WindowRun run =
        folders.run_page(test_page("dialogs.html"), screenshot_path(c.mode),
                         std::chrono::seconds(60), std::string("&mode=") + c.mode);
    EXPECT_TRUE(run.exited_normally()) << "status " << run.status;
    ASSERT_EQ(run.dialogs.size(), 1u);
    EXPECT_EQ(run.dialogs[0].title, c.title);
    if (c.command != nullptr) {
      EXPECT_EQ(run.last(c.command).text, R"({"code":"cancelled","message":"用户取消了选择"})");
    }
  }
}

}  // namespace
}  // namespace tarnwick_gui
