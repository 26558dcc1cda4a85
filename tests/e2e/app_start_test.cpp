// The desktop program started where there is no display to show its window on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "programs.h"

extern char** environ;

namespace {

TEST(AppStart, WithoutADisplayItSaysOnceWhatItNeeds) {
  // The child gets a filtered copy, so the environment of the test process stays as it is.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("TARNWICK_HOME=/nonexistent/tarnwick-home");
  // These pointers borrow the buffers of the strings in `env`, so the list must be complete first:
  // a later push_back could reallocate and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char* argv[] = {const_cast<char*>(TARNWICK_BIN), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, TARNWICK_BIN, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds this write end, the read loop below would never see end of file.
  close(err[1]);
  std::string text;
  char buf[4096];
  // Draining the pipe before waitpid() keeps a child with much output from blocking on a full
  // pipe.
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  EXPECT_EQ(text,
            "failed to build Tarnwick: cannot open the display: Tarnwick needs a graphical "
            "session (set DISPLAY or WAYLAND_DISPLAY)\n");
}

}  // namespace
