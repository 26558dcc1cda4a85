#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "ledger_core/helper_threads.h"

namespace ledger_core {

// Runs work(i) for each i in [0, items) on this thread and at most threads - 1 of the process's
// helper threads; where fewer helpers are to be had, those there share their part. `work` throws
// nothing.
template <class Work>
void share_out(std::size_t threads, std::size_t items, const Work& work) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < items;) work(i);
  };
  using Run = decltype(run);
  HelperGroup helpers;
  for (std::size_t t = 1; t < std::min(threads, items); ++t) {
    if (!helpers.start([](void* r) { (*static_cast<Run*>(r))(); }, &run)) break;
  }
  run();
  helpers.wait();
}

}  // namespace ledger_core
