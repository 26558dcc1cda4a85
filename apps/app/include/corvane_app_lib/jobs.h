#pragma once

// Plugin commands run again and again at a fixed interval: jobs kept per ledger in
// ".ledger/jobs.json", run by the thread "ledger-jobs" every 10 seconds for the scheduler root.

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_app_lib/api_error.h"
#include "corvane_app_lib/commands.h"
#include "ledger_commands/response.h"
#include "ledger_core/assets/ledger_assets.h"
#include "ledger_core/json/record.h"
#include "ledger_core/result.h"

namespace corvane_app_lib::jobs {

using commands::ApiError;
using commands::AppState;
using ledger_core::Result;
using ledger_core::assets::LedgerAssets;

inline constexpr std::uint64_t kMaxEveryMinutes = 525600;
inline constexpr std::size_t kMaxCommandBytes = 256;

// What the first tick for a ledger does with a job that is due: reschedule it only, or
// reschedule it and run it once.
enum class MissedRun { Skip, RunOnce };

struct Job {
  std::string id;
  std::string plugin_id;
  std::string command;
  nlohmann::json input;
  std::uint64_t every_minutes = 0;
  bool run_on_start = false;
  MissedRun missed_run = MissedRun::Skip;
  std::uint64_t next_run = 0;
  std::optional<std::uint64_t> last_run;
  std::optional<std::string> last_error;

  bool operator==(const Job&) const = default;
};

struct JobsFile {
  std::vector<Job> jobs;
};

// The process-wide counter of scheduled jobs; each job takes the value before the increment, and
// values that would give an id already in "jobs.json" are passed over.
extern std::atomic<std::uint64_t> JOB_COUNTER;

// Whole Unix seconds, 0 before 1970.
std::uint64_t now_seconds();
// now + every_minutes × 60, saturating at the largest unsigned 64-bit value.
std::uint64_t next_run_after(std::uint64_t now, std::uint64_t every_minutes);
// Nothing, or ("invalid_command", "任务只能调度该插件自己的命令") unless `command` begins with
// "plugin.{plugin_id}." and is at most kMaxCommandBytes long.
Result<void, ApiError> check_command(std::string_view plugin_id, std::string_view command);

// The jobs of "jobs.json"; a missing, unreadable or invalid file reads as none.
std::vector<Job> read_jobs(const LedgerAssets& assets);
// ("jobs_unavailable", "无法写入任务：{}") when the file cannot be written.
Result<void, ApiError> save_jobs(const LedgerAssets& assets, const JobsFile& file);

// Checks the plugin id, the command, the interval and the input's nesting ("invalid_argument"
// for an input deeper than "jobs.json" can hold), then appends the job under an id that no job
// of the file holds, chosen under the file's lock that other processes take too. A "jobs.json" that
// exists but cannot be read is left as it is: ("jobs_unavailable", "无法写入任务：{}").
Result<Job, ApiError> jobs_schedule_impl(const LedgerAssets& assets, std::string_view plugin_id,
                                         std::string_view command,
                                         const std::optional<nlohmann::json>& input,
                                         std::uint64_t every_minutes, bool run_on_start,
                                         MissedRun missed_run);
// The jobs, those of one plugin when given, by next run time (file order among equals).
std::vector<Job> jobs_list_impl(const LedgerAssets& assets,
                                const std::optional<std::string>& plugin_id);
// Removes the first job with this id and plugin id (ids are unique, but a file written before
// they were may hold one twice); ("job_not_found", ...) when there is none.
Result<void, ApiError> jobs_cancel_impl(const LedgerAssets& assets, std::string_view plugin_id,
                                        std::string_view job_id);
// Makes `root`, unchanged, the scheduler root.
void jobs_watch(AppState& state, std::string_view root);

// Sends a job's command to the host of a ledger root: the host's response, or the ApiError of
// reaching the host.
using JobRunner = std::function<Result<ledger_commands::bus::CommandResponse, ApiError>(
    std::string_view root, const Job& job)>;

// The runner over real hosts. A job of the ledger whose host is attached runs on its request
// connection under the attached-host lock; a job of any other ledger runs over a connection of its
// own (the ledger's host is adopted, or started and left to stop when idle), so a tick never
// replaces or redirects the host that the user's commands use.
JobRunner host_runner(AppState& state);

// One tick for one ledger: runs the due jobs (at a first tick for the ledger, missed jobs follow
// "missedRun" and "runOnStart") and writes the results into "jobs.json" as it finds it then.
Result<void, ApiError> run_due_jobs(const JobRunner& runner, std::string_view root,
                                    bool first_tick);

// The state of the scheduler thread between ticks: the root of its previous tick.
class Ticker {
 public:
  Ticker(AppState& state, JobRunner runner) : state_(state), runner_(std::move(runner)) {}
  // Takes the scheduler root; without one, forgets the remembered root and does nothing. Never
  // throws: what a tick throws is logged on standard error, the first time for each kind (type).
  void tick();

 private:
  AppState& state_;
  JobRunner runner_;
  std::optional<std::string> remembered_;
};

// Starts the thread "ledger-jobs" once per process (later calls do nothing); it ticks every 10
// seconds, the first tick 10 seconds after the start, for the life of the process. `state` must
// live as long as the process.
void start_scheduler(AppState& state);

}  // namespace corvane_app_lib::jobs

template <>
struct ledger_core::json::Enum<corvane_app_lib::jobs::MissedRun> {
  static constexpr std::string_view name = "MissedRun";
  static constexpr std::array<std::string_view, 2> names{"skip", "runOnce"};
};

template <>
struct ledger_core::json::Record<corvane_app_lib::jobs::Job> {
  using T = corvane_app_lib::jobs::Job;
  static constexpr std::string_view name = "Job";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("pluginId", &T::plugin_id),
      field("command", &T::command),
      field("input", &T::input).defaulted(),
      field("everyMinutes", &T::every_minutes),
      field("runOnStart", &T::run_on_start).defaulted(),
      field("missedRun", &T::missed_run),
      field("nextRun", &T::next_run),
      field("lastRun", &T::last_run),
      field("lastError", &T::last_error),
  };
};

template <>
struct ledger_core::json::Record<corvane_app_lib::jobs::JobsFile> {
  using T = corvane_app_lib::jobs::JobsFile;
  static constexpr std::string_view name = "JobsFile";
  static constexpr auto fields = std::tuple{field("jobs", &T::jobs).defaulted()};
};
