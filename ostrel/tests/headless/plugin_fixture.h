/*
 * Gives a test a temporary ledger folder and short ways to fill it and read it back. The other
 * helpers go through write and read, so paths stay under root() unless a test passes its own to
 * those two. Nothing is checked or parsed here, which lets a test store broken JSON on purpose.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../test_support.h"

namespace ostrel::testing {

// A ledger folder whose ".ledger" holds plugins written by the test.
class PluginLedger {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path ledger() const { return root() / ".ledger"; }
  std::filesystem::path plugins() const { return ledger() / "plugins"; }

  void write(const std::filesystem::path& path, const std::string& text) const {
    // Parent folders are made on demand, so tests need no set-up order; an existing file is
    // replaced, not appended to.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string read(const std::filesystem::path& path) const {
    // A file that cannot be opened reads as an empty string, so a test that must tell missing from
    // empty has to ask the file system.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void gate(const std::string& text) const { write(ledger() / "plugins.json", text); }
  // A plugin folder with a headless manifest of apiVersion 1 and the given main.js.
  void plugin(const std::string& folder, const std::string& id, const std::string& main_js) const {
    manifest(folder, R"({"id":")" + id + R"(","name":"N )" + id +
                         R"(","version":"1.0.0","apiVersion":1,"headless":true})");
    write(plugins() / folder / "main.js", main_js);
  }
  void manifest(const std::string& folder, const std::string& text) const {
    write(plugins() / folder / "manifest.json", text);
  }
  // The lines of ".ledger/logs/app.log".
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read(ledger() / "logs" / "app.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir_;
};

}  // namespace ostrel::testing
