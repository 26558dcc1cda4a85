/*
 * Pins down how a store confined to one root folder behaves, using a real temporary tree with a
 * second folder beside the root that must stay untouched. Two refusals are kept apart throughout:
 * a path wrong in its form is invalid input, while a well-formed path that a link takes out of the
 * root is permission denied. The tests go on to whole, limited and hashed reads, deep removal, and
 * atomic replacement through a temporary file that is then renamed. Two tests use up or lower the
 * descriptors of the whole process, so they restore them before their checks can end the test
 * early.
 */
#include "ledger_core/store/local_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "ledger_core/hash.h"
#include "ledger_core/unicode.h"

namespace ledger_core::store {
namespace {

namespace fs = std::filesystem;
using ledger_core::testing::read_file;
using ledger_core::testing::TempDir;
using ledger_core::testing::write_file;

// Tests tell the two refusals apart by these texts. The first is for a path wrong in its form,
// whatever is on disk; the second is for a path whose links lead out of the root, dangle or loop.
constexpr const char* kNotRelative = "路径必须是账本根目录内的相对路径";
constexpr const char* kOutside = "路径越出账本根目录";

class LocalStoreTest : public ::testing::Test {
 protected:
  // outside_ lies beside root_, so "../outside/victim" from the root names a real file and a
  // refusal that failed would leave traces there.
  void SetUp() override {
    root_ = tmp_.path() / "ledger";
    outside_ = tmp_.path() / "outside";
    fs::create_directories(root_ / "accounts");
    fs::create_directories(outside_);
    auto created = LocalStore::create(root_);
    ASSERT_TRUE(created);
    store_ = *created;
  }

