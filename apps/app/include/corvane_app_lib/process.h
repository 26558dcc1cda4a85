#pragma once

// Child processes of the application: started with their standard streams on the null device,
// ended with SIGKILL and reaped with waitpid. The only place that starts programs.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ledger_core/result.h"
#include "ostrel/error.h"

namespace corvane_app_lib::process {

class Child {
 public:
  // Starts `program` with `args` (argv[1..]), inheriting the environment, with standard input,
  // output and error connected to /dev/null. The error is the operating system's.
  static ledger_core::Result<Child, ostrel::error::OsError> spawn(
      const std::filesystem::path& program, const std::vector<std::string>& args);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Reaps a child that was neither waited for nor killed only if it has already ended; a child
  // still running is left alone (it is the caller's to kill).
  ~Child();

  pid_t id() const { return pid_; }
  // Sends SIGKILL. Fails when the child was already reaped.
  ledger_core::Result<void, ostrel::error::OsError> kill();
  // Waits for the child to end and returns its wait status.
  ledger_core::Result<int, ostrel::error::OsError> wait();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace corvane_app_lib::process
