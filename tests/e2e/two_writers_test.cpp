// Two processes write one ledger at the same time, each through its own bus. A write that one of
// them acknowledged is never lost: the other's write is refused instead, and it tries again
// after it has seen the change.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_run_harness.h"

namespace tarnwick::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kWrites = 30;  // acknowledged writes each process wants
constexpr int kMaxAttempts = 3000;   // per process

class TwoWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    BusRun setup;
    ASSERT_EQ(
        setup.call("core.init_ledger", {{"root", root().string()}, {"day", "2024-01-01"}})["ok"],
        true)
        << setup.last_text();
    ASSERT_EQ(setup.call("core.load", {{"root", root().string()}})["ok"], true);
    for (const char* account : {"Assets:Bank", "Expenses:Food"}) {
      ASSERT_EQ(setup.call("core.create_account", {{"account", account},
                                                   {"currencies", {"CNY"}},
                                                   {"day", "2024-01-01"},
                                                   {"metadata", json::object()}})["ok"],
                true)
          << setup.last_text();
    }
    ASSERT_EQ(setup.finish(), 0);
  }

  fs::path root() const { return folder_.path() / "books"; }

  // Runs `attempt` in each of two bus-run processes at once, each process on its own thread, until
  // each has kWrites acknowledged, as a user would try again after a refusal; `attempt` answers
  // whether its write was acknowledged. Returns the tags of the acknowledged writes.
  std::vector<std::string> race(
      const std::function<bool(BusRun&, const std::string& tag)>& attempt) {
    std::vector<std::string> acknowledged[2];
    std::vector<std::thread> threads;
    std::latch loaded(2);  // neither starts writing before both have loaded
    for (int who = 0; who < 2; ++who) {
      threads.emplace_back([&, who] {
        BusRun bus;
        EXPECT_EQ(bus.call("core.load", {{"root", root().string()}})["ok"], true);
        loaded.arrive_and_wait();
        for (int i = 0; i < kMaxAttempts && acknowledged[who].size() < kWrites; ++i) {
          // Appended: a literal prepended to a temporary draws a false -Wrestrict from GCC 12.
          const std::string tag =
              std::string("p").append(std::to_string(who)).append("n").append(std::to_string(i));
          if (attempt(bus, tag)) acknowledged[who].push_back(tag);
        }
        // 1 when a write of this process was refused (and tried again).
        const int status = bus.finish();
        EXPECT_TRUE(status == 0 || status == 1) << status;
      });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> all = acknowledged[0];
    all.insert(all.end(), acknowledged[1].begin(), acknowledged[1].end());
    EXPECT_EQ(acknowledged[0].size(), kWrites);
    EXPECT_EQ(acknowledged[1].size(), kWrites);
    return all;
  }

  TempFolder folder_;
};

// The amount of the entry with a tag "p<who>n<i>": distinct per entry.
long amount_of(const std::string& tag) {
  const auto n = tag.find('n');
  return std::stol(tag.substr(1, n - 1)) * 100000 + std::stol(tag.substr(n + 1)) + 1;
}

TEST_F(TwoWriters, EveryAcknowledgedEntryIsKept) {
  const auto acknowledged = race([](BusRun& bus, const std::string& tag) {
    // A read first, as a user's screen would: it picks up the other process's writes.
    bus.call("core.accounts");
    json r = bus.call("core.add_entry",
                      {{"account", "Expenses:Food"},
                       {"description", tag},
                       {"amount", {{"value", std::to_string(amount_of(tag))}, {"currency", "CNY"}}},
                       {"date", "2024-01-05"},
                       {"counterAccount", "Assets:Bank"},
                       {"tags", json::array()}});
    if (r["ok"] == true) return true;
    EXPECT_EQ(r["error"]["code"], "ledger_changed_externally") << bus.last_text();
    return false;
  });

  BusRun check;
  ASSERT_EQ(check.call("core.load", {{"root", root().string()}})["ok"], true);
  json entries = check.call("core.entries", {{"account", "Expenses:Food"}, {"since", nullptr}});
  ASSERT_EQ(entries["ok"], true) << check.last_text();
  std::multiset<std::string> found;
  for (const auto& e : entries["data"]) found.insert(e["description"].get<std::string>());
  long sum = 0;
  for (const auto& tag : acknowledged) {
    EXPECT_EQ(found.count(tag), 1u) << tag;
    sum += amount_of(tag);
  }
  EXPECT_EQ(found.size(), acknowledged.size());
  json balance = check.call(
      "core.balance", {{"account", "Expenses:Food"}, {"asOf", "2024-12-31"}, {"currency", "CNY"}});
  ASSERT_EQ(balance["ok"], true) << check.last_text();
  EXPECT_EQ(std::stol(balance["data"]["value"].get<std::string>()), sum);
}

TEST_F(TwoWriters, EveryAcknowledgedVersionedWriteIsKept) {
  { std::ofstream(root() / "notes.txt") << ""; }
  const auto acknowledged = race([](BusRun& bus, const std::string& tag) {
    json read = bus.call("core.file_read", {{"path", "notes.txt"}});
    if (read["ok"] != true) return false;
    json r =
        bus.call("core.file_write", {{"path", "notes.txt"},
                                     {"text", read["data"]["text"].get<std::string>() + tag + "\n"},
                                     {"expectedFingerprint", read["data"]["fingerprint"]}});
    if (r["ok"] == true) return true;
    EXPECT_EQ(r["error"]["code"], "ledger_changed_externally") << bus.last_text();
    return false;
  });

  std::istringstream lines(read_file(root() / "notes.txt"));
  std::multiset<std::string> found;
  for (std::string line; std::getline(lines, line);) found.insert(line);
  for (const auto& tag : acknowledged) EXPECT_EQ(found.count(tag), 1u) << tag;
  EXPECT_EQ(found.size(), acknowledged.size());
}

}  // namespace
}  // namespace tarnwick::e2e
