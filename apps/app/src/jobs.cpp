#include "corvane_app_lib/jobs.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "corvane_app_lib/plugins/plugin_files.h"
#include "corvane_app_lib/process.h"
#include "corvane_app_lib/state.h"
#include "ledger_core/json/reader.h"
#include "ledger_core/unicode.h"

namespace corvane_app_lib::jobs {

namespace fs = std::filesystem;
using ledger_commands::bus::CommandResponse;
using ledger_core::make_unexpected;

std::atomic<std::uint64_t> JOB_COUNTER{0};

namespace {

constexpr const char* kJobsFile = "jobs.json";
constexpr auto kTickPeriod = std::chrono::seconds(10);
constexpr auto kHostStartDeadline = std::chrono::seconds(5);
constexpr auto kHostStartPoll = std::chrono::milliseconds(100);

// Serialises every read-modify-write of "jobs.json" in this process; the host never touches it.
std::mutex& jobs_lock() {
  static std::mutex m;
  return m;
}

// The turn of one read-modify-write of "jobs.json": the process's lock, then the file's own lock
// in the ledger, which a second window of the same ledger (another process) takes as well, so
// neither replaces the file with a list that misses the other's change.
class JobsTurn {
 public:
  explicit JobsTurn(const LedgerAssets& assets)
      : hold_(jobs_lock()), file_(assets.lock(kJobsFile)) {}
  // ("jobs_unavailable", "无法写入任务：{}") when the file's lock cannot be taken.
  Result<void, ApiError> taken() const {
    if (file_) return {};
    return make_unexpected(ApiError::make(
        "jobs_unavailable",
        "无法写入任务：" +
            ledger_core::assets::AssetError::io_error(kJobsFile, file_.error()).to_string()));
  }

 private:
  std::lock_guard<std::mutex> hold_;
  Result<ledger_core::store::StoreLock, ledger_core::IoError> file_;
};

// A job as a tick changed it: its next run always, its outcome when it ran or was refused.
struct Changed {
  Job job;
  bool ran = false;
  bool refused = false;
  // How many jobs of the same id and plugin came before it in the file.
  std::size_t rank = 0;
};

// The ledger's host over a connection of our own: a running host is adopted, else one is started
// and left to stop by itself once idle; its process is reaped by a thread of its own.
Result<commands::HostClient, ApiError> own_connection(const fs::path& root) {
  if (auto adopted = commands::connect_ui(root)) return std::move(*adopted);
  auto program = commands::find_host_binary();
  if (!program) return make_unexpected(std::move(program.error()));
  auto child = process::Child::spawn(*program, {"--root", root.string()});
  if (!child) {
    return make_unexpected(ApiError::host_unavailable("无法启动宿主进程：" + child.error().text));
  }
  const auto deadline = std::chrono::steady_clock::now() + kHostStartDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto client = commands::connect_ui(root)) {
      std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
      return std::move(*client);
    }
    std::this_thread::sleep_for(kHostStartPoll);
  }
  (void)child->kill();
  (void)child->wait();
  return make_unexpected(ApiError::host_unavailable(
      "无法启动账本宿主：" + ledger_core::unicode::to_utf8_lossy(root.native())));
}

// "job-{now}-{n}" with the next counter value that no job of the file holds: a second window of
// the ledger (another process, with a counter of its own) may have scheduled in the same second.
// Chosen under the file's lock, so no other process can take the same id before the save.
std::string unused_id(const JobsFile& file, std::uint64_t now) {
  const std::string prefix = "job-" + std::to_string(now) + "-";
  auto taken = [&](const std::string& id) {
    return std::any_of(file.jobs.begin(), file.jobs.end(),
                       [&](const Job& j) { return j.id == id; });
  };
  for (;;) {
    std::string id = prefix + std::to_string(JOB_COUNTER.fetch_add(1));
    if (!taken(id)) return id;
  }
}

Result<CommandResponse, ApiError> execute_on(commands::HostClient& client, const Job& job) {
  auto response = client.execute(job.command, job.input);
  if (!response) return make_unexpected(ApiError::from_host(response.error()));
  return std::move(response->response);
}

}  // namespace

std::uint64_t now_seconds() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t next_run_after(std::uint64_t now, std::uint64_t every_minutes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (every_minutes > kMax / 60) return kMax;
  const std::uint64_t step = every_minutes * 60;
  return step > kMax - now ? kMax : now + step;
}

Result<void, ApiError> check_command(std::string_view plugin_id, std::string_view command) {
  const std::string prefix = "plugin." + std::string(plugin_id) + ".";
  if (command.size() < prefix.size() || command.size() > kMaxCommandBytes ||
      command.substr(0, prefix.size()) != prefix) {
    return make_unexpected(ApiError::make("invalid_command", "任务只能调度该插件自己的命令"));
  }
  return {};
}

