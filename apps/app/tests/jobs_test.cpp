/*
 * Tests the scheduled jobs of a ledger: adding, listing and cancelling them in
 * ".ledger/jobs.json", and the ticks that run the due ones. The file is the shared state, so most
 * tests store jobs, call one operation with a scripted runner and read the file again. A tick
 * reads the jobs, runs those that are due and writes each outcome back into the file as it stands
 * by then. The Ticker tests add the application state, whose watched root decides whether a tick
 * counts as the first one for a ledger.
 */
#include "corvane_app_lib/jobs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <stdexcept>
#include <set>

#include "corvane_app_lib/state.h"
#include "support.h"

namespace corvane_app_lib::jobs {
namespace {

namespace fs = std::filesystem;
using ledger_commands::bus::CommandResponse;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// As a next_run this is a time that never comes, and it is also the value at which an overflowing
// reschedule stops.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Answers every job from a script and records what ran.
struct RecordingRunner {
  std::vector<std::string> ran;
  // The default answer is a success; tests replace it to return failures or to change the file in
  // the middle of a tick.
  std::function<Result<CommandResponse, ApiError>(const Job&)> answer = [](const Job&) {
    return Result<CommandResponse, ApiError>(CommandResponse::success(nlohmann::json{{"x", 1}}));
  };
  // The returned function keeps a pointer to this object, so the RecordingRunner must outlive the
  // tick that uses it.
  JobRunner runner() {
    return [this](std::string_view, const Job& job) {
      ran.push_back(job.id);
      return answer(job);
    };
  }
};

class JobsTest : public ::testing::Test {
 protected:
  LedgerAssets assets() { return *state::ledger_assets(root()); }
  std::string root() { return dir.path().string(); }
  fs::path file() { return dir / ".ledger/jobs.json"; }
  // Builds a job that passes the command check, since its command starts with "plugin.p.". A
  // next_run of 0 makes it long overdue. Fields not set here keep their defaults, and the default
  // missed_run acts as skip on a first tick.
  Job job(std::string id, std::uint64_t next_run, std::uint64_t every = 5) {
    Job j;
    j.id = std::move(id);
#pragma GCC diagnostic push
    // GCC 12 at -O3 takes this copy into an empty string for an overlapping one inside libstdc++.
#pragma GCC diagnostic ignored "-Wrestrict"
    j.plugin_id = "p";
#pragma GCC diagnostic pop
    j.command = "plugin.p.sync";
    j.every_minutes = every;
    j.next_run = next_run;
    return j;
  }
  // An ASSERT in a helper returns from the helper only; a failed save is recorded, but the calling
  // test goes on.
  void store(std::vector<Job> jobs) { ASSERT_TRUE(save_jobs(assets(), JobsFile{std::move(jobs)})); }
  // Keyed by id, so of two jobs with one id the later replaces the earlier. Tests about duplicate
  // ids use read_jobs instead.
  std::map<std::string, Job> stored() {
    std::map<std::string, Job> out;
    for (auto& j : read_jobs(assets())) out[j.id] = j;
    return out;
  }
  Result<Job, ApiError> schedule(std::string plugin, std::string command, std::uint64_t every,
                                 bool on_start = false,
                                 std::optional<nlohmann::json> input = std::nullopt) {
    return jobs_schedule_impl(assets(), plugin, command, input, every, on_start, MissedRun::Skip);
  }
  TempDir dir;
};

TEST_F(JobsTest, SchedulingChecksPluginCommandAndInterval) {
  const ApiError bad_command = ApiError::make("invalid_command", "任务只能调度该插件自己的命令");
  const ApiError bad_interval =
      ApiError::make("invalid_interval", "调度间隔必须在 1 分钟到 1 年之间");
  // The limits are tested from both sides. "plugin.p." has 9 bytes, so 247 more make a command of
  // 256, which is accepted, and 248 make 257, which is not. The row with 65 letters also has a
  // command of another plugin, yet expects the id error: the plugin id is checked before the
  // command.
  const struct {
    std::string plugin, command;
    std::uint64_t every;
    std::optional<ApiError> error;
  } cases[] = {
      {"p", "plugin.p.sync", 1, {}},
      {"p", "plugin.p.sync", 525600, {}},
      {"p", "plugin.p.", 5, {}},
      {"p", "plugin.p.sync", 0, bad_interval},
      {"p", "plugin.p.sync", 525601, bad_interval},
      {"p", "plugin.other.sync", 5, bad_command},
      {"p", "plugin.p", 5, bad_command},
      {"p", "plugin.pq.sync", 5, bad_command},
      {"p", "plugin.p." + std::string(247, 'x'), 5, {}},
      {"p", "plugin.p." + std::string(248, 'x'), 5, bad_command},
      {std::string(65, 'p'), "plugin.x.y", 5,
       ApiError::make("invalid_plugin_id", "非法插件 id：" + std::string(65, 'p'))},
      {"a/b", "plugin.a/b.c", 5, ApiError::make("invalid_plugin_id", "非法插件 id：a/b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " every " + std::to_string(c.every));
    auto got = schedule(c.plugin, c.command, c.every);
    if (c.error) {
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error();
    }
  }
  // Four rows expect no error, so four jobs in the file show that the refused ones left nothing
  // behind.
  EXPECT_EQ(read_jobs(assets()).size(), 4u);
}

TEST_F(JobsTest, ScheduledJobIsWrittenWithAllTenKeys) {
  // The clock is read before and after the calls, because the exact second in which a job is
  // scheduled is not known. The counter is read first as its current value becomes the suffix of
  // the next id.
  const std::uint64_t before = now_seconds();
  const std::uint64_t counter = JOB_COUNTER.load();
  auto later = schedule("p", "plugin.p.a", 2);
  auto soon = schedule("p", "plugin.p.b", 2, true, nlohmann::json::parse(R"({"z":1,"a":2})"));
  const std::uint64_t after = now_seconds();
  ASSERT_TRUE(later && soon);
  EXPECT_EQ(later->id.rfind("job-", 0), 0u);
  EXPECT_EQ(later->id.substr(later->id.rfind('-') + 1), std::to_string(counter));
  EXPECT_EQ(soon->id.substr(soon->id.rfind('-') + 1), std::to_string(counter + 1));
  EXPECT_EQ(later->input, nlohmann::json::object());
  // Two minutes are 120 seconds: without run_on_start the first run is a full interval away, while
  // the job with it is due at once.
  EXPECT_GE(later->next_run, before + 120);
  EXPECT_LE(later->next_run, after + 120);
  EXPECT_GE(soon->next_run, before);
  EXPECT_LE(soon->next_run, after);

  // Objects in "input" are kept with sorted keys.
  const std::string text = read_file(file());
  EXPECT_NE(text.find("\"input\": {\n        \"a\": 2,\n        \"z\": 1\n      },"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"lastRun\": null,\n      \"lastError\": null\n"), std::string::npos);
  EXPECT_EQ(ledger_core::json::to_text(*later),
            R"({"id":")" + later->id + R"(","pluginId":"p","command":"plugin.p.a","input":{},)" +
                R"("everyMinutes":2,"runOnStart":false,"missedRun":"skip","nextRun":)" +
                std::to_string(later->next_run) + R"(,"lastRun":null,"lastError":null})");
  // The jobs returned to the caller must equal what a later read finds, in the order in which they
  // were added.
  EXPECT_EQ(read_jobs(assets()), (std::vector<Job>{*later, *soon}));
}

TEST_F(JobsTest, AFileThatReadsBadlyIsNeverReplacedByOneJob) {
  // Whatever the reader refuses (here: two jobs, the second without its required keys) holds
  // the jobs of other plugins; neither a schedule nor a tick may write over it.
  const std::string content =
      R"({"jobs":[{"id":"j","pluginId":"q","command":"plugin.q.x","everyMinutes":1,)"
      R"("missedRun":"runOnce","nextRun":0},{"id":1}]})";
  write_file(file(), content);
  auto refused = schedule("p", "plugin.p.a", 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "jobs_unavailable");
  EXPECT_EQ(refused.error().message.rfind("无法写入任务：jobs.json：", 0), 0u) << refused.error();
  RecordingRunner runner;
  // The tick reports success even though it cannot read the file: it has nothing to run, and it
  // must not write an empty list back.
  ASSERT_TRUE(run_due_jobs(runner.runner(), root(), true));
  EXPECT_TRUE(runner.ran.empty());
  EXPECT_EQ(read_file(file()), content);
  // A missing file is no such case: it starts the list.
  fs::remove(file());
  EXPECT_TRUE(schedule("p", "plugin.p.a", 2));
  EXPECT_EQ(read_jobs(assets()).size(), 1u);
}

TEST_F(JobsTest, AnInputTooDeepForTheFileIsRefusedAndTheOthersStayReadable) {
  // Wraps the number 0 in the given count of arrays, so nested(2) is [[0]].
  auto nested = [](std::size_t levels) {
    nlohmann::json v = 0;
    for (std::size_t i = 0; i < levels; ++i) v = nlohmann::json::array({std::move(v)});
    return v;
  };
  // The file's reader takes 127 levels; an input lies three levels down in it.
  ASSERT_TRUE(schedule("q", "plugin.q.keep", 5, false, nested(124)));
  // 124 levels plus the three around the input make 127, the most the reader takes; 125 would make
  // 128. If such an input were written, the whole file would become unreadable, including the job
  // of plugin q.
  for (std::size_t levels : {125u, 126u, 15000u}) {
    SCOPED_TRACE(levels);
    auto refused = schedule("p", "plugin.p.deep", 5, false, nested(levels));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ApiError::make("invalid_argument", "任务输入嵌套过深：最多 124 层"));
  }
  auto kept = jobs_list_impl(assets(), std::nullopt);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].input, nested(124));
}

TEST_F(JobsTest, ReadingIsStrictAboutTheFile) {
  // Has the required keys only, plus an unknown one that must be ignored. It leaves out input,
  // runOnStart, lastRun and lastError, so those are shown to be optional.
  const std::string good =
      R"({"id":"j","pluginId":"p","command":"plugin.p.x","everyMinutes":1,"missedRun":"runOnce","nextRun":5,"extra":1})";
  // In order: a good job, no list, a missing missedRun, an unknown missedRun, a repeated key, and
  // a good job beside a bad one. The last row gives 0 and not 1, because one bad entry makes the
  // whole file count as unread.
  const struct {
    std::string content;
    std::size_t jobs;
  } cases[] = {
      {R"({"jobs":[)" + good + "]}", 1},
      {"{}", 0},
      {R"({"jobs":[{"id":"j","pluginId":"p","command":"c","everyMinutes":1,"nextRun":5}]})", 0},
      {R"({"jobs":[{"id":"j","pluginId":"p","command":"c","everyMinutes":1,"missedRun":"later","nextRun":5}]})",
       0},
      {R"({"jobs":[{"id":"j","id":"k","pluginId":"p","command":"c","everyMinutes":1,"missedRun":"skip","nextRun":5}]})",
       0},
      {R"({"jobs":[)" + good + R"(,{"id":1}]})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(file(), c.content);
    EXPECT_EQ(read_jobs(assets()).size(), c.jobs);
  }
  write_file(file(), R"({"jobs":[)" + good + "]}");
  const Job read = read_jobs(assets()).at(0);
  // A missing input is read as null, whereas scheduling without an input stores an empty object.
  EXPECT_TRUE(read.input.is_null());
  EXPECT_EQ(read.missed_run, MissedRun::RunOnce);
}

TEST_F(JobsTest, ListingFiltersAndOrdersByNextRun) {
  // Jobs a and c share the time 30, so the expected order also shows that equal times keep the
  // order of the file.
  auto a = job("a", 30), b = job("b", 10), c = job("c", 30), d = job("d", 20);
  d.plugin_id = "q";
  store({a, b, c, d});
  auto ids = [](const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (auto& j : jobs) out.push_back(j.id);
    return out;
  };
  EXPECT_EQ(ids(jobs_list_impl(assets(), std::nullopt)),
            (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_EQ(ids(jobs_list_impl(assets(), std::string("p"))),
            (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(jobs_list_impl(assets(), std::string("none")).empty());
}

TEST_F(JobsTest, CancellingNeedsTheOwningPluginAndRemovesOneJob) {
  store({job("a", 1), job("a", 2), job("b", 3)});
  const std::string before = read_file(file());
  EXPECT_EQ(jobs_cancel_impl(assets(), "q", "a").error(),
            ApiError::make("job_not_found", "任务不存在或不属于该插件：a"));
  // A cancel that finds no match must leave the file byte for byte as it was.
  EXPECT_EQ(read_file(file()), before);
  // Two jobs with one id (as an older program could write them): each cancel takes one.
  ASSERT_TRUE(jobs_cancel_impl(assets(), "p", "a"));
  auto left = jobs_list_impl(assets(), std::nullopt);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, "a");
  // The remaining twin is the one with time 2, so the cancel took the first match in the file, the
  // one with time 1.
  EXPECT_EQ(left[0].next_run, 2u);
  ASSERT_TRUE(jobs_cancel_impl(assets(), "p", "a"));
  EXPECT_EQ(jobs_list_impl(assets(), std::nullopt).size(), 1u);
}

TEST_F(JobsTest, ANewIdIsNoneThatTheFileHoldsAlready) {
  // Ids another process took this second with the counter values this one is about to take.
  const std::uint64_t now = now_seconds();
  const std::uint64_t next = JOB_COUNTER.load();
  std::vector<Job> taken;
  // An id is made of the second and the counter. Six seconds times three counter values give 18
  // taken ids; the spare seconds cover a clock that moves on before the schedule call. The new job
  // must then get past three taken counter values.
  for (std::uint64_t t = now; t <= now + 5; ++t) {
    for (std::uint64_t n = next; n < next + 3; ++n) {
      taken.push_back(job("job-" + std::to_string(t) + "-" + std::to_string(n), kMax));
    }
  }
  store(taken);
  auto scheduled = schedule("p", "plugin.p.sync", 5);
  ASSERT_TRUE(scheduled) << scheduled.error().message;
  EXPECT_EQ(scheduled->id.rfind("job-", 0), 0u);
  std::set<std::string> ids;
  // insert reports false for an id already in the set, so each repeated id fails here by name.
  for (const auto& j : read_jobs(assets())) EXPECT_TRUE(ids.insert(j.id).second) << j.id;
  EXPECT_EQ(ids.size(), taken.size() + 1);
  // Cancelling the new job leaves every other one.
  ASSERT_TRUE(jobs_cancel_impl(assets(), "p", scheduled->id));
  EXPECT_EQ(read_jobs(assets()).size(), taken.size());
}

TEST_F(JobsTest, ATickWritesBackIntoTheOneJobItRan) {
  // Two jobs with one id: only the first is due.
  store({job("twin", 0), job("twin", kMax)});
  RecordingRunner runner;
  ASSERT_TRUE(run_due_jobs(runner.runner(), root(), false));
  EXPECT_EQ(runner.ran, (std::vector<std::string>{"twin"}));
  auto jobs = read_jobs(assets());
  ASSERT_EQ(jobs.size(), 2u);
  // Matching by id alone would also touch the second twin, whose time and empty last_run must stay
  // as stored.
  EXPECT_TRUE(jobs[0].last_run.has_value());
  EXPECT_GT(jobs[0].next_run, 0u);
  EXPECT_LT(jobs[0].next_run, kMax);
  EXPECT_EQ(jobs[1].next_run, kMax);
  EXPECT_FALSE(jobs[1].last_run.has_value());
}

// Two windows of one ledger are two processes scheduling into one "jobs.json": every job that was
// answered as scheduled is in the file afterwards.
TEST_F(JobsTest, TwoProcessesSchedulingKeepEveryJob) {
  constexpr int kRounds = 60;
  // The child starts with a copy of JOB_COUNTER, so both processes would build the same ids within
  // one second. Keeping all 120 jobs takes both a check of new ids against the file and a read and
  // write that the other process cannot interleave.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failed = 0;
    for (int n = 0; n < kRounds; ++n) {
      if (!schedule("other", "plugin.other.sync", 5)) ++failed;
    }
    ::_exit(failed == 0 ? 0 : 1);
  }
  for (int n = 0; n < kRounds; ++n) ASSERT_TRUE(schedule("p", "plugin.p.sync", 5));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(jobs_list_impl(assets(), std::string("p")).size(), std::size_t{kRounds});
  EXPECT_EQ(jobs_list_impl(assets(), std::string("other")).size(), std::size_t{kRounds});

  // Cancelling an unknown job leaves a ledger that is not there as it was.
  const fs::path gone = dir / "gone";
  // Even the lookup for a cancel must not create the folder of a ledger that does not exist.
  auto missing = jobs_cancel_impl(*state::ledger_assets(gone.string()), "p", "job-1-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "job_not_found");
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(JobsTest, TickRunsDueJobsByTheFirstTickRules) {
  // The jobs differ in one respect each: whether they ran before, their missed_run, their due time
  // and their interval. One job is not due at all, which must hold on both kinds of tick.
  const std::uint64_t now = now_seconds();
  const std::uint64_t later = now + 3600;
  auto on_start = job("on-start-never-ran", 0);
  on_start.run_on_start = true;
  auto skip_ran = job("skip-ran-before", 0);
  skip_ran.run_on_start = true;
  skip_ran.last_run = 7;
  skip_ran.last_error = "old";
  auto run_once = job("run-once", now - 100000);
  run_once.missed_run = MissedRun::RunOnce;
  auto skip = job("skip", 0);
  auto not_due = job("not-due", later);
  auto every_tick = job("every-0", now, 0);
  // kMax / 30 minutes times 60 is about twice kMax in seconds, which would wrap around to a time
  // in the past. The expected next_run of kMax shows that the sum stops at the maximum instead.
  auto forever = job("overflow", 0, kMax / 30);
  forever.missed_run = MissedRun::RunOnce;

  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first tick" : "ordinary tick");
    // Stored anew in each round, since the tick before has moved the due times.
    store({on_start, skip_ran, run_once, skip, not_due, every_tick, forever});
    RecordingRunner runner;
    const std::uint64_t tick_start = now_seconds();
    ASSERT_TRUE(run_due_jobs(runner.runner(), root(), first));
    const std::uint64_t tick_end = now_seconds();
    auto got = stored();

    // On the first tick a due job runs if it is set to RunOnce, or if it has run_on_start and
    // never ran. The job "skip-ran-before" has a last_run, so its run_on_start no longer counts.
    // On an ordinary tick every due job runs, in the order of the file.
    const std::vector<std::string> expected_runs =
        first ? std::vector<std::string>{"on-start-never-ran", "run-once", "overflow"}
              : std::vector<std::string>{"on-start-never-ran",
                                         "skip-ran-before",
                                         "run-once",
                                         "skip",
                                         "every-0",
                                         "overflow"};
    EXPECT_EQ(runner.ran, expected_runs);
    for (const auto& id : {"on-start-never-ran", "skip-ran-before", "run-once", "skip"}) {
      SCOPED_TRACE(id);
      // Rescheduled from the tick's time, once, however long ago the job fell due.
      EXPECT_GE(got[id].next_run, tick_start + 300);
      EXPECT_LE(got[id].next_run, tick_end + 300);
    }
    // Both jobs carry the same last_run: the tick takes the time once and uses it for all of them,
    // however long each takes.
    EXPECT_EQ(got["run-once"].last_run, got["on-start-never-ran"].last_run);
    EXPECT_EQ(got["not-due"], not_due);
    EXPECT_EQ(got["overflow"].next_run, kMax);
    if (first) {
      // A job passed over on the first tick gets a new due time but keeps its last_run and
      // last_error, since nothing ran.
      EXPECT_EQ(got["skip-ran-before"].last_run, std::optional<std::uint64_t>(7));
      EXPECT_EQ(got["skip-ran-before"].last_error, std::optional<std::string>("old"));
      EXPECT_EQ(got["skip"].last_run, std::nullopt);
      EXPECT_EQ(got["every-0"].last_run, std::nullopt);
    } else {
      EXPECT_EQ(got["skip-ran-before"].last_error, std::nullopt);
      EXPECT_GE(*got["every-0"].last_run, tick_start);
      // With an interval of 0 the next run equals the last one, so the job is due again at the
      // next tick.
      EXPECT_EQ(got["every-0"].next_run, got["every-0"].last_run);
    }
  }
}

TEST_F(JobsTest, TickRecordsEachOutcomeAndRefusesForeignCommands) {
  auto ok = job("ok", 0), failed = job("failed", 0), silent = job("silent", 0),
       unreachable = job("unreachable", 0), foreign = job("foreign", 0);
  // schedule would refuse this command, so the job is saved directly; the tick has to check the
  // owner again before it runs anything from the file.
  foreign.command = "plugin.other.steal";
  ok.last_error = "before";
  store({ok, failed, silent, unreachable, foreign});
  RecordingRunner runner;
  runner.answer = [](const Job& j) -> Result<CommandResponse, ApiError> {
    if (j.id == "failed") {
      return CommandResponse::failure(
          ledger_commands::error::CommandError::make("plugin_error", "插件异常：boom"));
    }
    // A response that is not ok but carries no error still has to leave a message, which is the
    // general one expected below.
    if (j.id == "silent") {
      CommandResponse r;
      r.ok = false;
      return r;
    }
    if (j.id == "unreachable") {
      return ledger_core::make_unexpected(ApiError::host_unavailable("宿主不可用：x"));
    }
    return CommandResponse::success(nullptr);
  };
  ASSERT_TRUE(run_due_jobs(runner.runner(), root(), false));
  EXPECT_EQ(runner.ran, (std::vector<std::string>{"ok", "failed", "silent", "unreachable"}));
  auto got = stored();
  EXPECT_EQ(got["ok"].last_error, std::nullopt);
  EXPECT_EQ(got["failed"].last_error, std::optional<std::string>("插件异常：boom"));
  EXPECT_EQ(got["silent"].last_error, std::optional<std::string>("任务执行失败"));
  EXPECT_EQ(got["unreachable"].last_error, std::optional<std::string>("宿主不可用：x"));
  EXPECT_EQ(got["foreign"].last_error, std::optional<std::string>("任务只能调度该插件自己的命令"));
  // The refused job never ran and so gets no last_run, but it is rescheduled like the others and
  // does not come due again at once.
  EXPECT_EQ(got["foreign"].last_run, std::nullopt);
  EXPECT_GT(got["foreign"].next_run, 0u);
}

TEST_F(JobsTest, TickWritesIntoTheFileAsItFindsItAtTheEnd) {
  store({job("runs", 0), job("cancelled-meanwhile", 0)});
  RecordingRunner runner;
  std::string scheduled;
  runner.answer = [&](const Job& j) -> Result<CommandResponse, ApiError> {
    // The job's own command changes the schedule while the tick runs.
    if (j.id == "runs") {
      // Writes to the same file from inside the running tick. If the tick saved the list it read
      // at its start, this new job would be lost and the cancelled one would come back.
      scheduled = schedule("p", "plugin.p.new", 5)->id;
      EXPECT_TRUE(jobs_cancel_impl(assets(), "p", "cancelled-meanwhile"));
    }
    return CommandResponse::success(nullptr);
  };
  ASSERT_TRUE(run_due_jobs(runner.runner(), root(), false));
  auto got = stored();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.count(scheduled));
  EXPECT_TRUE(got["runs"].last_run.has_value());

  // Nothing due: nothing written. An unreadable file is left alone.
  const std::string before = read_file(file());
  // Both remaining jobs are now five minutes ahead, so this tick finds nothing due.
  ASSERT_TRUE(run_due_jobs(runner.runner(), root(), false));
  EXPECT_EQ(read_file(file()), before);
  write_file(file(), "{broken");
  ASSERT_TRUE(run_due_jobs(runner.runner(), root(), true));
  EXPECT_EQ(read_file(file()), "{broken");
  EXPECT_EQ(run_due_jobs(runner.runner(), "", true).error().code, "ledger_unavailable");
}

TEST(Ticker, FirstTickComesBackWhenTheRootChanges) {
  TempDir a, b;
  commands::AppState state;
  std::vector<std::pair<std::string, bool>> ticks;
  // Every tick of a ledger whose jobs are all "skip" and due shows its kind by running or not.
  for (const TempDir* d : {&a, &b}) {
    Job j;
    j.id = d->path().string();
    j.plugin_id = "p";
    j.command = "plugin.p.x";
    // An interval of 0 keeps the job due at each tick, so only the skip on a first tick can stop
    // it from running.
    j.every_minutes = 0;
    ASSERT_TRUE(save_jobs(*state::ledger_assets(d->path().string()), JobsFile{{j}}));
  }
  std::vector<std::string> ran;
  Ticker ticker(state, [&](std::string_view root, const Job&) {
    ran.emplace_back(root);
    return Result<CommandResponse, ApiError>(CommandResponse::success(nullptr));
  });
  ticker.tick();  // no root: nothing
  jobs_watch(state, a.path().string());
  ticker.tick();  // first for A: skipped
  ticker.tick();  // ordinary: runs
  jobs_watch(state, b.path().string());
  ticker.tick();  // first for B
  jobs_watch(state, a.path().string());
  ticker.tick();  // first for A again
  ticker.tick();  // runs
  // Five ticks have a root, and only two run the job: those that follow another tick of A. B has
  // just its first tick, and going back to A counts as a first tick again.
  EXPECT_EQ(ran, (std::vector<std::string>{a.path().string(), a.path().string()}));
}

TEST(Ticker, WhatATickThrowsIsLoggedOncePerKindAndTheTicksGoOn) {
  TempDir dir;
  commands::AppState state;
  Job j;
  j.id = "j";
  j.plugin_id = "p";
  j.command = "plugin.p.x";
  j.every_minutes = 0;  // due at every tick
  // RunOnce lets the job run on the first tick too, so each of the six ticks reaches the runner.
  j.missed_run = MissedRun::RunOnce;
  ASSERT_TRUE(save_jobs(*state::ledger_assets(dir.path().string()), JobsFile{{j}}));
  int calls = 0;
  Ticker ticker(state, [&](std::string_view, const Job&) -> Result<CommandResponse, ApiError> {
    // The kind is the type of what is thrown, not its text: the second runtime_error adds no line,
    // the logic_error does. The two integers are no std::exception and share one line as an
    // unknown error.
    switch (++calls) {
      case 1: throw std::runtime_error("first failure");
      case 2: throw std::runtime_error("second failure of the same kind");
      case 3: throw std::logic_error("another kind");
      case 4: throw 7;
      case 5: throw 8;
      default: return CommandResponse::success(nullptr);
    }
  });
  jobs_watch(state, dir.path().string());
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 6; ++i) EXPECT_NO_THROW(ticker.tick());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(log, "定时作业失败：first failure\n定时作业失败：another kind\n定时作业失败：未知错误\n");
}

}  // namespace
}  // namespace corvane_app_lib::jobs
