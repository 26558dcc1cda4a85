#pragma once

// Runs the real application window under a virtual X server on a test page that drives the
// application through window.__TARNWICK__, and collects what the page got: its report, every
// answer as the text the page received, and the file dialogs it saw.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui_paths.h"

extern char** environ;

namespace tarnwick_gui {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts a process as the leader of a process group of its own, so that the whole tree it starts
// (a virtual X server, the web processes) can be ended together.
inline pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for `pid` up to `limit`; when the limit passes, kills its process group. Returns the
// wait status.
inline int wait_for(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "process " << pid << " did not end in time";
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status;
}

inline bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// A file under /proc, read with plain reads: a process that ends while it is read gives an error
// (ESRCH) that a stream buffer would throw; here it gives what was read so far.
inline std::string read_proc_file(const fs::path& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// One answer as the page received it.
struct PageAnswer {
  std::string command;
  bool ok = false;
  std::string text;  // the JSON text of the value or of the rejection
};

// A file dialog the window showed: its title and the file name it proposed.
struct ShownDialog {
  std::string title;
  std::string name;
};

struct WindowRun {
  int status = -1;
  json report;
  std::vector<PageAnswer> answers;
  std::vector<ShownDialog> dialogs;
  // From the moment the page reported (and the window was asked to close) to the program's exit.
  std::optional<std::chrono::milliseconds> exit_after_report;

  bool exited_normally() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  // The last answer to `command`; a failed test when there was none.
  PageAnswer last(std::string_view command) const {
    for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
      if (it->command == command) return *it;
    }
    ADD_FAILURE() << "no answer to " << command;
    return PageAnswer{};
  }
};

// A member of a JSON object, or null when the value is no object or lacks the member.
inline json member(const json& value, const std::string& key) {
  if (!value.is_object()) return json();
  auto it = value.find(key);
  return it == value.end() ? json() : *it;
}

// What a page step {"ok": false, "e": …} was rejected with; null for a step that succeeded.
inline json rejection(const json& step) {
  return member(step, "ok") == json(false) ? member(step, "e") : json();
}

// The answers and dialogs noted in an answers file so far.
inline void read_answers(const fs::path& file, std::vector<PageAnswer>& answers,
                         std::vector<ShownDialog>* dialogs = nullptr) {
  std::ifstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
    if (fields.size() == 4 && fields[0] == "answer") {
      answers.push_back({fields[1], fields[2] == "1", fields[3]});
    } else if (dialogs != nullptr && fields.size() >= 2 && fields[0] == "dialog") {
      dialogs->push_back({fields[1], fields.size() > 2 ? fields[2] : ""});
    }
  }
}

// A window run in progress: the virtual X server's wrapper (the leader of the run's process
// group) and the files the window writes.
struct PageRun {
  pid_t pid = -1;
  fs::path report;
  fs::path answers;

  bool reported() const { return fs::exists(report); }
  // What the page got so far.
  std::vector<PageAnswer> answers_so_far() const {
    std::vector<PageAnswer> out;
    read_answers(answers, out);
    return out;
  }
  // The window program's own process (in the run's process group), once it runs.
  std::optional<pid_t> window_pid() const {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      // Any process may end while it is read: its file then reads as empty.
      const std::string stat = read_proc_file(it->path() / "stat");
      // pid (comm) state ppid pgrp ...: the name may hold blanks, the fields after it do not.
      const auto open = stat.find('(');
      const auto close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      if (stat.substr(open + 1, close - open - 1) != "tarnwick-shell-") continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      if (pgrp == pid) return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
  }
};