  // Members are destroyed in reverse order, so tmp_ comes first to outlive the store that works
  // inside it.
  TempDir tmp_;
  fs::path root_;
  fs::path outside_;
  std::shared_ptr<LocalStore> store_;
};

// On this platform a backslash and a colon are ordinary characters in a name, and "..." is a name
// like another, so those rows come back unchanged. An empty result stands for the root.
TEST(NormalizeRel, StoredForms) {
  struct {
    const char* rel;
    const char* expected;
  } cases[] = {{"", ""},
               {".", ""},
               {"./", ""},
               {"a/./b", "a/b"},
               {"a//b", "a/b"},
               {"a/b/", "a/b"},
               {"./jobs.json", "jobs.json"},
               {"C:x", "C:x"},
               {"a\\b", "a\\b"},
               {"...", "..."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto norm = normalize_rel(c.rel);
    ASSERT_TRUE(norm);
    // The stored text is compared, not the path: path equality goes component by component and
    // would accept "a//b" for "a/b".
    EXPECT_EQ(norm->native(), c.expected);
  }
}

TEST(NormalizeRel, RefusesPathsThatAreNotInsideTheRoot) {
  // The length is given because the string would otherwise end at the NUL and become "a", which is
  // a valid path.
  const std::string with_nul("a\0b", 3);
  // A ".." is refused even where folding it would stay inside: "a/../b" would become "b". If "a"
  // were a link, the system would go to the parent of its target instead, so folding the text
  // could name a different file.
  for (const std::string& rel :
       std::vector<std::string>{"../x", "a/../b", "a/..", "..", "/x", "/", "//x", with_nul}) {
    SCOPED_TRACE(rel);
    auto norm = normalize_rel(fs::path(rel));
    ASSERT_FALSE(norm);
    EXPECT_EQ(norm.error(), IoError::invalid_input(kNotRelative));
  }
}

TEST_F(LocalStoreTest, FullResolvesExistingAndNewPaths) {
  write_file(root_ / "main.bean", "");
  fs::create_symlink("main.bean", root_ / "alias.bean");
  // Expected paths are spelled from root_, so the temporary folder's own path must be free of
  // links for the canonical results to match. The last row has two folders that do not exist, so
  // an answer from full() is no promise that anything is there.
  struct {
    const char* rel;
    fs::path expected;
  } cases[] = {
      {"", root_},
      {".", root_},
      {"main.bean", root_ / "main.bean"},
      {"alias.bean", root_ / "main.bean"},  // an existing object: its canonical path
      {"accounts//new.bean", root_ / "accounts/new.bean"},
      {"missing/deeper/x.bean", root_ / "missing/deeper/x.bean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto full = store_->full(c.rel);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(*full, c.expected);
  }
}

TEST_F(LocalStoreTest, RelativePathRefusalTouchesNothing) {
  using Op = std::function<IoError(const std::string&)>;
  // Brings results of different types down to one error type. A call that wrongly succeeds yields
  // an empty IoError, which then fails the comparison in the loop instead of having error() asked
  // of a success.
  auto err = [](auto result) { return result ? IoError{} : result.error(); };
  const std::vector<std::pair<const char*, Op>> ops = {
      {"read", [&](const std::string& p) { return err(store_->read(p)); }},
      {"write", [&](const std::string& p) { return err(store_->write(p, "x")); }},
      {"write_atomic", [&](const std::string& p) { return err(store_->write_atomic(p, "x")); }},
      {"create_dir_all", [&](const std::string& p) { return err(store_->create_dir_all(p)); }},
      {"remove_dir_all", [&](const std::string& p) { return err(store_->remove_dir_all(p)); }},
      {"rename to", [&](const std::string& p) { return err(store_->rename("main.bean", p)); }},
      {"stat", [&](const std::string& p) { return err(store_->stat(p)); }},
  };
  // rename needs an existing source, or its refusal could come from a missing file and not from
  // the target path.
  write_file(root_ / "main.bean", "keep");
  write_file(outside_ / "victim", "keep");
  for (const auto& [name, op] : ops) {
    // The paths reach an existing file, free names outside the root, and an absolute place, so
    // both overwriting and stray creation would show in the checks after the loop.
    for (const std::string& rel : std::vector<std::string>{
             "../outside/victim", "../escape", "a/../b", "/x", (outside_ / "new").string()}) {
      SCOPED_TRACE(std::string(name) + " " + rel);
      EXPECT_EQ(op(rel), IoError::invalid_input(kNotRelative));
      // exists() has no way to report an error, so a refused path must read as absent even when,
      // as with the victim, a file is there.
      EXPECT_FALSE(store_->exists(rel));
    }
  }
  EXPECT_EQ(read_file(root_ / "main.bean"), "keep");
  EXPECT_EQ(read_file(outside_ / "victim"), "keep");
  EXPECT_FALSE(fs::exists(tmp_.path() / "escape"));
  EXPECT_FALSE(fs::exists(outside_ / "new"));
}

// Links inside the ledger that lead out of it, dangle or loop are refused for every use; a link
// that stays inside is followed.
TEST_F(LocalStoreTest, LinksLeadingOutOfTheRootAreRefused) {
  write_file(outside_ / "secret", "secret");
  write_file(root_ / "main.bean", "main");
  fs::create_directory_symlink(outside_, root_ / "out");
  fs::create_symlink(outside_ / "secret", root_ / "secret.bean");
  fs::create_symlink(outside_ / "planted", root_ / "dangling.bean");
  // The target would lie inside the root but does not exist, so a write that followed the link
  // would create nowhere.bean. It is refused like the links that lead outside.
  fs::create_symlink(root_ / "nowhere.bean", root_ / "dangling_in.bean");
  fs::create_symlink(outside_ / "newdir", root_ / "dangling_dir");
  // The link names itself, so following it never ends. The system gives up on such a path, and the
  // store must report that as its usual refusal.
  fs::create_symlink("loop", root_ / "loop");
  fs::create_directory_symlink(root_ / "accounts", root_ / "acc");

  auto refused = [&](auto result) {
    return !result && result.error() == IoError::permission_denied(kOutside);
  };
  EXPECT_TRUE(refused(store_->read("out/secret")));
  EXPECT_TRUE(refused(store_->read("secret.bean")));
  EXPECT_TRUE(refused(store_->read_dir("out")));
  EXPECT_TRUE(refused(store_->write("out/new.bean", "x")));
  EXPECT_TRUE(refused(store_->write_atomic("out/new.bean", "x")));
  EXPECT_TRUE(refused(store_->create_dir_all("out/sub")));
  EXPECT_TRUE(refused(store_->write("dangling.bean", "x")));
  EXPECT_TRUE(refused(store_->write_atomic("dangling.bean", "x")));
  EXPECT_TRUE(refused(store_->write("dangling_in.bean", "x")));
  EXPECT_TRUE(refused(store_->create_dir_all("dangling_dir/sub")));
  EXPECT_TRUE(refused(store_->write("loop", "x")));
  EXPECT_TRUE(refused(store_->rename("main.bean", "out/stolen.bean")));
  // A rename would replace the link and leave its target alone, as the next test shows for a link
  // that stays inside. A dangling link as the destination is still refused.
  EXPECT_TRUE(refused(store_->rename("main.bean", "dangling.bean")));
  EXPECT_TRUE(refused(store_->remove_dir_all("out")));
  EXPECT_TRUE(refused(store_->ensure_allowed("out/anything")));
  for (const char* rel : {"out/secret", "secret.bean", "out", "dangling.bean"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(store_->exists(rel));
    EXPECT_FALSE(store_->is_file(rel));
    EXPECT_FALSE(store_->is_dir(rel));
  }
  EXPECT_EQ(read_file(outside_ / "secret"), "secret");
  // "secret" is the first entry and the count is one, so no new file, folder or renamed journal
  // arrived through any of the links.
  EXPECT_EQ(fs::directory_iterator(outside_)->path().filename(), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(root_ / "nowhere.bean"));
  EXPECT_EQ(read_file(root_ / "main.bean"), "main");

  // Inside the root a link is simply followed.
  ASSERT_TRUE(store_->write("acc/cash.bean", "cash"));
  EXPECT_EQ(read_file(root_ / "accounts/cash.bean"), "cash");
  EXPECT_TRUE(store_->is_file("acc/cash.bean"));
}

// Removing or renaming a link inside the root acts on the link, never on what it points to.
TEST_F(LocalStoreTest, RemoveAndRenameActOnALinkItself) {
  write_file(root_ / "main.bean", "main");
  fs::create_symlink("main.bean", root_ / "alias.bean");
  fs::create_symlink("main.bean", root_ / "other.bean");
  fs::create_directory_symlink("accounts", root_ / "acc");
  write_file(root_ / "accounts/bank.bean", "bank");

  ASSERT_TRUE(store_->remove_file("alias.bean"));
  // symlink_status looks at the link itself. exists() would follow it, and would also say no if
  // main.bean had been removed and the link left behind.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root_ / "alias.bean")));
  ASSERT_TRUE(store_->rename("other.bean", "accounts/moved.bean"));
  // Once moved, the relative target "main.bean" is looked up in accounts, where there is none. The
  // link now dangles, so a check that followed it would wrongly find nothing.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root_ / "accounts/moved.bean")));
  // Renaming onto a link replaces the link, not its target.
  write_file(root_ / "new.bean", "new");
  fs::create_symlink("main.bean", root_ / "target.bean");
  ASSERT_TRUE(store_->rename("new.bean", "target.bean"));
  EXPECT_EQ(read_file(root_ / "target.bean"), "new");
  EXPECT_EQ(read_file(root_ / "main.bean"), "main");
  // A link to a folder on the way is followed; only the last component is kept as it is.
  ASSERT_TRUE(store_->remove_file("acc/bank.bean"));
  EXPECT_FALSE(fs::exists(root_ / "accounts/bank.bean"));
  // The last component is the link, so it goes as a file does although it leads to a folder. The
  // folder behind it must remain.
  ASSERT_TRUE(store_->remove_file("acc"));
  EXPECT_TRUE(fs::is_directory(root_ / "accounts"));
}

TEST_F(LocalStoreTest, RemovesADeepTreeWithLittleStackAndFewDescriptorsWithoutFollowingLinks) {
  // Each level holds a file, and some a link to a folder outside the ledger.
  write_file(outside_ / "keep.txt", "keep");
  constexpr int kDepth = 400;
  ASSERT_EQ(::mkdir((root_ / "deep").c_str(), 0755), 0);
  int dir = ::open((root_ / "deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  // dir is the current level's folder and gives way to its child "d", so building the tree holds
  // at most two of its descriptors at once. The "out" links fall on levels 0, 100, 200 and 300; a
  // removal that followed one of them would delete keep.txt.
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(::mkdirat(dir, "d", 0755), 0);
    const int file = ::openat(dir, "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    if (level % 100 == 0) {
      ASSERT_EQ(::symlinkat(outside_.c_str(), dir, "out"), 0);
    }
    const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY);
    ::close(dir);
    ASSERT_GE(next, 0);
    dir = next;
  }
  ::close(dir);

  // On a thread with a small stack, and with room for a few dozen descriptors only.
  struct Removal {
    // A thread takes a single pointer, so the store and the place for the result travel together.
    // The result is read after the join, which is why it needs no lock.
    LocalStore* store;
    Result<void, IoError> result;
  } removal{store_.get(), {}};
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  struct rlimit low = limit;
  // Only the soft limit is lowered; the hard one stays, so the old value can be set again without
  // privileges. Descriptors already open count towards the 32, and a removal that kept one open
  // per level would need 400.
  low.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // 64 KiB over 400 levels leaves about 160 bytes a level, too little for a removal that calls
  // itself once per folder with a buffer or directory state in each frame.
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  const int started = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* r = static_cast<Removal*>(arg);
        r->result = r->store->remove_dir_all("deep");
        return nullptr;
      },
      &removal);
  ::pthread_attr_destroy(&attr);
  if (started == 0) ::pthread_join(thread, nullptr);
  // The limit comes back before any check on the removal, since a failed ASSERT returns at once
  // and would leave the tests that follow with 32 descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_EQ(started, 0);
  ASSERT_TRUE(removal.result) << removal.result.error().message;
  EXPECT_FALSE(fs::exists(root_ / "deep"));
  EXPECT_EQ(read_file(outside_ / "keep.txt"), "keep");
}

TEST_F(LocalStoreTest, TheRootItselfIsNeverRemoved) {
  write_file(root_ / "main.bean", "main");
  // "self" is a link below the root that leads back to it. A link to another folder can be removed
  // as a link, but this one is refused by both remove calls, just as the plain spellings of the
  // root are.
  fs::create_directory_symlink(root_, root_ / "self");
  for (const char* rel : {"", ".", "./", "self"}) {
    SCOPED_TRACE(rel);
    auto removed = store_->remove_dir_all(rel);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, IoErrorKind::PermissionDenied);
    EXPECT_FALSE(store_->remove_file(rel));
  }
  EXPECT_EQ(read_file(root_ / "main.bean"), "main");
}

TEST_F(LocalStoreTest, FileOperationsRoundTrip) {
  ASSERT_TRUE(store_->create_dir_all("a/b/c"));
  ASSERT_TRUE(store_->create_dir_all("a/b"));  // existing folder is no error
  // Three bytes with a NUL in the middle: content handled as a C string would come back as "x",
  // and the size checked below would be 1.
  ASSERT_TRUE(store_->write("a/b/c/f.bean", std::string("x\0y", 3)));
  auto bytes = store_->read("a/b/c/f.bean");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string("x\0y", 3));

