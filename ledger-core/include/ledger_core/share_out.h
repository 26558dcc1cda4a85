#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace ledger_core {

// Runs work(i) for each i in [0, items) on this thread and at most threads - 1 helpers; where a
// helper cannot be started, those there are share its part. `work` throws nothing.
template <class Work>
void share_out(std::size_t threads, std::size_t items, const Work& work) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < items;) work(i);
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t t = 1; t < std::min(threads, items); ++t) helpers.emplace_back(run);
  } catch (const std::system_error&) {
    // Fewer helpers, or none.
  }
  run();
  for (std::thread& t : helpers) t.join();
}

}  // namespace ledger_core
