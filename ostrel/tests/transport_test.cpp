#include "ostrel/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "ostrel/client.h"
#include "ostrel/endpoint.h"
#include "test_support.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;
using transport::platform::Listener;

TEST(ListenerTest, PrivateSocketReplacingOnlyLeftoverSockets) {
  TempDir runtime;
  const fs::path path = endpoint::socket_path(runtime.path(), "/books");
  {
    auto first = Listener::bind(runtime.path(), "/books");
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->endpoint(), path.string());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A socket that still answers is never taken over.
    auto live = Listener::bind(runtime.path(), "/books");
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().os_code, EADDRINUSE);
  }
  EXPECT_FALSE(fs::exists(path));  // removed when the listener goes

  {
    // A socket file left by a server that is gone (nobody answers the probe) is replaced, and
    // clients reach the new listener.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    ASSERT_TRUE(fs::exists(path));
    auto second = Listener::bind(runtime.path(), "/books");
    ASSERT_TRUE(second) << second.error().text;
    auto client = transport::Stream::connect(path);
    ASSERT_TRUE(client) << client.error().text;
    auto served = second->accept();
    ASSERT_TRUE(served) << served.error().text;
    EXPECT_TRUE(client->write_all("ping\n"));
    transport::LineReader reader(*served);
    std::string line;
    ASSERT_TRUE(reader.read_line(line, 100));
    EXPECT_EQ(line, "ping\n");
    EXPECT_EQ(served->peer_is_same_user(), true);
    // Without a waiting client, taking one does not block.
    auto none = second->accept_ready([](const auto&) { return std::string(); });
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_FALSE(fs::exists(path));

  std::ofstream(path) << "not a socket";
  auto refused = Listener::bind(runtime.path(), "/books");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::exists(path));
}

TEST(StreamTest, WritingToAClosedPeerIsBrokenPipe) {
  auto pair = transport::Stream::pair();
  ASSERT_TRUE(pair);
  { auto gone = std::move(pair->second); }
  auto written = pair->first.write_all("x");
  // The first write may still be buffered; the next one sees the closed peer.
  if (written) written = pair->first.write_all("y");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, error::IoErrorKind::BrokenPipe);
  EXPECT_TRUE(written.error().is_connection_loss());
}

TEST(StreamTest, TryConnectDoesNotWaitInAFullQueue) {
  // A server that stopped taking clients: its queue fills, and a further connect fails at once.
  TempDir dir;
  const fs::path path = dir.path() / "s.sock";
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  std::vector<transport::Stream> waiting;
  std::optional<error::OsError> refused;
  for (int i = 0; i < 16 && !refused; ++i) {
    auto s = transport::Stream::try_connect(path);
    if (s) {
      waiting.push_back(std::move(*s));
    } else {
      refused = s.error();
    }
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, error::IoErrorKind::WouldBlock);
  EXPECT_FALSE(waiting.empty());
  // A stream it made reads and writes as any other: blocking.
  EXPECT_EQ(::fcntl(waiting.front().native_handle(), F_GETFL) & O_NONBLOCK, 0);
  ::close(server);
}

TEST(PrivateFileTest, WritesMode0600AndRefusesLinks) {
  TempDir tmp;
  const fs::path token = tmp.path() / "host.token";
  std::ofstream(token) << "a much longer previous content";
  ::chmod(token.c_str(), 0600);
  ASSERT_TRUE(transport::write_private_file(token, "abc"));
  EXPECT_EQ(transport::read_private_file(token), "abc");

  const fs::path fresh = tmp.path() / "fresh";
  ASSERT_TRUE(transport::write_private_file(fresh, ""));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A token left behind readable by others is narrowed when it is written again.
  ::chmod(token.c_str(), 0644);
  ASSERT_TRUE(transport::write_private_file(token, "abc"));
  ASSERT_EQ(::stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path link = tmp.path() / "link";
  fs::create_symlink(token, link);
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(transport::write_private_file(link, "x"));
  EXPECT_FALSE(transport::write_private_file(tmp.path() / "fifo", "x"));  // and does not block
  EXPECT_FALSE(transport::read_private_file(link));
  EXPECT_FALSE(transport::read_private_file(tmp.path() / "fifo"));
  EXPECT_FALSE(transport::read_private_file(tmp.path() / "missing"));
  EXPECT_EQ(transport::read_private_file(token), "abc");
}

// An endpoint owned by another user must not receive the token.
TEST(ClientPeerTest, RefusesAnEndpointOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  TempDir runtime;
  TempDir state;
  ::chmod(runtime.path().c_str(), 0777);
  std::ofstream(endpoint::token_path(state.path())) << "secret";
  EnvGuard env;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  const std::string identity = endpoint::identity("/books");

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child listens as "nobody"; it exits 0 only if the client sends nothing at all.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // Raw calls: the listener of this library would turn the root client away itself.
    const std::string path = endpoint::socket_path(runtime.path(), identity).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      ::_exit(4);
    }
    (void)::write(ready[1], "r", 1);
    const int peer = ::accept(fd, nullptr, nullptr);
    if (peer < 0) ::_exit(5);
    char buf[64];
    ::_exit(::read(peer, buf, sizeof buf) == 0 ? 0 : 1);
  }
  ::close(ready[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);

  auto got = client::HostClient::connect_at("/books", state.path(), "cli");
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), error::HostError::Kind::Unavailable);
  EXPECT_NE(got.error().message().find("端点属于其他用户"), std::string::npos)
      << got.error().message();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the token reached a foreign endpoint";
}

}  // namespace
}  // namespace ostrel