  auto st = store_->stat("a/b/c/f.bean");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 3u);
  EXPECT_TRUE(st->is_file);
  EXPECT_FALSE(st->is_dir);
  EXPECT_TRUE(st->modified.has_value());
  EXPECT_TRUE(store_->is_dir("a/b"));

  ASSERT_TRUE(store_->write("g.bean", "old"));
  ASSERT_TRUE(store_->rename("a/b/c/f.bean", "g.bean"));  // replaces the target
  EXPECT_EQ(read_file(root_ / "g.bean"), std::string("x\0y", 3));
  EXPECT_FALSE(store_->exists("a/b/c/f.bean"));

  ASSERT_TRUE(store_->remove_file("g.bean"));
  ASSERT_TRUE(store_->remove_dir_all("a"));
  EXPECT_FALSE(fs::exists(root_ / "a"));

  // Each call runs while the table is built and its error is taken straight away, so every row
  // must be an operation that fails. The last row also fixes that write() does not create missing
  // folders.
  struct {
    const char* what;
    IoError error;
  } missing[] = {
      {"read", store_->read("none.bean").error()},
      {"stat", store_->stat("none.bean").error()},
      {"remove_file", store_->remove_file("none.bean").error()},
      {"remove_dir_all", store_->remove_dir_all("none").error()},
      {"write without folder", store_->write("none/x.bean", "x").error()},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.what);
    EXPECT_EQ(m.error.kind, IoErrorKind::NotFound);
    EXPECT_EQ(m.error.message.find(root_.string()), std::string::npos) << "no path in messages";
  }
}

