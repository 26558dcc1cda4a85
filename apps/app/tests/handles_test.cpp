/*
 * Exercises the handles that stand for files picked in a dialog, and the opening of external
 * links. A dialog answer is scripted first, a pick or save call turns it into a handle string, and
 * a later read or write exchanges that handle for the file. The handle store and recording dialogs
 * are shared within one test, so the order of scripting and calls decides which path a handle
 * names. Link tests use a recording opener instead of a real one.
 */
#include "corvane_app_lib/handles.h"

#include <unistd.h>

#include "support.h"
#include "test_shell.h"

namespace corvane_app_lib::handles {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class HandlesTest : public ::testing::Test {
 protected:
  // Scripts one answer and consumes it at once, so it adds a handle without disturbing later
  // dialogs. The path need not exist, which lets tests use it for write targets too.
  std::string handle_for(const fs::path& path) {
    dialogs.script_dialog(std::optional<fs::path>(path));
    auto h = ui_pick_file(handles, dialogs, std::nullopt);
    EXPECT_TRUE(h);
    return *h;
  }
  HandleStore handles;
  testing::RecordingHandle dialogs;
  TempDir dir;
};

TEST_F(HandlesTest, HandlesCountFromZeroAndServeOneUseEach) {
  const std::string pid = std::to_string(::getpid());
  write_file(dir / "in.txt", "你好");
  // Answers are used in the order they were scripted: the pick receives in.txt and the save
  // receives out.txt.
  dialogs.script_dialog(std::optional<fs::path>(dir / "in.txt"));
  dialogs.script_dialog(std::optional<fs::path>(dir / "out.txt"));
  auto first = ui_pick_file(handles, dialogs, std::string("导入"));
  auto second = ui_save_file(handles, dialogs, std::nullopt);
  ASSERT_TRUE(first && second);
  // Both kinds of dialog draw from one counter, so the save handle follows the pick handle as
  // number 1.
  EXPECT_EQ(*first, "ui-" + pid + "-0");
  EXPECT_EQ(*second, "ui-" + pid + "-1");
  const auto shown = dialogs.dialogs_shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "导入");
  EXPECT_TRUE(shown[0].filters.empty());
  EXPECT_EQ(shown[1].title, "");
  // Choosing a save target creates nothing; the file appears only with the write below.
  EXPECT_FALSE(fs::exists(dir / "out.txt"));

  EXPECT_EQ(*ui_read_picked(handles, *first), "你好");
  EXPECT_EQ(ui_read_picked(handles, *first).error(), invalid_handle());
  ASSERT_TRUE(ui_write_picked(handles, *second, "data"));
  EXPECT_EQ(read_file(dir / "out.txt"), "data");
  EXPECT_EQ(ui_write_picked(handles, *second, "again").error(), invalid_handle());
  EXPECT_EQ(ui_read_picked(handles, "ui-1-999").error(), invalid_handle());
}

TEST_F(HandlesTest, DialogsClosedOrGivingNoPath) {
  // An empty optional means the dialog was dismissed, while an error means a choice was made that
  // gives no local path.
  dialogs.script_dialog(std::optional<fs::path>());
  dialogs.script_dialog(ledger_core::make_unexpected(std::string("a portal URI")));
  EXPECT_EQ(ui_pick_file(handles, dialogs, std::nullopt).error(),
            ApiError::make("cancelled", "用户取消了选择"));
  EXPECT_EQ(ui_save_file(handles, dialogs, std::nullopt).error(),
            ApiError::make("invalid_path", "无法读取所选路径：a portal URI"));
}

TEST_F(HandlesTest, HandlesAreNotTiedToTheDialogKindAndFailuresUseThemUp) {
  // A save handle whose file does not exist yet cannot be read, and is gone afterwards.
  dialogs.script_dialog(std::optional<fs::path>(dir / "new.txt"));
  auto h = ui_save_file(handles, dialogs, std::nullopt);
  ASSERT_TRUE(h);
  auto missing = ui_read_picked(handles, *h);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "picked_unavailable");
  EXPECT_EQ(missing.error().message.rfind("无法读取所选文件：", 0), 0u);
  EXPECT_EQ(ui_read_picked(handles, *h).error(), invalid_handle());

  // These two bytes are not valid UTF-8, so the file exists but cannot be returned as text.
  write_file(dir / "bad.txt", "\xff\xfe");
  EXPECT_EQ(ui_read_picked(handles, handle_for(dir / "bad.txt")).error().code,
            "picked_unavailable");
  // The parent folders do not exist and the write does not create them.
  EXPECT_EQ(ui_write_picked(handles, handle_for(dir / "no/such/folder.txt"), "x").error().code,
            "picked_write_failed");
}

TEST_F(HandlesTest, SizeLimits) {
  // The limit is inclusive: exactly kMaxPickedBytes is read, and one byte more is refused.
  write_file(dir / "exact.txt", std::string(kMaxPickedBytes, 'a'));
  EXPECT_EQ(ui_read_picked(handles, handle_for(dir / "exact.txt"))->size(), kMaxPickedBytes);
  write_file(dir / "over.txt", std::string(kMaxPickedBytes + 1, 'a'));
  EXPECT_EQ(ui_read_picked(handles, handle_for(dir / "over.txt")).error(),
            ApiError::make("picked_too_large", "所选文件超过 10MB"));

  // Refused content leaves the handle usable for a smaller write.
  const std::string h = handle_for(dir / "out.txt");
  // The size is checked before the handle is used up, unlike the failed read of a missing file,
  // which consumes it.
  EXPECT_EQ(ui_write_picked(handles, h, std::string(kMaxPickedBytes + 1, 'b')).error(),
            ApiError::make("picked_too_large", "写入内容超过 10MB"));
  ASSERT_TRUE(ui_write_picked(handles, h, "small"));
  EXPECT_EQ(read_file(dir / "out.txt"), "small");
}

TEST(OpenExternal, OnlyHttpsAndMailtoReachTheOpener) {
  // Surrounding white space is trimmed, including the wide space U+3000, and the scheme is matched
  // without regard to case but passed on as written. The NUL cases give an explicit length because
  // a plain literal would end at the NUL: 19 characters, the NUL and 6 more make 26.
  const struct {
    std::string url;
    std::optional<std::string> opened;  // none: refused as unsafe
  } cases[] = {
      {"https://example.org/a?b", "https://example.org/a?b"},
      {"  HTTPS://x\n", "HTTPS://x"},
      {"MailTo:someone@example.org", "MailTo:someone@example.org"},
      {"\u3000https://x", "https://x"},
      {"http://x", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"example.org", std::nullopt},
      {"https:/x", std::nullopt},
      // The opener would see the link cut at the NUL.
      {std::string("https://example.org\0.evil/", 26), std::nullopt},
      {std::string("mailto:a@example.org\0", 21), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A new opener for each case keeps links from earlier cases out of the comparison.
    testing::RecordingOpener opener;
    auto got = ui_open_external(opener, c.url);
    if (c.opened) {
      EXPECT_TRUE(got);
      EXPECT_EQ(opener.uris, std::vector<std::string>{*c.opened});
    } else {
      EXPECT_EQ(got.error(), ApiError::make("unsafe_url", "只允许 https 或 mailto 链接"));
      EXPECT_TRUE(opener.uris.empty());
    }
  }
  testing::RecordingOpener failing;
  failing.failure = "no browser";
  EXPECT_EQ(ui_open_external(failing, "https://x").error(),
            ApiError::make("open_external_failed", "无法打开链接：no browser"));
}

}  // namespace
}  // namespace corvane_app_lib::handles
