// Jobs: long-running commands run on a pool of job threads, announced with broadcast events, looked
// up and cancelled by any client. Records live in memory only; at most 128 are kept, finished
// ones going first, lowest id first.

#include <algorithm>
#include <cmath>

#include "ledger_core/json/record.h"
#include "ostrel/server/state.h"

namespace ostrel::server {

using ledger_core::make_unexpected;
using ledger_core::Result;

namespace {

CommandError job_not_found(std::uint64_t job_id) {
  return CommandError::make("job_not_found", "未知 job：" + std::to_string(job_id));
}

// Finished records, lowest id first, until the map is back at the limit.
void prune_jobs(std::map<std::uint64_t, JobRecord>& jobs) {
  if (jobs.size() <= kJobRecordLimit) return;
  std::size_t excess = jobs.size() - kJobRecordLimit;
  for (auto it = jobs.begin(); it != jobs.end() && excess > 0;) {
    if (it->second.status == JobStatus::Running) {
      ++it;
      continue;
    }
    it = jobs.erase(it);
    --excess;
  }
}

}  // namespace

nlohmann::json HostState::start_job(std::string command, nlohmann::json input, std::string client,
                                    std::vector<Scope> hello_scopes, bool confirmed) {
  const std::uint64_t id = next_job_id.fetch_add(1);
  {
    std::lock_guard lock(jobs_mu);
    jobs[id] = JobRecord{command, JobStatus::Running, std::nullopt};
  }
  broadcast("job.started", {{"command", command}, {"jobId", id}});

  auto self = shared_from_this();
  auto call = std::make_shared<CommandCall>(CommandCall{
      std::move(client), command, std::move(input), confirmed, std::move(hello_scopes), id});
  // Confirmation, dispatch and the audit line all belong to the job's own run, so a cancel never
  // hides a write that ran or the line that records it. A run that waits (for the user, the
  // interface or the bus) holds no thread meanwhile.
  Reply finished(
      [self, id](CommandResponse response) { self->finish_job(id, std::move(response)); });
  auto run = [self, id, call, finished] {
    // A job cancelled while it waited for a thread never runs.
    if (self->job_cancelled(id)) return;
    try {
      self->execute(std::move(*call), finished);
    } catch (...) {
      finished.thrown("job 执行失败");
    }
  };
  if (!job_workers.submit(std::move(run))) {
    finish_job(id, CommandResponse::failure(CommandError::internal("无法启动 job 线程")));
  }
  {
    std::lock_guard lock(jobs_mu);
    prune_jobs(jobs);
  }
  return {{"jobId", id}, {"status", "running"}};
}

bool HostState::job_cancelled(std::uint64_t job_id) {
  std::lock_guard lock(jobs_mu);
  auto it = jobs.find(job_id);
  return it != jobs.end() && it->second.status == JobStatus::Cancelled;
}

void HostState::finish_job(std::uint64_t job_id, CommandResponse response) {
  const bool ok = response.ok;
  nlohmann::json error;
  if (response.error) error = response.error->code;
  JobStatus status = JobStatus::Completed;
  {
    std::lock_guard lock(jobs_mu);
    auto it = jobs.find(job_id);
    // A pruned or cancelled job keeps what it has; the response is dropped without an event.
    if (it == jobs.end() || it->second.status == JobStatus::Cancelled) return;
    status = ok ? JobStatus::Completed : JobStatus::Failed;
    it->second.status = status;
    it->second.result = std::move(response);
  }
  broadcast("job.completed",
            {{"error", error}, {"jobId", job_id}, {"ok", ok}, {"status", to_string(status)}});
}

Result<nlohmann::json, CommandError> HostState::cancel_job(std::uint64_t job_id) {
  bool cancelled_now = false;
  JobStatus status = JobStatus::Cancelled;
  {
    std::lock_guard lock(jobs_mu);
    auto it = jobs.find(job_id);
    if (it == jobs.end()) return make_unexpected(job_not_found(job_id));
    if (it->second.status == JobStatus::Running) {
      // The command already under way runs to its end; its outcome is then discarded.
      it->second.status = JobStatus::Cancelled;
      it->second.result.reset();
      cancelled_now = true;
    }
    status = it->second.status;
  }
  if (cancelled_now) {
    broadcast("job.completed",
              {{"cancelled", true}, {"jobId", job_id}, {"ok", false}, {"status", "cancelled"}});
  }
  return nlohmann::json{
      {"cancelled", cancelled_now}, {"jobId", job_id}, {"status", to_string(status)}};
}

Result<nlohmann::json, CommandError> HostState::job_status(std::uint64_t job_id) {
  std::lock_guard lock(jobs_mu);
  auto it = jobs.find(job_id);
  if (it == jobs.end()) return make_unexpected(job_not_found(job_id));
  nlohmann::json result;
  if (it->second.result) result = ledger_core::json::to_value(*it->second.result);
  return nlohmann::json{{"command", it->second.command},
                        {"jobId", job_id},
                        {"result", std::move(result)},
                        {"status", to_string(it->second.status)}};
}

Result<void, CommandError> HostState::report_progress(std::uint64_t job_id, double progress,
                                                      std::optional<std::string> message) {
  if (!std::isfinite(progress)) {
    return make_unexpected(CommandError::invalid_argument("进度必须是有限数值"));
  }
  {
    std::lock_guard lock(jobs_mu);
    auto it = jobs.find(job_id);
    if (it == jobs.end()) return make_unexpected(job_not_found(job_id));
    if (it->second.status != JobStatus::Running) {
      return make_unexpected(CommandError::make(
          "job_not_running", "job 已结束：" + std::string(to_string(it->second.status))));
    }
  }
  // Passed on, never stored.
  broadcast("job.progress", {{"jobId", job_id},
                             {"message", message ? nlohmann::json(*message) : nlohmann::json()},
                             {"progress", std::clamp(progress, 0.0, 100.0)}});
  return {};
}

}  // namespace ostrel::server