TEST_F(LocalStoreTest, ReadRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo((root_ / "pipe.bean").c_str(), 0600), 0);
  auto pipe = store_->read("pipe.bean");  // must come back, not wait for a writer
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind, IoErrorKind::Other);
  EXPECT_FALSE(store_->read("accounts"));
}

// A file hashed in pieces gives what reading it whole and hashing gives, and is refused as a read
// is.
TEST_F(LocalStoreTest, HashingAFileMatchesReadingIt) {
  std::string big(200000, 'x');
  // Every 97th byte takes the low eight bits of its index: 0 at 0, 97 at 97, 194 at 194. The text
  // so holds NULs and bytes above 127, and its pieces differ, which a run of one letter would not
  // ensure; pieces hashed twice or in the wrong order would then show.
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>(i & 0xff);
  // The sizes are 0, 18 and 200000 bytes, so an empty file must hash as the empty text does, and
  // the large one is meant to span several pieces.
  for (const std::string& text : {std::string(), std::string("2024-01-01 open A\n"), big}) {
    SCOPED_TRACE(text.size());
    ASSERT_TRUE(store_->write("h.bean", text));
    auto hashed = store_->hash_stat("h.bean");
    auto read = store_->read_stat("h.bean");
    ASSERT_TRUE(hashed);
    ASSERT_TRUE(read);
    EXPECT_EQ(hashed->hash, siphash13(read->bytes));
    EXPECT_EQ(hashed->stat.size, text.size());
    EXPECT_EQ(hashed->stat.modified, read->stat.modified);
  }
  EXPECT_EQ(store_->hash_stat("none.bean").error().kind, IoErrorKind::NotFound);
  ASSERT_EQ(::mkfifo((root_ / "pipe.bean").c_str(), 0600), 0);
  EXPECT_EQ(store_->hash_stat("pipe.bean").error().kind, IoErrorKind::Other);
  EXPECT_FALSE(store_->hash_stat("accounts"));
}

