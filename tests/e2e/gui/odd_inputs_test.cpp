// Files that are not what they should be, and texts that cannot be converted whole: a FIFO as the
// ledger's "ui.json", a link as a plugin's data file and among the snippets, lone surrogates in a
// command's name and arguments. Each is refused or skipped, and nothing waits for ever.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ostrel/device.h"
#include "window_harness.h"

namespace tarnwick_gui {
namespace {

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(WindowOddInputs, AFifoAsTheUiStateIsRefusedAndHoldsNoLock) {
  WindowFolders folders;
  // The ledger's per-device state folder holds a FIFO where "ui.json" belongs.
  const fs::path state = ostrel::device::state_dir(fs::canonical(folders.ledger()));
  fs::create_directories(state);
  ASSERT_EQ(mkfifo((state / "ui.json").c_str(), 0600), 0);
  const WindowRun run = folders.run_page(test_page("small.html"), screenshot_path("small-fifo"),
                                         std::chrono::seconds(60), "&part=fifo");
  ASSERT_TRUE(run.exited_normally()) << "status " << run.status;
  ASSERT_TRUE(run.report.is_object()) << run.report;
  EXPECT_EQ(rejection(member(run.report, "uiLoad")),
            (json{{"code", "ui_state_unavailable"},
                  {"message", (state / "ui.json").string() + "：不是普通文件"}}));
  // No lock was left held: the next change is written, and read back.
  EXPECT_EQ(member(run.report, "uiSave"), (json{{"ok", true}, {"v", nullptr}}));
  EXPECT_EQ(member(member(member(run.report, "uiLoadAgain"), "v"), "cardOrder"), (json{"a", "b"}));
}

TEST(WindowOddInputs, LoneSurrogatesAndLinksAreRefusedOrSkipped) {
  WindowFolders folders;
  const fs::path meta = folders.ledger() / ".ledger";
  // The data file of plugin "linked" is a link to a file of the ledger.
  fs::create_directories(meta / "plugins/linked");
  std::ofstream(meta / "elsewhere.json") << "{\"kept\":true}\n";
  fs::create_symlink("../../elsewhere.json", meta / "plugins/linked/data.json");
  // One snippet is a file, one a link to a file of the ledger.
  fs::create_directories(meta / "snippets");
  std::ofstream(meta / "snippets/real.css") << "body{}\n";
  std::ofstream(meta / "outside.css") << "p{}\n";
  fs::create_symlink("../outside.css", meta / "snippets/linked.css");

  const WindowRun run =
      folders.run_page(test_page("small.html"), screenshot_path("small"), std::chrono::seconds(60));
  ASSERT_TRUE(run.exited_normally()) << "status " << run.status;
  ASSERT_TRUE(run.report.is_object()) << run.report;
  auto step = [&](const char* key) { return member(run.report, key); };

  // A name cut at its lone surrogate would run "jobs_list".
  EXPECT_EQ(rejection(step("badName")), json("Command jobs_list\\udc00x not found"));
  EXPECT_EQ(member(rejection(step("badValue")), "code"), "invalid_argument") << step("badValue");
  // Arguments cut at theirs would save plugin "cut"'s data.
  bool refused_cut = false;
  for (const auto& a : run.answers) {
    if (a.command == "plugin_data_save" && !a.ok && a.text.find("代理项") != std::string::npos)
      refused_cut = true;
  }
  EXPECT_TRUE(refused_cut);
  EXPECT_FALSE(fs::exists(meta / "plugins/cut"));

  EXPECT_EQ(rejection(step("linkedSave")),
            (json{{"code", "plugin_unavailable"},
                  {"message", "plugins/linked/data.json：不跟随符号链接"}}));
  EXPECT_EQ(read_text(meta / "elsewhere.json"), "{\"kept\":true}\n");
  EXPECT_EQ(step("linkedLoad"), (json{{"ok", true}, {"v", nullptr}}));
  EXPECT_EQ(step("plainSave"), (json{{"ok", true}, {"v", nullptr}}));

  const json snippets = member(step("snippets"), "v");
  EXPECT_EQ(member(snippets, "snippets"),
            (json::array({json{{"file", "real.css"}, {"css", "body{}\n"}}})));
  EXPECT_EQ(member(snippets, "errors"), json::array());
}

}  // namespace
}  // namespace tarnwick_gui
