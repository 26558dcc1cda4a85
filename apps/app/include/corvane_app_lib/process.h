#pragma once

// Child processes of the application: started with their standard streams on the null device,
// ended with SIGKILL and reaped with waitpid. The only place that starts programs.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ledger_core/result.h"
#include "ostrel/error.h"

namespace corvane_app_lib::process {

class Child {
  struct Control;

 public:
  // Kills the child from any thread, whoever owns it, for as long as it has not been reaped:
  // never a process that took the child's id after it.
  class Killer {
   public:
    Killer() = default;
    // Sends SIGKILL unless the child was reaped already; does nothing for an empty killer.
    void kill() const;

   private:
    friend class Child;
    explicit Killer(std::weak_ptr<Control> control) : control_(std::move(control)) {}
    std::weak_ptr<Control> control_;
  };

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

  pid_t id() const;
  // Sends SIGKILL. Fails when the child was already reaped.
  ledger_core::Result<void, ostrel::error::OsError> kill();
  // Waits for the child to end and returns its wait status.
  ledger_core::Result<int, ostrel::error::OsError> wait();
  Killer killer() const { return Killer(control_); }

 private:
  struct Control {
    std::mutex mutex;  // held to kill and to reap, never while waiting for the end
    pid_t pid = -1;
    bool reaped = false;
  };
  explicit Child(pid_t pid);
  std::shared_ptr<Control> control_;
};

}  // namespace corvane_app_lib::process