// One buffer read into again and again, as a load's reading threads do: each file comes out
// exact, and a file a little larger than the one before it goes into the same memory.
TEST_F(LocalStoreTest, ABufferReadIntoAgainHoldsEachFileExactly) {
  auto text_of = [](std::size_t size, char fill) {
    std::string text(size, fill);
    for (std::size_t i = 0; i < size; i += 101) text[i] = '\n';
    return text;
  };
  const std::size_t mb = std::size_t{1} << 20;
  std::string buffer;
  const char* first = nullptr;
  struct Case {
    std::size_t size;
    char fill;
    bool same_memory;  // as the read before it
  };
  // The second file is 4000 bytes larger than the first, so the first read must leave spare room
  // in the buffer. A file of 100 bytes or none must not give the memory back. A false flag demands
  // nothing: at 3 MiB the buffer may move, and the address is merely noted for the next row.
  const Case cases[] = {{mb + 1000, 'a', false}, {mb + 5000, 'b', true}, {100, 'c', true},
                        {3 * mb, 'd', false},    {0, 'e', true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text = text_of(c.size, c.fill);
    ASSERT_TRUE(store_->write("r.bean", text));
    auto stat = store_->read_stat_into("r.bean", buffer);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->size, c.size);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(buffer == text);
    if (first != nullptr && c.same_memory) {
      EXPECT_EQ(buffer.data(), first);
    }
    first = buffer.data();
  }
}

TEST_F(LocalStoreTest, LimitedReadsStopOneBytePastTheLimitAndKeepTheSandbox) {
  fs::create_directories(root_ / "a");
  write_file(root_ / "a/small.txt", "12345");
  write_file(outside_ / "out.txt", "out");
  fs::create_symlink("small.txt", root_ / "a/file-link.txt");
  fs::create_symlink(outside_ / "out.txt", root_ / "a/out-link.txt");
  ASSERT_EQ(::mkfifo((root_ / "a/pipe.txt").c_str(), 0600), 0);
  // Sparse: as large as a file swapped in for a small one, without using the disk.
  fs::resize_file(root_ / "a/small.txt", 5);
  write_file(root_ / "a/huge.txt", "");
  fs::resize_file(root_ / "a/huge.txt", std::uintmax_t{1} << 30);
  struct Case {
    const char* rel;
    std::uint64_t limit;
    std::optional<std::string> bytes;  // none: the read fails
    // Looked at only in rows without bytes. The FIFO row leaves it at Other, the kind a plain read
    // gives for a FIFO.
    IoErrorKind kind = IoErrorKind::Other;
  } cases[] = {
      {"a/small.txt", 5, "12345"},
      {"a/small.txt", 4, "12345"},  // one byte past the limit tells the longer file
      {"a/small.txt", 2, "123"},
      {"a/huge.txt", 1000, std::string(1001, '\0')},
      {"a/file-link.txt", 5, "12345"},
      {"a/out-link.txt", 5, std::nullopt, IoErrorKind::PermissionDenied},
      {"a/pipe.txt", 5, std::nullopt},  // not waited for, not read
      {"a/missing.txt", 5, std::nullopt, IoErrorKind::NotFound},
  };
  // For "12345", limit 5 gives five bytes, so the file fits. Limit 4 gives five and limit 2 gives
  // "123": each is one more than its limit, which tells the caller that the file is too long
  // without reading the rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + std::string(" limit ") + std::to_string(c.limit));
    auto read = store_->read_limited(c.rel, c.limit);
    if (!c.bytes) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, c.kind) << read.error().message;
      continue;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, *c.bytes);
  }
}

