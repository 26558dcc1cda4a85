// Job records without a socket: progress values and the order of cancel and finish.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../test_support.h"
#include "ledger_core/store/local_store.h"
#include "ostrel/server/state.h"

namespace ostrel::server {
namespace {

using json = nlohmann::json;

// Tests place records straight into the state's job table, so no plugin or command has to run.
// Both tests then watch the event broadcast for what the state announces.
class JobsTest : public ::testing::Test {
 protected:
  JobsTest() {
    auto store = ledger_core::store::LocalStoreProvider().open(dir_.path());
    if (!store) std::abort();
    auto provider = std::make_shared<ledger_core::store::LocalStoreProvider>();
    state_ = std::make_shared<HostState>(HostState::Init{
        dir_.path(), dir_.path() / "state", "endpoint", ledger_core::assets::LedgerAssets(*store),
        provider, ledger_commands::bus::CommandBus().with_store_provider(provider), std::nullopt});
  }
  // The events sent so far, as "name data".
  std::vector<std::string> drain(sync::BroadcastReceiver<EventMessage>& rx) {
    // Reading never blocks: the loop stops at the first empty result, so events must have been
    // sent before the call.
    std::vector<std::string> out;
    while (auto item = rx.try_recv().value) out.push_back(item->event + " " + item->data.dump());
    return out;
  }
  testing::TempDir dir_;
  std::shared_ptr<HostState> state_;
};

TEST_F(JobsTest, ProgressMustBeFiniteAndTheJobRunning) {
  state_->jobs[7] = JobRecord{"plugin.p.x", JobStatus::Running, std::nullopt};
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    auto refused = state_->report_progress(7, bad, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code + ": " + refused.error().message,
              "invalid_argument: 进度必须是有限数值");
  }
  // Not finite is refused before the job is looked up.
  EXPECT_EQ(state_->report_progress(8, std::nan(""), std::nullopt).error().code,
            "invalid_argument");
  // A finite value gets past the first check, so the unknown job is now what is reported.
  EXPECT_EQ(state_->report_progress(8, 1, std::nullopt).error().message, "未知 job：8");
  auto rx = state_->events.subscribe();
  ASSERT_TRUE(state_->report_progress(7, 50, std::string("half")));
  // The integer 50 is carried as a double and is therefore written as 50.0.
  EXPECT_EQ(drain(rx), std::vector<std::string>{
                           R"(job.progress {"jobId":7,"message":"half","progress":50.0})"});
}

TEST_F(JobsTest, ACancelBeforeTheFinishWinsAndAFinishBeforeTheCancelIsKept) {
  auto rx = state_->events.subscribe();
  state_->jobs[1] = JobRecord{"plugin.p.x", JobStatus::Running, std::nullopt};
  state_->jobs[2] = JobRecord{"plugin.p.x", JobStatus::Running, std::nullopt};

  ASSERT_TRUE(state_->cancel_job(1));
  // Job 1 is already cancelled, so this late success is dropped: the status stays cancelled and
  // the result stays null.
  state_->finish_job(1, CommandResponse::success(json{{"late", true}}));
  EXPECT_EQ(state_->job_status(1)->dump(),
            R"({"command":"plugin.p.x","jobId":1,"result":null,"status":"cancelled"})");

  state_->finish_job(2, CommandResponse::success(json{{"n", 1}}));
  // Cancelling a finished job is not an error. The answer says cancelled is false and gives the
  // status the job already had.
  auto after = state_->cancel_job(2);
  EXPECT_EQ(after->dump(), R"({"cancelled":false,"jobId":2,"status":"completed"})");
  // Each job announces its end once, from whichever call came first. The late finish of job 1 and
  // the late cancel of job 2 add no event.
  EXPECT_EQ(drain(rx),
            (std::vector<std::string>{
                R"(job.completed {"cancelled":true,"jobId":1,"ok":false,"status":"cancelled"})",
                R"(job.completed {"error":null,"jobId":2,"ok":true,"status":"completed"})"}));
}

}  // namespace
}  // namespace ostrel::server
