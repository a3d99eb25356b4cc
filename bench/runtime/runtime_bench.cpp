// Latency of one parallel call on all cores: palvar's parallel-for against an OpenMP `parallel for` of the same
// work, in the same process and run.
//
//   empty-16:      16 chunks whose body does nothing (pure fork/join cost)
//   stream-65536:  out[j] = in[j] * 2 + 1 over 65,536 doubles in 16 chunks of 4,096 (memory-bound body)
//
// Each side runs alone: between the sides the process sleeps long enough for the other side's idle threads to
// stop spinning (OpenMP spins after a region; palvar's workers spin 8,192 pauses, then park). The figure is the
// median over batches of the mean time per call.
// Usage: bench_runtime [batches] [calls-per-batch] [threads]; threads defaults to every processor, and sizes
// both palvar's worker pool and OpenMP's team.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/clock.hpp"
#include "platform/thread.hpp"
#include "runtime/palvar/global.hpp"
#include "runtime/palvar/parallel_for.hpp"

namespace {

double median_ns_per_call(int batches, int calls, const std::function<void()>& call) {
  for (int i = 0; i < calls; ++i) call();  // warm-up
  std::vector<double> per_call;
  for (int b = 0; b < batches; ++b) {
    std::uint64_t t0 = orlix::platform::monotonic_ns();
    for (int i = 0; i < calls; ++i) call();
    std::uint64_t t1 = orlix::platform::monotonic_ns();
    per_call.push_back(static_cast<double>(t1 - t0) / calls);
  }
  std::sort(per_call.begin(), per_call.end());
  return per_call[per_call.size() / 2];
}

void settle() { orlix::platform::sleep_for_ns(300'000'000); }

inline void keep() { asm volatile("" ::: "memory"); }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int batches = argc > 1 ? std::atoi(argv[1]) : 31;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (argc > 3) palvar::set_global_worker_count_for_testing(static_cast<std::uint64_t>(std::atoll(argv[3])));
  const std::uint64_t workers = palvar::global_executor_core().worker_count();
  const int omp_threads = static_cast<int>(workers);  // the same cores: palvar's caller plus its workers
  omp_set_num_threads(omp_threads);
  std::printf("palvar workers: %llu, OpenMP threads: %d, batches: %d x %d calls\n",
              static_cast<unsigned long long>(workers), omp_threads, batches, calls);

  constexpr std::uint64_t n = 65'536;
  std::vector<double> in(n), out(n);
  for (std::uint64_t j = 0; j < n; ++j) in[j] = static_cast<double>(j);

  struct Row {
    const char* name;
    double palvar_ns, omp_ns;
  };
  std::vector<Row> rows;

  {
    settle();
    double p = median_ns_per_call(batches, calls, [] { palvar::for_each_index_with(16, [](std::uint64_t) { keep(); }); });
    settle();
    double o = median_ns_per_call(batches, calls, [] {
#pragma omp parallel for schedule(static)
      for (int i = 0; i < 16; ++i) keep();
    });
    rows.push_back({"empty-16", p, o});
  }
  {
    double* src = in.data();
    double* dst = out.data();
    settle();
    double p = median_ns_per_call(batches, calls, [&] {
      palvar::for_each_index_with(palvar::ChunkedRange{4096, n}, [&](std::uint64_t s, std::uint64_t e) {
        for (std::uint64_t j = s; j < e; ++j) dst[j] = src[j] * 2.0 + 1.0;
      });
    });
    settle();
    double o = median_ns_per_call(batches, calls, [&] {
#pragma omp parallel for schedule(static)
      for (std::int64_t j = 0; j < static_cast<std::int64_t>(n); ++j) dst[j] = src[j] * 2.0 + 1.0;
    });
    rows.push_back({"stream-65536", p, o});
  }

  std::printf("%-14s %12s %12s %16s\n", "workload", "palvar ns", "openmp ns", "palvar / openmp");
  for (const Row& r : rows) std::printf("%-14s %12.0f %12.0f %16.2f\n", r.name, r.palvar_ns, r.omp_ns, r.palvar_ns / r.omp_ns);
  return 0;
}
