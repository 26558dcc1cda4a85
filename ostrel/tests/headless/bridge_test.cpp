/*
 * Exercises the bridge that lets a plugin in the user interface parse a ledger. A call to parse
 * sends a "parser.invoke" event and blocks until another thread completes that request number in
 * the shared PendingParses table, fails the waiting requests, or the timeout passes. The tests
 * therefore play the front end on a second thread, with FakeUi as the event queue between the two.
 * Failures come back as "parser failed: ..." errors, which load_engine turns into a diagnostic
 * while it falls back to the built-in reader.
 */
#include "ostrel/parser/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../test_support.h"
#include "ledger_core/engine/parsed_export.h"
#include "ledger_core/store/local_store.h"

namespace ostrel::parser {
namespace {

using namespace std::chrono_literals;
using ledger_core::engine::parsed::ParsedLedger;

// The subscribed user interface's event queue as the bridge sees it.
struct FakeUi {
  // Guards events and closed, which the parsing thread and the front-end thread both touch. The
  // test bodies read events without it only when no front-end thread is running.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<protocol::EventMessage> events;
  bool closed = false;

  EventSender sender() {
    return [this](protocol::EventMessage event) {
      std::lock_guard<std::mutex> guard(mutex);
      // Returning false is how the bridge learns that the connection is gone.
      if (closed) return false;
      events.push_back(std::move(event));
      arrived.notify_all();
      return true;
    };
  }
  // The request number of the next "parser.invoke" the front end receives.
  std::uint64_t next_request(std::size_t index) {
    // The index is a position in events, not a request number, so index 0 waits for the first
    // event. After ten seconds it gives up and returns 0, which matches no request because the
    // counter starts at 1.
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait_for(lock, 10s, [&] { return events.size() > index; });
    if (events.size() <= index) return 0;
    return events[index].data.at("requestId").get<std::uint64_t>();
  }
};

class ParserBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.path() / "main.bean") << "2024-01-01 open Assets:Cash CNY\n"
                                               "2024-01-01 open Income:Salary CNY\n\n"
                                               "2024-01-02 * \"pay\"\n"
                                               "  Assets:Cash  10 CNY\n"
                                               "  Income:Salary\n";
    store = *ledger_core::store::LocalStore::create(dir.path());
  }
  // Each call makes a new bridge, but all of them share the pending table and the counter, so
  // request numbers do not repeat between bridges.
  std::shared_ptr<ParserBridge> bridge(std::chrono::milliseconds timeout = 10s) {
    return std::make_shared<ParserBridge>("plugin.p.beans", ui.sender(), pending, counter, timeout);
  }
  // The built-in reader's result for the same store stands in for the plugin's answer, which makes
  // it easy to compare.
  ParsedLedger model() { return ledger_core::engine::syntax::export_parsed(*store)->ledger; }

  testing::TempDir dir;
  std::shared_ptr<ledger_core::store::LocalStore> store;
  FakeUi ui;
  std::shared_ptr<PendingParses> pending = std::make_shared<PendingParses>();
  std::shared_ptr<std::atomic<std::uint64_t>> counter =
      std::make_shared<std::atomic<std::uint64_t>>(1);
};

TEST_F(ParserBridgeTest, SendsTheSnapshotAndUsesTheModelEvenBesideAnError) {
  auto b = bridge();
  // The thread has to start before parse, which blocks this one. It may answer as soon as the
  // event arrives, so the request must already be in the table when the event is sent.
  std::thread front([&] {
    auto id = ui.next_request(0);
    EXPECT_TRUE(complete_parser_request(*pending, id, model(), std::string("ignored")));
  });
  auto parsed = b->parse(*store, store->root());
  front.join();
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->ledger, model());
  ASSERT_EQ(ui.events.size(), 1u);
  const auto& event = ui.events[0];
  EXPECT_EQ(event.event, "parser.invoke");
  EXPECT_EQ(event.data.at("providerId"), "plugin.p.beans");
  EXPECT_EQ(event.data.at("requestId"), 1);
  EXPECT_EQ(event.data.at("root"), store->root().string());
  EXPECT_EQ(event.data.at("files").at(0).at("path"), "main.bean");
  EXPECT_EQ(parsed->files.size(), event.data.at("files").size());
  EXPECT_FALSE(pending->contains(1));
}

TEST_F(ParserBridgeTest, NoAnswerFallsBackToTheBuiltInReaderAndALateResultIsRefused) {
  auto b = bridge(200ms);
  auto engine = ledger_core::engine::parser::load_engine(*store, b);
  ASSERT_TRUE(engine) << engine.error().message();
  bool fell_back = false;
  for (const auto& d : engine->diagnostics()) {
    if (d.message == "插件解析器失败，已回退默认解析器：parser failed: 插件解析器超时")
      fell_back = true;
  }
  EXPECT_TRUE(fell_back);
  // The first request had number 1. The timeout removed it from the table, so even a well-formed
  // model is turned away.
  auto late = complete_parser_request(*pending, 1, model(), std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "invalid_argument");
  EXPECT_EQ(late.error().message, "没有等待中的解析器请求");
}

TEST_F(ParserBridgeTest, FailuresAreParserFailuresAndLeaveNothingWaiting) {
  struct Case {
    const char* name;
    std::function<void(std::uint64_t)> front;  // what the front end does with request n
    std::string message;
  } cases[] = {
      {"error text",
       [&](std::uint64_t id) { complete_parser_request(*pending, id, std::nullopt, "bad"); },
       "parser failed: bad"},
      {"neither",
       [&](std::uint64_t id) { complete_parser_request(*pending, id, std::nullopt, std::nullopt); },
       "parser failed: 解析器未返回结果"},
      {"ui gone",
       [&](std::uint64_t) { fail_parser_requests(*pending, "UI 已断开，插件解析器不可用"); },
       "parser failed: UI 已断开，插件解析器不可用"},
  };
  // Events pile up over the cases, so the second case has to wait for events[1]; index 0 would
  // hand it the finished request 1.
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bridge();
    std::thread front([&] { c.front(ui.next_request(index)); });
    auto started = std::chrono::steady_clock::now();
    auto parsed = b->parse(*store, store->root());
    front.join();
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.message);
    // The bridge's timeout is ten seconds, so finishing within five shows that the front end's
    // reply ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(pending->drain().empty());
    ++index;
  }
  // Request numbers run on over every bridge sharing the counter.
  EXPECT_EQ(ui.events.back().data.at("requestId"), 3);

  ui.closed = true;
  auto parsed = bridge()->parse(*store, store->root());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "parser failed: 插件解析器不可用：UI 事件连接已断开");
  EXPECT_TRUE(pending->drain().empty());
  // The failed send used up a number too: three cases and this attempt took 1 to 4, leaving 5 as
  // the next.
  EXPECT_EQ(counter->load(), 5u);
}

TEST_F(ParserBridgeTest, AMissingMainBeanSendsNothing) {
  std::filesystem::remove(dir.path() / "main.bean");
  auto parsed = bridge()->parse(*store, store->root());
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().message(), ::testing::StartsWith("no main.bean found in"));
  EXPECT_TRUE(ui.events.empty());
  // The file is looked for before a number is taken, so a ledger without it costs neither a
  // request nor a wait for the timeout.
  EXPECT_EQ(counter->load(), 1u);
}

}  // namespace
}  // namespace ostrel::parser
