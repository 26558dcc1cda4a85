// The programs run as they were started: under their own name, with exactly the environment they
// were given (nothing added for their allocator, so nothing leaks into what they start).

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "bus_run_harness.h"
#include "host_harness.h"

namespace tarnwick::e2e {
namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

// The name, the environment it started with and the mapped files of a running process.
struct ProcessView {
  std::string comm;
  std::vector<std::string> environment;
  std::string maps;
};

ProcessView view(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  ProcessView v;
  v.comm = read_file(proc / "comm");
  const std::string env = read_file(proc / "environ");
  for (std::size_t at = 0; at < env.size();) {
    std::size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    v.environment.emplace_back(env, at, end - at);
    at = end + 1;
  }
  v.maps = read_file(proc / "maps");
  return v;
}

void expect_as_started(const ProcessView& v, const std::string& name,
                       const std::vector<std::string>& given) {
  EXPECT_EQ(v.comm, name + "\n");
  const std::vector<std::string> seen = sorted(v.environment);
  const std::vector<std::string> wanted = sorted(given);
  std::vector<std::string> added, missing;
  std::set_difference(seen.begin(), seen.end(), wanted.begin(), wanted.end(),
                      std::back_inserter(added));
  std::set_difference(wanted.begin(), wanted.end(), seen.begin(), seen.end(),
                      std::back_inserter(missing));
  EXPECT_EQ(added, std::vector<std::string>{});
  EXPECT_EQ(missing, std::vector<std::string>{});
#if defined(TARNWICK_MIMALLOC_BUILD)
  EXPECT_NE(v.maps.find("libmimalloc"), std::string::npos);
#endif
}

using HostProcessEnvironment = HostSandbox;

TEST_F(HostProcessEnvironment, HostRunsUnderItsNameWithTheEnvironmentItWasGiven) {
  const std::vector<std::string> extra = {"TARNWICK_TEST_MARK=given"};
  start(extra);
  ASSERT_TRUE(host_);
  // A command has run, so the host is past its start-up.
  auto conn = raw();
  EXPECT_EQ(conn->call(2, "execute", {{"command", "core.doctor"}})["ok"], true);
  std::vector<std::string> given = own_environment();
  given.insert(given.end(), extra.begin(), extra.end());
  expect_as_started(view(host_->pid()), "ostrel", given);
}

TEST(BusRunEnvironment, DriverRunsUnderItsNameWithTheEnvironmentItWasGiven) {
  BusRun bus;
  EXPECT_EQ(bus.call("core.doctor")["ok"], true);
  expect_as_started(view(bus.pid()), "bus-run", own_environment());
  EXPECT_EQ(bus.finish(), 0);
}

}  // namespace
}  // namespace tarnwick::e2e
