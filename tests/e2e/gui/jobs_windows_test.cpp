// Two windows of one ledger schedule and cancel jobs at the same time, in a "jobs.json" that
// already holds ids of the form theirs take: every id stays unique, a cancel removes only its own
// job, and a tick writes back into the one job it ran.

#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "window_harness.h"

namespace tarnwick_gui {
namespace {

constexpr std::uint64_t kFarFuture = 4102444800;  // 2100-01-01

json job(const std::string& id, const std::string& plugin, std::uint64_t next_run) {
  return json{{"id", id},
              {"pluginId", plugin},
              {"command", "plugin." + plugin + ".sync"},
              {"input", json::object()},
              {"everyMinutes", 5},
              {"runOnStart", false},
              {"missedRun", "skip"},
              {"nextRun", next_run},
              {"lastRun", nullptr},
              {"lastError", nullptr}};
}

TEST(WindowJobs, TwoWindowsKeepJobIdsUniqueAndTouchOnlyTheirOwnJob) {
  WindowFolders folders;
  // Ids as a window makes them, for every second of the next minutes and the first counter
  // values of a process; and two jobs that share an id, as an older program could write them.
  json jobs = json::array();
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  std::set<std::string> seeded;
  for (std::uint64_t t = now - 5; t <= now + 180; ++t) {
    for (int n = 0; n < 10; ++n) {
      const std::string id = "job-" + std::to_string(t) + "-" + std::to_string(n);
      jobs.push_back(job(id, "p", kFarFuture));
      seeded.insert(id);
    }
  }
  jobs.push_back(job("job-1-0", "twin", 0));
  jobs.push_back(job("job-1-0", "twin", kFarFuture));
  const fs::path file = folders.ledger() / ".ledger/jobs.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << json{{"jobs", jobs}}.dump(2) << "\n";

  const PageRun a =
      folders.start_page(test_page("jobs.html"), screenshot_path("jobs-a"), "&name=a&watch=1");
  // The second window starts once the first runs (two virtual displays starting at once may
  // pick the same number).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!a.window_pid() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const PageRun b =
      folders.start_page(test_page("jobs.html"), screenshot_path("jobs-b"), "&name=b");
  const WindowRun run_b = folders.finish(b, std::chrono::seconds(120));
  const WindowRun run_a = folders.finish(a, std::chrono::seconds(120));
  for (const WindowRun* run : {&run_a, &run_b}) {
    ASSERT_TRUE(run->exited_normally()) << "status " << run->status;
    ASSERT_TRUE(run->report.is_object()) << run->report;
    EXPECT_EQ(member(run->report, "errors"), json::array());
    EXPECT_EQ(member(run->report, "kept").size(), 5u);
    EXPECT_EQ(member(run->report, "cancelled").size(), 5u);
  }
  EXPECT_EQ(member(run_a.report, "ticked"), true);

  std::ifstream in(file);
  const json stored = json::parse(in, nullptr, false);
  ASSERT_TRUE(stored.is_object());
  const json& now_jobs = stored["jobs"];
  std::set<std::string> ids;
  // The windows' own jobs as {id, command}: the command names the window ("plugin.p.a" or
  // "plugin.p.b"). An id is unique while its job is in the file; once cancelled it may be taken
  // again, by either window.
  using Job = std::pair<std::string, std::string>;
  std::set<Job> ours;
  std::vector<json> twins;
  for (const auto& j : now_jobs) {
    if (j["pluginId"] == "twin") {
      twins.push_back(j);
      continue;
    }
    EXPECT_TRUE(ids.insert(j["id"].get<std::string>()).second) << "twice: " << j["id"];
    if (j["command"] != "plugin.p.sync")
      ours.insert(Job{j["id"].get<std::string>(), j["command"].get<std::string>()});
  }
  // Nothing that was there before was lost, and each window's kept jobs are there, its cancelled
  // ones are not.
  for (const auto& id : seeded) EXPECT_TRUE(ids.count(id)) << "lost: " << id;
  std::set<Job> kept;
  for (const auto& [run, name] : {std::pair{&run_a, "a"}, std::pair{&run_b, "b"}}) {
    const std::string command = std::string("plugin.p.") + name;
    for (const auto& id : member(run->report, "kept"))
      kept.insert(Job{id.get<std::string>(), command});
    for (const auto& id : member(run->report, "cancelled")) {
      EXPECT_FALSE(ours.count(Job{id.get<std::string>(), command})) << "still there: " << id;
    }
  }
  EXPECT_EQ(ours, kept);
  EXPECT_EQ(now_jobs.size(), seeded.size() + kept.size() + 2);

  // The tick moved on the due one of the two jobs with one id, and left the other as it was.
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_GT(twins[0]["nextRun"].get<std::uint64_t>(), now);
  EXPECT_LT(twins[0]["nextRun"].get<std::uint64_t>(), kFarFuture);
  EXPECT_EQ(twins[1]["nextRun"], kFarFuture);
}

}  // namespace
}  // namespace tarnwick_gui
