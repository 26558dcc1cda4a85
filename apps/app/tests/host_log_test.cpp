#include "corvane_app_lib/host_log.h"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "corvane_app_lib/state.h"
#include "support.h"

namespace corvane_app_lib::host_log {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class HostLogTest : public ::testing::Test {
 protected:
  ledger_core::assets::LedgerAssets assets() { return *state::ledger_assets(dir.path().string()); }
  fs::path log() { return dir / ".ledger/logs/app.log"; }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(read_file(log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  TempDir dir;
};

TEST_F(HostLogTest, WritesOneCompactLineWithSortedKeys) {
  ASSERT_TRUE(host_log_impl(assets(), "info", "hello", std::nullopt));
  ASSERT_TRUE(host_log_impl(assets(), "warn", "x",
                            nlohmann::json::parse(R"({"b":[1,{"z":1,"a":2}],"a":null})")));
  ASSERT_TRUE(host_log_impl(assets(), "error", "", nlohmann::json()));
  auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  const auto time_of = [](const std::string& line) { return nlohmann::json::parse(line)["time"]; };
  EXPECT_EQ(got[0], R"({"details":null,"level":"info","message":"hello","time":)" +
                        time_of(got[0]).dump() + "}");
  EXPECT_EQ(got[1],
            R"({"details":{"a":null,"b":[1,{"a":2,"z":1}]},"level":"warn","message":"x","time":)" +
                time_of(got[1]).dump() + "}");
  EXPECT_EQ(got[2].rfind(R"({"details":null,"level":"error")", 0), 0u);
  EXPECT_GT(time_of(got[0]).get<std::uint64_t>(), 1600000000u);
}

TEST_F(HostLogTest, RefusesOtherLevelsWithoutTouchingTheFile) {
  for (std::string level : {"INFO", "Info", "trace", ""}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(host_log_impl(assets(), level, "m", std::nullopt).error(),
              ApiError::make("invalid_input", "日志级别必须是 debug / info / warn / error"));
  }
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(HostLogTest, MessagesAreCutTo8000Characters) {
  std::string message;
  for (int i = 0; i < 9000; ++i) message += "账";
  ASSERT_TRUE(host_log_impl(assets(), "debug", message, std::nullopt));
  const auto stored = nlohmann::json::parse(lines().at(0))["message"].get<std::string>();
  EXPECT_EQ(stored.size(), 24000u);
  EXPECT_EQ(stored, message.substr(0, 24000));
}

TEST(TrimmedTail, KeepsTheLastBytesFromACharacterBoundary) {
  const std::string ascii = std::string(kKeepBytes + 10, 'a');
  EXPECT_EQ(trimmed_tail(ascii).size(), kKeepBytes);
  // "账" is three bytes: a cut inside it moves on to the next character.
  const std::string split = std::string(9, 'a') + "账" + std::string(kKeepBytes - 2, 'b');
  EXPECT_EQ(trimmed_tail(split), std::string(kKeepBytes - 2, 'b'));
  // Bytes that are not UTF-8 are cut by the same rule.
  const std::string raw = std::string(5, '\xff') + std::string(kKeepBytes - 1, '\x80') + "z";
  EXPECT_EQ(trimmed_tail(raw), "z");
  EXPECT_EQ(trimmed_tail("short"), "short");
}

TEST_F(HostLogTest, CutsOnlyPastTheLimitAndKeepsTheNewLine) {
  // The line this message makes, with its line feed, is known once one has been written.
  ASSERT_TRUE(host_log_impl(assets(), "info", "probe", std::nullopt));
  const std::size_t line_size = read_file(log()).size();
  fs::remove(log());

  write_file(log(), std::string(kTrimAbove - line_size, 'x'));
  ASSERT_TRUE(host_log_impl(assets(), "info", "probe", std::nullopt));
  EXPECT_EQ(fs::file_size(log()), kTrimAbove);

  ASSERT_TRUE(host_log_impl(assets(), "info", "last", std::nullopt));
  const std::string content = read_file(log());
  EXPECT_LE(content.size(), kKeepBytes);
  EXPECT_GT(content.size(), kKeepBytes - 100);
  EXPECT_EQ(nlohmann::json::parse(lines().back())["message"], "last");
  EXPECT_EQ(content.back(), '\n');
}

// Two processes log at once, well past the limit: every line that survives the cuts is whole, and
// what is left of each writer's lines is an unbroken run that ends with its last line.
TEST_F(HostLogTest, TwoProcessesAppendingKeepEveryLineWhole) {
  constexpr int kLines = 120;
  const std::string filler(8000, 'm');
  // Both writers start together: each waits until the parent closes the pipe.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      auto a = state::ledger_assets(dir.path().string());
      char byte;
      while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
      }
      bool ok = a.has_value();
      for (int n = 0; ok && n < kLines; ++n) {
        ok = host_log_impl(*a, "info", filler, nlohmann::json{{"n", n}, {"writer", writer}})
                 .has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto got = lines();
  ASSERT_FALSE(got.empty());
  EXPECT_LE(read_file(log()).size(), kTrimAbove);
  // The first line may be the tail of a line that a cut split.
  got.erase(got.begin());
  std::map<int, std::vector<int>> seen;
  for (const auto& line : got) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << line.substr(0, 80);
    ASSERT_EQ(value["message"], filler);
    seen[value["details"]["writer"].get<int>()].push_back(value["details"]["n"].get<int>());
  }
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [writer, numbers] : seen) {
    SCOPED_TRACE(writer);
    EXPECT_EQ(numbers.back(), kLines - 1);
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  }
}

}  // namespace
}  // namespace corvane_app_lib::host_log