std::vector<Job> read_jobs(const LedgerAssets& assets) {
  auto file = assets.read_json<JobsFile>(kJobsFile);
  if (!file || !*file) return {};
  return std::move((*file)->jobs);
}

Result<void, ApiError> save_jobs(const LedgerAssets& assets, const JobsFile& file) {
  if (auto written = assets.write_json(kJobsFile, file); !written) {
    return make_unexpected(
        ApiError::make("jobs_unavailable", "无法写入任务：" + written.error().to_string()));
  }
  return {};
}

Result<Job, ApiError> jobs_schedule_impl(const LedgerAssets& assets, std::string_view plugin_id,
                                         std::string_view command,
                                         const std::optional<nlohmann::json>& input,
                                         std::uint64_t every_minutes, bool run_on_start,
                                         MissedRun missed_run) {
  if (auto ok = plugins::validate_plugin_id(plugin_id); !ok) return make_unexpected(ok.error());
  if (auto ok = check_command(plugin_id, command); !ok) return make_unexpected(ok.error());
  if (every_minutes < 1 || every_minutes > kMaxEveryMinutes) {
    return make_unexpected(ApiError::make("invalid_interval", "调度间隔必须在 1 分钟到 1 年之间"));
  }
  // The input is stored three levels down ({"jobs": [{"input": …}]}); deeper than the reader
  // takes, it would make the whole file unreadable.
  constexpr std::size_t kInputLevels = ledger_core::json::max_nesting(3);
  if (input && ledger_core::json::nesting_depth(*input) > kInputLevels) {
    return make_unexpected(ApiError::too_deep("任务输入", kInputLevels));
  }
  JobsTurn turn(assets);
  if (auto taken = turn.taken(); !taken) return make_unexpected(taken.error());
  // A file that is there but cannot be read holds jobs of other plugins too: it is left as it is
  // rather than replaced by a list of one.
  auto stored = assets.read_json<JobsFile>(kJobsFile);
  if (!stored) {
    return make_unexpected(
        ApiError::make("jobs_unavailable", "无法写入任务：" + stored.error().to_string()));
  }
  JobsFile file = *stored ? std::move(**stored) : JobsFile{};
  const std::uint64_t now = now_seconds();
  Job job;
  job.id = unused_id(file, now);
  job.plugin_id = std::string(plugin_id);
  job.command = std::string(command);
  job.input = input && !input->is_null() ? *input : nlohmann::json::object();
  job.every_minutes = every_minutes;
  job.run_on_start = run_on_start;
  job.missed_run = missed_run;
  job.next_run = run_on_start ? now : next_run_after(now, every_minutes);
  file.jobs.push_back(job);
  if (auto saved = save_jobs(assets, file); !saved) return make_unexpected(saved.error());
  return job;
}

std::vector<Job> jobs_list_impl(const LedgerAssets& assets,
                                const std::optional<std::string>& plugin_id) {
  std::vector<Job> jobs = read_jobs(assets);
  if (plugin_id) std::erase_if(jobs, [&](const Job& j) { return j.plugin_id != *plugin_id; });
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Job& a, const Job& b) { return a.next_run < b.next_run; });
  return jobs;
}

Result<void, ApiError> jobs_cancel_impl(const LedgerAssets& assets, std::string_view plugin_id,
                                        std::string_view job_id) {
  auto owned = [&](const Job& j) { return j.id == job_id && j.plugin_id == plugin_id; };
  auto not_found = [&] {
    return make_unexpected(
        ApiError::make("job_not_found", "任务不存在或不属于该插件：" + std::string(job_id)));
  };
  {
    // An unknown job is answered without touching the ledger, not even for the file's lock.
    std::lock_guard<std::mutex> hold(jobs_lock());
    const auto jobs = read_jobs(assets);
    if (std::none_of(jobs.begin(), jobs.end(), owned)) return not_found();
  }
  JobsTurn turn(assets);
  if (auto taken = turn.taken(); !taken) return make_unexpected(taken.error());
  JobsFile file{read_jobs(assets)};
  // One job only: a file written before ids were unique may hold the id twice.
  auto it = std::find_if(file.jobs.begin(), file.jobs.end(), owned);
  if (it == file.jobs.end()) return not_found();
  file.jobs.erase(it);
  return save_jobs(assets, file);
}

void jobs_watch(AppState& state, std::string_view root) {
  state.set_scheduler_root(std::string(root));
}

JobRunner host_runner(AppState& state) {
  return [&state](std::string_view root, const Job& job) -> Result<CommandResponse, ApiError> {
    const fs::path normalized = commands::normalize_root(fs::path(std::string(root)));
    {
      // The user's host serves this ledger: the job takes its turn on the user's connection.
      auto guard = commands::lock_state(state);
      if (!guard) return make_unexpected(std::move(guard.error()));
      auto& slot = guard->slot();
      if (slot && slot->client && commands::same_root(slot->root, normalized)) {
        auto result = execute_on(*slot->client, job);
        slot->renew_closed_client();
        return result;
      }
    }
    auto client = own_connection(normalized);
    if (!client) return make_unexpected(std::move(client.error()));
    return execute_on(*client, job);
  };
}

