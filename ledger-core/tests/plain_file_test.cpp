/*
 * Checks two ways of reading a file, one by a path below a base folder and one by a direct path,
 * against a real folder tree that is built again for each test. One table gives each path the
 * bytes or the exact error expected, and both readers are asked about it where the same answer
 * must come out. A second table fixes how many bytes a limit lets through.
 */
#include "ledger_core/plain_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tarnwick_testing/files.h"

namespace ledger_core::plain_file {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::TempDir;
using tarnwick::testing::write_file;

// A folder "in" holding a file, a link to it, a folder, a link to the folder, a FIFO and a link
// to a file outside "in".
class PlainFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "in" / "sub");
    write_file(dir / "in" / "sub" / "f.txt", "inside");
    write_file(dir / "outside.txt", "outside");
    fs::create_symlink(dir / "outside.txt", dir / "in" / "out-link");
    // The target is relative to the link's own folder, so this link stays inside "in". It is
    // refused all the same: what counts is that it is a link, not where it leads.
    fs::create_symlink("f.txt", dir / "in" / "sub" / "near-link");
    fs::create_directory_symlink(dir / "in" / "sub", dir / "in" / "sub-link");
    ASSERT_EQ(::mkfifo((dir / "in" / "fifo").c_str(), 0600), 0);
  }
  TempDir dir;
};

TEST_F(PlainFileTest, ReadsRegularFilesOnlyAndNeverThroughALink) {
  const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
  struct Case {
    std::string rel;
    std::string bytes;  // when the read succeeds
    std::error_code error;
  } cases[] = {
      {"sub/f.txt", "inside", {}},
      {"out-link", "", missing},
      {"sub/near-link", "", missing},
      {"sub-link/f.txt", "", missing},
      {"sub", "", std::make_error_code(std::errc::is_a_directory)},
      {"fifo", "", std::make_error_code(std::errc::invalid_argument)},
      {"nothing", "", missing},
      {"../outside.txt", "", std::make_error_code(std::errc::invalid_argument)},
      {"sub/f.txt/x", "", std::make_error_code(std::errc::not_a_directory)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto below = read_below(dir / "in", c.rel, 100);
    if (c.error) {
      ASSERT_FALSE(below);
      EXPECT_EQ(below.error(), c.error) << below.error().message();
    } else {
      ASSERT_TRUE(below) << below.error().message();
      EXPECT_EQ(*below, c.bytes);
    }
    // A link before the last component is only refused below a base.
    if (c.rel.find('/') != std::string::npos) continue;
    auto direct = read(dir / "in" / c.rel, 100);
    EXPECT_EQ(direct.has_value(), !c.error);
    if (!direct) {
      EXPECT_EQ(direct.error(), c.error);
    }
  }
}

TEST_F(PlainFileTest, ReadsAtMostOneByteBeyondTheLimit) {
  write_file(dir / "big", std::string(1000, 'x'));
  struct Case {
    std::uint64_t limit;
    // The extra byte tells a longer file from one that fits: limit 1000 gives 1000 bytes, and
    // limit 999 also gives 1000, which is more than 999. With UINT64_MAX, limit + 1 would wrap to
    // 0, and the whole file must still come back.
    std::size_t got;
  } cases[] = {{1000, 1000}, {999, 1000}, {10, 11}, {0, 1}, {UINT64_MAX, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto bytes = read(dir / "big", c.limit);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), c.got);
  }
}

}  // namespace
}  // namespace ledger_core::plain_file