// The number of threads of a process; 0 once it is gone.
inline int thread_count(pid_t pid) {
  std::istringstream in(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// Folders and environment of one window run: a data root, a runtime folder and a ledger folder of
// their own.
class WindowFolders {
 public:
  WindowFolders() {
    // Short: the host's socket path under it must fit a Unix socket address.
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("tw-gui-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "ledger");
    chmod((dir_ / "run").c_str(), 0700);
    setenv("TARNWICK_HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    // The toolkit and the web engine keep their caches and stores under the user's folders:
    // each run has its own, so that runs at the same time share none and none is the real user's.
    const std::pair<const char*, const char*> user[] = {{"HOME", "user"},
                                                        {"XDG_CACHE_HOME", "user/cache"},
                                                        {"XDG_DATA_HOME", "user/data"},
                                                        {"XDG_CONFIG_HOME", "user/config"}};
    for (const auto& [name, sub] : user) {
      fs::create_directories(dir_ / sub);
      setenv(name, (dir_ / sub).c_str(), 1);
    }
    setenv("TARNWICK_HOST_BIN", OSTREL_BIN, 1);
    // The web process sandbox cannot start as root inside a container.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  }
  ~WindowFolders() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  WindowFolders(const WindowFolders&) = delete;
  WindowFolders& operator=(const WindowFolders&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path ledger() const { return dir_ / "ledger"; }

  // Shows the page file `page`, given the ledger as "root", until it reports, closes the window,
  // or `limit` passes. `screenshot` names the picture of the page's last state.
  // `query` adds parameters ("&name=value"). `watch`, when given, is called while the window runs,
  // every 20 ms.
  WindowRun run_page(const fs::path& page, const std::string& screenshot,
                     std::chrono::seconds limit = std::chrono::seconds(120),
                     const std::string& query = "",
                     const std::function<void(const PageRun&)>& watch = {}) const {
    return finish(start_page(page, screenshot, query), limit, watch);
  }

  // Starts a window run as run_page does, without waiting for it; several may run at once.
  PageRun start_page(const fs::path& page, const std::string& screenshot,
                     const std::string& query = "") const {
    static int runs = 0;
    const std::string n = std::to_string(runs++);
    const std::string url = "file://" + page.string() + "?root=" + ledger().string() + query;
    PageRun run;
    run.report = dir_ / ("report-" + n + ".json");
    run.answers = dir_ / ("answers-" + n + ".tsv");
    fs::remove(run.report);
    fs::remove(run.answers);
    run.pid = spawn({"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", SHELL_SMOKE_BIN, url,
                     run.report.string(), screenshot, run.answers.string()});
    EXPECT_GT(run.pid, 0);
    return run;
  }

  // Waits for a started run up to `limit` (then ends its process group) and collects it.
  WindowRun finish(const PageRun& page, std::chrono::seconds limit,
                   const std::function<void(const PageRun&)>& watch = {}) const {
    WindowRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<std::chrono::steady_clock::time_point> reported;
    for (;;) {
      if (waitpid(page.pid, &run.status, WNOHANG) != 0) break;
      if (!reported && page.reported()) reported = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-page.pid, SIGKILL);
        waitpid(page.pid, &run.status, 0);
        ADD_FAILURE() << "process " << page.pid << " did not end in time";
        break;
      }
      if (watch) watch(page);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (reported) {
      run.exit_after_report = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - *reported);
    }
    std::ifstream in(page.report);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    run.report = json::parse(text, nullptr, false);
    read_answers(page.answers, run.answers, &run.dialogs);
    return run;
  }

  // Starts a host for the ledger as a user would by hand and waits for its ready line.
  pid_t start_host() const {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t host = spawn({OSTREL_BIN, "--root", ledger().string()}, out[1]);
    close(out[1]);
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
    }
    close(out[0]);
    return host;
  }

 private:
  fs::path dir_;
};

// A test page of the window tests.
inline fs::path test_page(const std::string& name) { return fs::path(SHELL_TEST_PAGES) / name; }

// Where the picture named `name` of a page's last state is kept, beside the test program.
inline std::string screenshot_path(const std::string& name) {
  return (fs::path(SHELL_SMOKE_OUT_DIR) / (name + ".png")).string();
}

}  // namespace tarnwick_gui
