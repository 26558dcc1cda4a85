// A page that sends values nested far deeper than any file or message takes: each is refused
// with a clear error, the window keeps answering, and nothing already stored is lost.

#include <gtest/gtest.h>

#include "window_harness.h"

namespace tarnwick_gui {
namespace {

TEST(WindowLimits, DeepValuesAreRefusedAndNeitherTheWindowNorStoredDataIsLost) {
  WindowFolders folders;
  const WindowRun run = folders.run_page(test_page("limits.html"), screenshot_path("limits"));
  ASSERT_TRUE(run.exited_normally()) << "status " << run.status;
  ASSERT_TRUE(run.report.is_object()) << run.report;
  EXPECT_EQ(run.report["timedOut"], json::array());

  // In the order the page called them: the two stores that succeed, five refusals, three answers.
  ASSERT_EQ(run.answers.size(), 10u);
  EXPECT_TRUE(run.answers[0].ok && run.answers[1].ok);
  for (std::size_t i = 2; i < 7; ++i) {
    SCOPED_TRACE(run.answers[i].command + " " + run.answers[i].text);
    EXPECT_FALSE(run.answers[i].ok);
    EXPECT_EQ(json::parse(run.answers[i].text, nullptr, false).value("code", ""),
              "invalid_argument");
  }
  const json jobs = json::parse(run.last("jobs_list").text, nullptr, false);
  ASSERT_TRUE(jobs.is_array()) << jobs;
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["pluginId"], "other");
  EXPECT_EQ(run.last("plugin_data_load").text, R"({"kept":true})");
  EXPECT_TRUE(run.last("capabilities").ok);

  // Nothing deep reached the files.
  const fs::path meta = folders.ledger() / ".ledger";
  EXPECT_LT(fs::file_size(meta / "jobs.json"), 4096u);
  EXPECT_LT(fs::file_size(meta / "plugins/keep/data.json"), 64u);
  EXPECT_FALSE(fs::exists(meta / "logs/app.log"));
}

}  // namespace
}  // namespace tarnwick_gui
