/*
 * Follows a ledger's root path through the names derived from it: the path yields an identity, the
 * identity a digest, and the digest names the pipe, the socket and the state folder. The later
 * tests take the lock file in a state folder, or a hold on the ledger folder itself, and check
 * that a second taker is refused until the first handle is gone. Both handles live in one process,
 * so the refusal has to work between handles and not just between processes.
 */
#include "ostrel/endpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ostrel/device.h"
#include "ostrel/error.h"
#include "ostrel/lock.h"
#include "test_support.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using error::HostError;
using testing::EnvGuard;
using testing::TempDir;

// The digests are written out in full because they end up in file names: a changed hash would send
// an existing ledger to another state folder and socket. Without padding, "/l6200" would give the
// fourteen digits fd04014d346586.
TEST(EndpointTest, DigestIsFnv1aWithSixteenDigits) {
  struct {
    std::string identity;
    std::string digest;
  } cases[] = {
      {"", "cbf29ce484222325"},        {"a", "af63dc4c8601ec8c"},
      {"/l6200", "00fd04014d346586"},  // leading zeros kept
      {"/Ledger", "4872980594e56347"}, {"/ledger", "b868ef73f214be67"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    EXPECT_EQ(endpoint::digest(c.identity), c.digest);
  }
  EXPECT_EQ(endpoint::pipe_name(""), "\\\\.\\pipe\\tarnwick-cbf29ce484222325");
}

TEST(EndpointTest, LetterCaseMakesSeparateLedgers) {
  TempDir tmp;
  EnvGuard env;
  // state_dir builds on the data root, so without this the expected path below would depend on the
  // machine.
  env.set("TARNWICK_HOME", tmp.path().string());
  const std::string upper = endpoint::identity("/data/Ledger");
  const std::string lower = endpoint::identity("/data/ledger");
  EXPECT_NE(endpoint::digest(upper), endpoint::digest(lower));
  EXPECT_NE(endpoint::pipe_name(upper), endpoint::pipe_name(lower));
  EXPECT_NE(endpoint::socket_path("/run", upper), endpoint::socket_path("/run", lower));
  EXPECT_NE(device::state_dir("/data/Ledger"), device::state_dir("/data/ledger"));
  EXPECT_EQ(device::state_dir("/data/ledger"),
            tmp.path() / "ledgers" / endpoint::digest("/data/ledger"));
  EXPECT_EQ(endpoint::socket_path("/run/user/7", "/data/ledger"),
            fs::path("/run/user/7/tarnwick-22af44879edfc232.sock"));
}

TEST(EndpointTest, NormalizeRootIsLexicalAndKeepsLinks) {
  TempDir tmp;
  const fs::path cwd = fs::current_path();
  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // Dot segments are resolved as text: link/x/.. gives link although x was never created, and link
  // is not replaced by real. Path comparison counts a trailing slash as an extra empty element, so
  // "/a/b/" passes only if the slash is gone.
  struct {
    fs::path in;
    fs::path out;
  } cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/", "/a/b"},
      {"/a/b/./", "/a/b"},
      {"/", "/"},
      {"//a//b", "/a/b"},
      {"rel/x", cwd / "rel/x"},
      {"", ""},
      {tmp.path() / "link" / "x" / "..", tmp.path() / "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(endpoint::normalize_root(c.in), c.out);
  }
  // A byte that is not valid UTF-8 becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(endpoint::identity("/a/\xff/b"), "/a/\xEF\xBF\xBD/b");
}

TEST(EndpointTest, DataRootFallsBackInOrder) {
  TempDir tmp;
  const std::string t = tmp.path().string();
  const char* kVars[] = {"TARNWICK_HOME", "LOCALAPPDATA", "APPDATA",
                         "XDG_DATA_HOME", "HOME",         "TMPDIR"};
  // TARNWICK_HOME is used as it stands, while the other variables get a tarnwick folder appended.
  // Empty values differ: an empty TARNWICK_HOME, XDG_DATA_HOME or HOME is passed over, but an
  // empty LOCALAPPDATA is still taken and gives the relative path tarnwick, even with APPDATA set
  // to /ad.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    fs::path root;
  } cases[] = {
      {{{"TARNWICK_HOME", "/th"}, {"LOCALAPPDATA", "/la"}}, "/th"},
      {{{"TARNWICK_HOME", ""}, {"LOCALAPPDATA", "/la"}, {"APPDATA", "/ad"}}, "/la/tarnwick"},
      {{{"LOCALAPPDATA", ""}, {"APPDATA", "/ad"}}, "tarnwick"},
      {{{"APPDATA", "/ad"}, {"XDG_DATA_HOME", "/xd"}}, "/ad/tarnwick"},
      {{{"XDG_DATA_HOME", "/xd"}, {"HOME", "/h"}}, "/xd/tarnwick"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/tarnwick"},
      {{{"HOME", ""}, {"TMPDIR", t}}, tmp.path() / "tarnwick"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    // Clearing the whole chain keeps a HOME or XDG_DATA_HOME of the machine from deciding a case
    // that does not set it.
    for (const char* v : kVars) env.unset(v);
    std::string trace;
    for (const auto& [k, v] : c.env) {
      env.set(k, v);
      trace += k + "=" + v + " ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(device::data_root(), c.root);
  }
}

TEST(EndpointTest, RuntimeDirNeedsAnExistingFolder) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  EnvGuard env;
  // The fallback gets a subfolder of its own so that it can be told apart from tmp.path(), the
  // answer of the first case.
  env.set("TMPDIR", (tmp.path() / "tmp").string());
  fs::create_directory(tmp.path() / "tmp");
  struct {
    std::optional<fs::path> xdg;
    fs::path expected;
  } cases[] = {
      {tmp.path(), tmp.path()},
      {tmp.path() / "file", tmp.path() / "tmp"},
      {tmp.path() / "missing", tmp.path() / "tmp"},
      {std::nullopt, tmp.path() / "tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg->string() : "unset");
    if (c.xdg) {
      env.set("XDG_RUNTIME_DIR", c.xdg->string());
    } else {
      // The previous case left a missing folder in the variable; without unsetting it, this case
      // would repeat that one and still pass.
      env.unset("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(endpoint::default_runtime_dir(), c.expected);
  }
}

TEST(HostLockTest, SecondAcquireIsLockedAndFileHoldsPid) {
  TempDir tmp;
  const fs::path state = tmp.path() / "data" / "ledgers" / "0123456789abcdef";
  fs::create_directories(state);
  // The old text is longer than a pid line, so overwriting without truncating would leave its tail
  // behind. It also shows that an existing file alone does not count as a lock.
  std::ofstream(endpoint::lock_path(state)) << "99999999999 stale content\n";

  auto first = lock::HostLock::acquire(state);
  ASSERT_TRUE(first) << first.error().message();
  std::ifstream in(endpoint::lock_path(state));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::to_string(::getpid()) + "\n");

  // POSIX record locks taken with fcntl do not conflict within one process, so they alone could
  // not produce this refusal.
  auto second = lock::HostLock::acquire(state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), HostError::Kind::LedgerLocked);
  EXPECT_EQ(second.error().message(),
            "账本已被其他宿主锁定：" + endpoint::lock_path(state).string());
  EXPECT_EQ(second.error().code(), "ledger_locked");

  // Dropping the holder releases the lock; the file stays.
  { auto released = std::move(*first); }
  // Keeping the file matters: if it were unlinked on release, one host could lock the old inode
  // while another locks a new file at the same path.
  EXPECT_TRUE(fs::exists(endpoint::lock_path(state)));
  EXPECT_TRUE(lock::HostLock::acquire(state));
}

TEST(HostLockTest, ALockFileLeftWiderIsNarrowed) {
  TempDir tmp;
  const fs::path state = tmp.path() / "state";
  fs::create_directories(state);
  std::ofstream(endpoint::lock_path(state)) << "1\n";
  // An explicit chmod makes the starting mode independent of the umask. A mode passed to open
  // applies only to a newly created file, so acquire has to narrow this one itself.
  ASSERT_EQ(::chmod(endpoint::lock_path(state).c_str(), 0644), 0);
  auto held = lock::HostLock::acquire(state);
  ASSERT_TRUE(held) << held.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(endpoint::lock_path(state).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HostLockTest, AFolderHasOneHolderWhateverItsPath) {
  TempDir tmp;
  const fs::path ledger = tmp.path() / "ledger";
  fs::create_directories(ledger);
  fs::create_symlink(ledger, tmp.path() / "alias");
  // There are three outcomes: an error when someone else holds the folder, a filled optional when
  // it is now held, and an empty optional when the folder does not exist.
  auto first = lock::HostLock::hold_folder(ledger);
  ASSERT_TRUE(first && *first);
  for (const fs::path& other : {ledger, tmp.path() / "alias", tmp.path() / "alias" / "."}) {
    SCOPED_TRACE(other);
    auto second = lock::HostLock::hold_folder(other);
    ASSERT_FALSE(second);
    // The message repeats the path as the caller gave it, not the resolved folder.
    EXPECT_EQ(second.error().message(), "账本已被其他宿主锁定：" + other.string());
  }
  // Nothing is made inside the folder; one that is not there yet is simply not held.
  EXPECT_TRUE(fs::is_empty(ledger));
  auto missing = lock::HostLock::hold_folder(tmp.path() / "later");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  { auto released = std::move(*first); }
  auto again = lock::HostLock::hold_folder(tmp.path() / "alias");
  EXPECT_TRUE(again && *again);
}

TEST(HostLockTest, CreatesPrivateFoldersAndFile) {
  TempDir tmp;
  const fs::path state = tmp.path() / "root" / "ledgers" / "abc";
  auto held = lock::HostLock::acquire(state);
  ASSERT_TRUE(held) << held.error().message();
  // Every level that acquire had to create is checked, since the parents need the private mode as
  // much as the last folder.
  for (const fs::path& dir : {tmp.path() / "root", tmp.path() / "root" / "ledgers", state}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  struct stat st {};
  ASSERT_EQ(::stat(endpoint::lock_path(state).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HostLockTest, OtherFailuresAreIoErrors) {
  TempDir tmp;
  // A state "folder" that is a file, and a lock file that is a link: neither is "locked".
  std::ofstream(tmp.path() / "plain") << "x";
  fs::create_directory(tmp.path() / "state");
  // The link dangles on purpose. A plain open with O_CREAT would follow it and create the target,
  // which the last check rules out.
  fs::create_symlink(tmp.path() / "elsewhere", endpoint::lock_path(tmp.path() / "state"));
  for (const fs::path& state : {tmp.path() / "plain", tmp.path() / "state"}) {
    SCOPED_TRACE(state);
    auto got = lock::HostLock::acquire(state);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), HostError::Kind::Io);
    EXPECT_EQ(got.error().code(), "host_unavailable");
    EXPECT_EQ(got.error().message().rfind("宿主 IO 错误：", 0), 0u) << got.error().message();
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

}  // namespace
}  // namespace ostrel