Result<void, ApiError> run_due_jobs(const JobRunner& runner, std::string_view root,
                                    bool first_tick) {
  auto assets = state::ledger_assets(root);
  if (!assets) return make_unexpected(std::move(assets.error()));
  std::vector<Job> jobs;
  {
    std::lock_guard<std::mutex> hold(jobs_lock());
    jobs = read_jobs(*assets);
  }
  const std::uint64_t now = now_seconds();

  // The jobs run one after the other without the "jobs.json" lock, so a job's own command may
  // schedule or cancel jobs meanwhile.
  std::vector<Changed> changes;
  std::map<std::pair<std::string, std::string>, std::size_t> read_ranks;
  for (Job& job : jobs) {
    const std::size_t rank = read_ranks[{job.id, job.plugin_id}]++;
    if (job.next_run > now) continue;
    const bool run =
        !first_tick || (job.run_on_start && !job.last_run) || job.missed_run == MissedRun::RunOnce;
    job.next_run = next_run_after(now, job.every_minutes);
    Changed change{job, false, false, rank};
    if (run) {
      // The file may have been edited since the job was scheduled: a job may only ever run a
      // command of its own plugin.
      auto allowed = plugins::validate_plugin_id(job.plugin_id);
      if (allowed) allowed = check_command(job.plugin_id, job.command);
      if (!allowed) {
        change.refused = true;
        change.job.last_error = allowed.error().message;
      } else {
        auto response = runner(root, job);
        change.ran = true;
        change.job.last_run = now;
        if (!response) {
          change.job.last_error = response.error().message;
        } else if (response->ok) {
          change.job.last_error.reset();
        } else {
          change.job.last_error =
              response->error ? response->error->message : std::string("任务执行失败");
        }
      }
    }
    changes.push_back(std::move(change));
  }
  if (changes.empty()) return {};

  JobsTurn turn(*assets);
  if (auto taken = turn.taken(); !taken) return make_unexpected(taken.error());
  auto current = assets->read_json<JobsFile>(kJobsFile);
  if (!current || !*current) return {};
  JobsFile file = std::move(**current);
  bool updated = false;
  // Each change goes to one job of the file: the k-th job of an id and plugin read at the start
  // is the k-th of them now (a file written before ids were unique may hold an id twice).
  std::map<std::pair<std::string, std::string>, std::size_t> file_ranks;
  for (Job& job : file.jobs) {
    const std::size_t rank = file_ranks[{job.id, job.plugin_id}]++;
    auto it = std::find_if(changes.begin(), changes.end(), [&](const Changed& c) {
      return c.job.id == job.id && c.job.plugin_id == job.plugin_id && c.rank == rank;
    });
    if (it == changes.end()) continue;
    updated = true;
    job.next_run = it->job.next_run;
    if (it->ran) job.last_run = it->job.last_run;
    if (it->ran || it->refused) job.last_error = it->job.last_error;
  }
  if (!updated) return {};
  return save_jobs(*assets, file);
}

namespace {

// Logs the first failure of each kind (the type of what was thrown): a tick that fails alike every
// 10 seconds must not fill the log.
void log_tick_failure(const std::type_info& kind, const char* what) noexcept {
  static std::mutex mu;
  static std::array<const std::type_info*, 16> seen{};
  static std::size_t kinds = 0;
  {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < kinds; ++i)
      if (*seen[i] == kind) return;
    // Past the bound every new kind is logged each time: too many kinds to remember is news.
    if (kinds < seen.size()) seen[kinds++] = &kind;
  }
  std::fprintf(stderr, "定时作业失败：%s\n", what);
  std::fflush(stderr);
}

}  // namespace

void Ticker::tick() {
  // Nothing thrown may end the scheduler; a failed tick is tried again at the next one.
  try {
    std::optional<std::string> root = state_.scheduler_root();
    if (!root) {
      remembered_.reset();
      return;
    }
    const bool first_tick = !remembered_ || *remembered_ != *root;
    remembered_ = *root;
    (void)run_due_jobs(runner_, *root, first_tick);
  } catch (const std::exception& e) {
    log_tick_failure(typeid(e), e.what());
  } catch (...) {
    log_tick_failure(typeid(void), "未知错误");
  }
}

void start_scheduler(AppState& state) {
  static std::atomic<bool> STARTED{false};
  if (STARTED.exchange(true)) return;
  try {
    std::thread([&state] {
      pthread_setname_np(pthread_self(), "ledger-jobs");
      Ticker ticker(state, host_runner(state));
      for (;;) {
        std::this_thread::sleep_for(kTickPeriod);
        ticker.tick();
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread could be made; the scheduler stays off for this run, as there is no retry.
  }
}

}  // namespace corvane_app_lib::jobs
