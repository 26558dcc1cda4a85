// A test program built from the application's own shell code: it opens the real window on a test
// page instead of the front end, and when the page sets its title to "DONE <report>", writes the
// report to a file, saves a screenshot and closes the window like a user would.
//
//   tarnwick-shell-smoke <page url> <report file> <screenshot file>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "corvane_app_lib/run.h"
#include "corvane_app_lib/shell/shell.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: tarnwick-shell-smoke <page url> <report file> <screenshot file>\n", stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string url = argv[1];
  const std::string report = argv[2];
  const std::string screenshot = argv[3];
  bool finished = false;
  auto config = corvane_app_lib::shell::embedded_config();
  const bool shown = corvane_app_lib::run_with(
      config, corvane_app_lib::shell::PageSource{url, {}}, [&](const std::string& title) {
        if (finished || title.rfind("DONE ", 0) != 0) return;
        finished = true;
        std::ofstream(report, std::ios::binary) << title.substr(5);
        corvane_app_lib::shell::snapshot_png(
            screenshot, [](bool) { corvane_app_lib::shell::close_main_window(); });
      });
  std::fflush(nullptr);
  _exit(shown && finished ? 0 : 1);
}
