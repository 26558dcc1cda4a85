/*
 * Starts programs with their standard streams on /dev/null, and later kills them or waits for
 * their end. A Child shares a control block holding the pid, a mutex and a reaped flag; a Killer
 * refers to it weakly and does nothing once it is gone. Signals are sent under the mutex and only
 * while the child is not reaped, because the system may give a reaped child's pid to another
 * process.
 */
#include "corvane_app_lib/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace corvane_app_lib::process {

using ledger_core::make_unexpected;
using ostrel::error::IoErrorKind;
using ostrel::error::OsError;

ledger_core::Result<Child, OsError> Child::spawn(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  // The posix_spawn family returns its error code instead of setting errno, so `rc` is what gets
  // converted.
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return make_unexpected(OsError::from_errno(rc));
  }
  int rc = 0;
  for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
    rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                          0);
  }
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return make_unexpected(OsError::from_errno(rc));
  }
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  // The pointers lead into `argv_text`, so they are taken only once it is complete: adding a
  // string later could move the others.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec (no such file, not executable) as posix_spawn's own error.
  rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return make_unexpected(OsError::from_errno(rc));
  return Child(pid);
}

Child::Child(pid_t pid) : control_(std::make_shared<Control>()) { control_->pid = pid; }

Child::Child(Child&& other) noexcept : control_(std::move(other.control_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) control_ = std::move(other.control_);
  return *this;
}

Child::~Child() {
  if (!control_) return;
  std::lock_guard<std::mutex> lock(control_->mutex);
  if (control_->reaped) return;
  int status = 0;
  // WNOHANG keeps the destructor from blocking: it collects a child that has already ended, and
  // neither kills nor waits for one still running.
  if (::waitpid(control_->pid, &status, WNOHANG) == control_->pid) control_->reaped = true;
}

pid_t Child::id() const { return control_ ? control_->pid : -1; }

ledger_core::Result<void, OsError> Child::kill() {
  if (!control_) return make_unexpected(OsError::custom(IoErrorKind::InvalidInput, "进程已结束"));
  std::lock_guard<std::mutex> lock(control_->mutex);
  if (control_->reaped)
    return make_unexpected(OsError::custom(IoErrorKind::InvalidInput, "进程已结束"));
  if (::kill(control_->pid, SIGKILL) != 0) return make_unexpected(OsError::from_errno(errno));
  return {};
}

// The result is the raw wait status, not the exit code: on Linux an exit with 3 gives 768, and a
// death by SIGKILL gives 9.
ledger_core::Result<int, OsError> Child::wait() {
  if (!control_) return make_unexpected(OsError::custom(IoErrorKind::InvalidInput, "进程已结束"));
  {
    // The lock covers only this check. Held through the wait below, it would block every kill
    // until the child had ended by itself.
    std::lock_guard<std::mutex> lock(control_->mutex);
    if (control_->reaped)
      return make_unexpected(OsError::custom(IoErrorKind::InvalidInput, "进程已结束"));
  }
  // Waits for the end without reaping, so that the id stays the child's while a killer may
  // still use it; the reaping itself happens under the lock.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(control_->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return make_unexpected(OsError::from_errno(errno));
  }
  std::lock_guard<std::mutex> lock(control_->mutex);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(control_->pid, &status, 0);
    if (r == control_->pid) break;
    if (r < 0 && errno == EINTR) continue;
    return make_unexpected(OsError::from_errno(errno));
  }
  control_->reaped = true;
  return status;
}

void Child::Killer::kill() const {
  // The shared pointer keeps the control block and its mutex alive until this call is done, even
  // if the Child is destroyed meanwhile.
  auto control = control_.lock();
  if (!control) return;
  std::lock_guard<std::mutex> lock(control->mutex);
  if (!control->reaped) (void)::kill(control->pid, SIGKILL);
}

}  // namespace corvane_app_lib::process
