/*
 * Checks the built-in window configuration and the choice of start page: the development address,
 * an installed index.html or the built-in notice. The page test works in a temporary folder laid
 * out like an installation.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "corvane_app_lib/shell/shell.h"

namespace corvane_app_lib::shell {
namespace {

namespace fs = std::filesystem;

TEST(ShellConfig, MainWindowAsConfigured) {
  const auto& c = embedded_config();
  EXPECT_EQ(c.product_name, "Tarnwick");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Tarnwick");
  EXPECT_EQ(c.window.width, 1080);
  EXPECT_EQ(c.window.height, 720);
  EXPECT_EQ(c.window.min_width, 860);
  EXPECT_EQ(c.window.min_height, 560);
  EXPECT_EQ(c.dev_url, "http://127.0.0.1:1420/");
}

TEST(ShellConfig, PageComesFromTheDevServerTheDistFolderOrTheBuiltInNotice) {
  char tmpl[] = "/tmp/shell-page-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // A copy, because embedded_config() returns a reference to one constant object shared by the
  // process.
  AppConfig config = embedded_config();
  // Taken relative to bin: bin/../share/tarnwick/dist is normalised to share/tarnwick/dist beside
  // bin, so the paths expected below contain no "..".
  config.dist_dir = "../share/tarnwick/dist";
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);

  config.development = true;
  EXPECT_EQ(resolve_page(config, bin).url, "http://127.0.0.1:1420/");

  config.development = false;
  // No front end installed: a short built-in page says so, and names the folder looked in.
  auto missing = resolve_page(config, bin);
  EXPECT_TRUE(missing.url.empty());
  EXPECT_NE(missing.html.find("No front end is installed"), std::string::npos);
  EXPECT_NE(missing.html.find("<code>" + (dir / "share/tarnwick/dist").string() + "</code>"),
            std::string::npos)
      << missing.html;

  // The same configuration now gives a file URL, since the file is looked up anew on each call.
  fs::create_directories(dir / "share/tarnwick/dist");
  std::ofstream(dir / "share/tarnwick/dist/index.html") << "<html></html>";
  EXPECT_EQ(resolve_page(config, bin).url,
            "file://" + (dir / "share/tarnwick/dist/index.html").string());
  // Failed EXPECT checks do not end the test, so the folder is still removed after a mismatch.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane_app_lib::shell