TEST_F(LocalStoreTest, ReadOfAFileTooLargeForMemoryIsAnError) {
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int mode = 0;
  // Mode 1 tells the kernel to grant memory without checking whether it exists, so the allocation
  // this test needs to see refused would succeed. If the setting cannot be read, the test goes on.
  if (overcommit >> mode && mode == 1) GTEST_SKIP() << "every allocation succeeds here";
  const int fd = ::open((root_ / "sparse.bean").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The shift is done in off_t because 1 << 42 does not fit an int.
  const int truncated = ::ftruncate(fd, off_t(1) << 42);  // 4 TiB, without using the disk
  ::close(fd);
  if (truncated != 0) GTEST_SKIP() << "the file system cannot hold such a file";
  auto read = store_->read("sparse.bean");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), IoError::from_errno(ENOMEM, ""));
}

TEST_F(LocalStoreTest, ReadDirListsEverythingInByteOrder) {
  for (const char* name : {"b.bean", "A.bean", ".hidden", "\xff.bean", "Zeta", "_x"})
    write_file(root_ / name, "");
  fs::create_directory(root_ / "sub");
  auto names = store_->read_dir("");
  ASSERT_TRUE(names);
  // Bytes compare as '.' 2E, 'A' 41, 'Z' 5A, '_' 5F, then the small letters, so "Zeta" comes
  // before "accounts". The name "\xff.bean" is not UTF-8 and is listed with the replacement
  // character EF BF BD, so what is listed no longer names the file on disk.
  const std::vector<std::string> expected = {".hidden",  "A.bean", "Zeta", "_x",
                                             "accounts", "b.bean", "sub",  "\xEF\xBF\xBD.bean"};
  EXPECT_EQ(*names, expected);
  auto empty = store_->read_dir("accounts");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(LocalStoreCreate, RootForms) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");

  auto linked = LocalStore::create(tmp / "link");
  ASSERT_TRUE(linked);
  EXPECT_EQ((*linked)->root(), tmp / "real");

  // A root that does not exist yet is accepted, and the trailing slash is dropped from it.
  auto missing = LocalStore::create(tmp / "not-yet/");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->root(), tmp / "not-yet");
  std::ostringstream text;
  text << **missing;
  EXPECT_EQ(text.str(), "LocalStore { root: \"" + (tmp / "not-yet").string() + "\" }");

  // A new ledger in a folder reached through a link: once created, its files are inside it.
  auto fresh = LocalStore::create(tmp / "link" / "new");
  ASSERT_TRUE(fresh);
  // The empty path stands for the root, so this makes sure that the ledger's own folder is there
  // before one is made inside it.
  ASSERT_TRUE((*fresh)->create_dir_all(""));
  ASSERT_TRUE((*fresh)->create_dir_all("accounts"));
  ASSERT_TRUE((*fresh)->write_atomic("accounts/main.bean", "x")) << (*fresh)->root();
  EXPECT_EQ(read_file(tmp / "real" / "new" / "accounts" / "main.bean"), "x");

  auto empty = LocalStore::create("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, IoErrorKind::InvalidInput);

  // A NUL byte would cut the root short and open the folder above.
  auto cut = LocalStore::create(fs::path((tmp / "real").string() + std::string("\0zz", 3)));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, IoErrorKind::InvalidInput);

  auto opened = LocalStoreProvider().open(tmp / "real");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->root(), tmp / "real");
}

