#pragma once

#include <cstddef>

namespace ledger_core {

class HelperThreads;

// Work handed to the process's helper threads, waited for together. The helpers are threads kept
// between pieces of work instead of one started and ended for each part: starting a thread costs
// a few hundred microseconds on some machines, and a load shares out work in parts a few dozen
// times. They are started as first needed, up to a limit of a few per core, and end when they
// have waited a while with no work; work is only ever handed to a helper that is idle or new, never
// queued behind other work, so what is started begins at once and nothing waits on work it stands
// in the way of.
class HelperGroup {
 public:
  HelperGroup() = default;
  HelperGroup(const HelperGroup&) = delete;
  HelperGroup& operator=(const HelperGroup&) = delete;
  ~HelperGroup() { wait(); }

  // Runs fn(arg) on a helper; false, with nothing run, when every helper is busy and no more can
  // be started: the caller then does that part itself. fn must throw nothing.
  bool start(void (*fn)(void*), void* arg);

  // Waits until everything started by this group has run.
  void wait();

 private:
  friend class HelperThreads;
  HelperThreads* pool_ = nullptr;  // the helpers this group has handed work to
  std::size_t running_ = 0;        // guarded by their lock
};

// The most helper threads the process keeps.
std::size_t helper_thread_limit();

}  // namespace ledger_core
