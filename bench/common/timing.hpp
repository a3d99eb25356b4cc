// Timing shared by the benchmark programs that print "<workload> <best seconds>" lines.
#pragma once

#include <algorithm>
#include <chrono>

namespace bench {

// Best wall time of `reps` runs of `f`, after one untimed run that warms caches and allocator pools.
template <class F>
double best_of(int reps, F&& f) {
  f();
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace bench