TEST_F(LocalStoreTest, AtomicWriteRefusals) {
  write_file(root_ / "ro.bean", "original");
  // A rename needs write permission on the folder and not on the file it replaces, so the system
  // alone would let a read-only journal be replaced. The store has to look at the file's mode
  // itself.
  fs::permissions(root_ / "ro.bean",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  struct {
    const char* rel;
    const char* message;
  } cases[] = {
      {"", "路径没有父目录"},
      {"missing/x.bean", "父目录不存在"},
      {"ro.bean", "目标只读"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto written = store_->write_atomic(c.rel, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), IoError::permission_denied(c.message));
  }
  EXPECT_EQ(read_file(root_ / "ro.bean"), "original");
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  // The root's parent holds just the root and outside_. A temporary file made for the empty path,
  // whose parent is that folder, would raise the count to 3.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 2)
      << "nothing written beside the root";
}

TEST_F(LocalStoreTest, ABoundStoreWorksInItsFolderWhateverItsPathNamesLater) {
  const int folder = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The test closes its own descriptor right after this call, so the store needs a hold of its own
  // on the folder to go on working.
  ASSERT_TRUE(store_->bind_folder(folder));
  ::close(folder);
  // Moved away and copied back: the store goes on in the folder it was bound to.
  const fs::path moved = tmp_.path() / "moved";
  fs::rename(root_, moved);
  // A proper ledger folder stands at the old path again, so a store that worked by path would
  // succeed here and put a.bean in the wrong place.
  fs::create_directories(root_ / "accounts");
  ASSERT_TRUE(store_->write_atomic("a.bean", "one"));
  EXPECT_EQ(read_file(moved / "a.bean"), "one");
  EXPECT_FALSE(fs::exists(root_ / "a.bean"));
  // Deleted and replaced by a link elsewhere: nothing is read or written through the path.
  fs::remove_all(moved);
  fs::remove_all(root_);
  // The bound folder is gone and the path now leads to outside_. Each operation must fail; the
  // count of one below is b.bean alone.
  fs::create_directory_symlink(outside_, root_);
  write_file(outside_ / "b.bean", "theirs");
  EXPECT_FALSE(store_->read("b.bean"));
  auto written = store_->write_atomic("a.bean", "two");
  ASSERT_FALSE(written);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  EXPECT_FALSE(store_->create_dir_all("x"));
  EXPECT_FALSE(fs::exists(outside_ / "x"));
}

TEST_F(LocalStoreTest, WithoutDescriptorsNothingReadsAsMissing) {
  write_file(root_ / "main.bean", "");
  auto fresh = LocalStore::create(root_);
  ASSERT_TRUE(fresh);
  // Every descriptor this process may have, taken.
  std::vector<int> taken;
  // Stops at the first open that fails, which is when no descriptor is left for the calls below.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  // The answer has three forms: an error, an empty optional for a missing file, and a filled one.
  // Running out of descriptors must give the error, or a caller would take an existing journal for
  // absent.
  auto main = stat_if_present(**fresh, "main.bean");
  auto accounts = stat_if_present(**fresh, "accounts");
  auto written = (*fresh)->write_atomic("x.bean", "x");
  // Descriptors are given back before the first check, because a failed ASSERT returns at once and
  // would leave the process without them.
  for (int fd : taken) ::close(fd);
  ASSERT_FALSE(main);
  EXPECT_NE(main.error().message.find("Too many open files"), std::string::npos)
      << main.error().message;
  ASSERT_FALSE(accounts);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("Too many open files"), std::string::npos)
      << written.error().message;
  // With descriptors again, the same questions get their real answers.
  EXPECT_TRUE(stat_if_present(**fresh, "main.bean").value().has_value());
  EXPECT_FALSE(stat_if_present(**fresh, "missing.bean").value().has_value());
  EXPECT_TRUE((*fresh)->write_atomic("x.bean", "x"));
}

TEST_F(LocalStoreTest, AtomicWriteReplacesWholeAndCleansUp) {
  // The old text is far longer than the new, so a write over it in place would leave a tail of 'o'
  // behind.
  write_file(root_ / "main.bean", std::string(100000, 'o'));
  ASSERT_TRUE(store_->write_atomic("main.bean", "short\n"));
  EXPECT_EQ(read_file(root_ / "main.bean"), "short\n");
  ASSERT_TRUE(store_->write_atomic("accounts/new.bean", "new\n"));
  EXPECT_EQ(read_file(root_ / "accounts/new.bean"), "new\n");

  // A journal kept private stays private after it is replaced.
  fs::permissions(root_ / "main.bean", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(store_->write_atomic("main.bean", "again\n"));
  EXPECT_EQ(fs::status(root_ / "main.bean").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // A failed rename (the target is a folder) leaves no temporary file.
  auto onto_dir = store_->write_atomic("accounts", "x");
  ASSERT_FALSE(onto_dir);
  std::vector<std::string> expected = {"accounts", "main.bean"};
  // read_dir lists hidden names too, so a temporary file left by the failed write would appear
  // here.
  EXPECT_EQ(*store_->read_dir(""), expected);
}

// Collects the names created in a folder while `action` runs.
std::vector<std::string> created_names(const fs::path& dir, const std::function<void()>& action) {
  // Non-blocking, so the read loop ends once the queued events are used up; otherwise the last
  // read would wait for more.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  // The watch must be in place before the action runs. IN_CREATE covers names made in the folder;
  // a name that arrives by rename is a different event and is not collected.
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE), 0);
  action();
  std::vector<std::string> names;
  // Events are read in place through a cast pointer, so the buffer needs their alignment.
  alignas(inotify_event) char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len > 0) names.emplace_back(ev->name);
      // Events vary in length: a fixed header, then len bytes of name including its padding.
      // Stepping by the header alone would land inside the name.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(fd);
  return names;
}

