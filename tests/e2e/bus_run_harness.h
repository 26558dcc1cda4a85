#pragma once

// Runs the real bus-run program as a child process and talks to it over pipes, one JSON line per
// command and one response line back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "programs.h"

#include "tarnwick_testing/files.h"

extern char** environ;

namespace tarnwick::e2e {

class BusRun {
 public:
  BusRun() {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    char* argv[] = {const_cast<char*>(BUS_RUN_BIN), nullptr};
    if (posix_spawn(&pid_, BUS_RUN_BIN, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  BusRun(const BusRun&) = delete;
  BusRun& operator=(const BusRun&) = delete;
  ~BusRun() {
    if (pid_ > 0) finish();
  }

  // Sends one line and returns the response line (without its line feed); empty at end of output.
  std::string send(const std::string& line) {
    post(line);
    return read_line();
  }
  // Sends one line without waiting for its answer.
  void post(const std::string& line) {
    std::fputs((line + "\n").c_str(), in_);
    std::fflush(in_);
  }
  // A command line in the form call() sends.
  static std::string command_line(const std::string& command, const nlohmann::json& input,
                                  const std::string& principal = "ui",
                                  const std::vector<std::string>& scopes = {}) {
    return nlohmann::json{
        {"command", command}, {"input", input}, {"principal", principal}, {"scopes", scopes}}
        .dump();
  }

  // Runs one command; returns the parsed response and keeps its text in last_text().
  nlohmann::json call(const std::string& command, const nlohmann::json& input = nullptr,
                      const std::string& principal = "ui",
                      const std::vector<std::string>& scopes = {}) {
    last_ = send(command_line(command, input, principal, scopes));
    auto parsed = nlohmann::json::parse(last_, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << last_;
    return parsed;
  }
  const std::string& last_text() const { return last_; }
  pid_t pid() const { return pid_; }

  // Ends the process at once, whatever it is doing, and waits for it.
  void kill() {
    ::kill(pid_, SIGKILL);
    std::fclose(in_);
    std::fclose(out_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Closes the child's input and returns its exit status (-1 when it did not exit normally).
  int finish() {
    std::fclose(in_);
    std::string rest;
    while (!(rest = read_line()).empty()) ADD_FAILURE() << "unexpected output: " << rest;
    std::fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string read_line() {
    std::string line;
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::string last_;
};

using TempFolder = tarnwick::testing::TempDir;
using tarnwick::testing::read_file;
using tarnwick::testing::write_file;

}  // namespace tarnwick::e2e