TEST_F(LocalStoreTest, TemporaryNamesCarryPidAndCounter) {
  const std::string prefix = ".main.bean.tmp-" + std::to_string(::getpid()) + "-";
  auto names = created_names(root_, [&] {
    ASSERT_TRUE(store_->write_atomic("main.bean", "1"));
    ASSERT_TRUE(store_->write_atomic("main.bean", "2"));
  });
  // The target itself only ever appears by rename.
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(names[0].rfind(prefix, 0), 0u) << names[0];
  // The counter belongs to the process and earlier writes may have moved it on, so its value is
  // read from the first name and the rest is reckoned from there.
  const auto n = std::stoull(names[0].substr(prefix.size()));
  EXPECT_EQ(names[1], prefix + std::to_string(n + 1));

  // Leftovers of a killed process with the same pid are skipped, not overwritten or followed.
  write_file(root_ / (prefix + std::to_string(n + 2)), "leftover");
  // A dangling link takes up the name as well. Creating a file through it would make
  // outside_/planted, so n + 2 and n + 3 must both be passed over and n + 4 used.
  fs::create_symlink(outside_ / "planted", root_ / (prefix + std::to_string(n + 3)));
  names = created_names(root_, [&] { ASSERT_TRUE(store_->write_atomic("main.bean", "3")); });
  EXPECT_EQ(names, std::vector<std::string>{prefix + std::to_string(n + 4)});
  EXPECT_EQ(read_file(root_ / "main.bean"), "3");
  EXPECT_EQ(read_file(root_ / (prefix + std::to_string(n + 2))), "leftover");
  EXPECT_FALSE(fs::exists(outside_ / "planted"));

  // A file name that is not UTF-8 gives way to "ledger".
  names = created_names(root_, [&] { ASSERT_TRUE(store_->write_atomic("\xff", "4")); });
  ASSERT_EQ(names.size(), 1u);
  // The counter runs on across target names: n + 4 went to main.bean, so this file gets n + 5.
  EXPECT_EQ(names[0], ".ledger.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n + 5));
}

TEST_F(LocalStoreTest, NamesUpToTheFileNameLimitCanBeWritten) {
  const std::string wide = "账";  // three bytes
  // The last three names are 255 bytes long: 255, 250 + 5, and 84 + 57 * 3. A temporary name adds
  // seven fixed characters and the digits of pid and counter, so 236 bytes leave 12 for digits and
  // the longer names must be shortened. In the last one a cut at a plain byte count could split a
  // character.
  for (const std::string& name : {std::string(236, 'n'), std::string(255, 'n'),
                                  std::string(250, 'n') + ".bean", std::string(84, 'x') + [&] {
                                    std::string s;
                                    for (int i = 0; i < 57; ++i) s += wide;
                                    return s;
                                  }()}) {
    SCOPED_TRACE(name.size());
    ASSERT_LE(name.size(), 255u);
    auto names = created_names(root_, [&] { ASSERT_TRUE(store_->write_atomic(name, "x")); });
    EXPECT_EQ(read_file(root_ / name), "x");
    // The temporary file fits one file name and is still known as one (hidden, with the pid).
    ASSERT_EQ(names.size(), 1u);
    EXPECT_LE(names[0].size(), 255u);
    // The pid must still be readable from the name, so shortening may take from the file name but
    // not from the ending.
    EXPECT_EQ(temp_file_owner(names[0]), ::getpid()) << names[0];
    EXPECT_TRUE(ledger_core::unicode::is_valid_utf8(names[0])) << names[0];
  }
  std::vector<std::string> left = *store_->read_dir("");
  // None of the names written here starts with a dot, so one that does would be a temporary file
  // left behind.
  EXPECT_TRUE(std::none_of(left.begin(), left.end(),
                           [](const std::string& n) { return n.front() == '.'; }));
}

}  // namespace
}  // namespace ledger_core::store
