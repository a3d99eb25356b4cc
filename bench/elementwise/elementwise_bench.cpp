// Timings of the element-wise kernels through their dispatch entries, plus a parallel copy of the same size
// as the memory-bandwidth reference. Prints one "<workload> <best seconds>" line per workload.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <omp.h>

#include "core/layout.hpp"
#include "platform/cpu.hpp"
#include "runtime/palvar/global.hpp"
#include "runtime/palvar/parallel_for.hpp"
#include "strided/kernels/elementwise/dispatch.hpp"
#include "strided/kernels/elementwise/binary_kernels.hpp"
#include "strided/kernels/elementwise/detail/cache.hpp"

namespace {

using orlix::Layout;
using orlix::ShapeVec;

double best_of(int reps, const std::function<void()>& f) {
  f();  // warm-up: pages touched, executor created
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

void report(const char* name, double s) { std::printf("%s %.6f\n", name, s); }

void check(const zuna::Result<void>& r) {
  if (!r.ok()) {
    std::fprintf(stderr, "kernel failed: %s\n", r.error().diagnostic().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  constexpr std::uint64_t n = 10'000'000;
  constexpr std::uint64_t rows = 4096, cols = 2048;
  constexpr int reps = 7;
  std::vector<double> a(n), b(n), o(n), big_in(rows * cols), big_out(rows * cols), big_b(rows * cols);
  for (std::uint64_t i = 0; i < n; ++i) {
    a[i] = std::sin(0.001 * double(i)) * 3.0;
    b[i] = std::cos(0.002 * double(i));
  }
  for (std::uint64_t i = 0; i < rows * cols; ++i) {
    big_in[i] = std::sin(0.003 * double(i)) * 3.0;
    big_b[i] = 0.5;
  }
  const Layout flat = Layout::contiguous({n});
  // A 4096 x 2048 view of a 2048 x 4096 buffer (transposed), written into a dense 4096 x 2048 output.
  const Layout trans(ShapeVec({rows, cols}), ShapeVec({1, rows}), 0);
  const Layout dense2 = Layout::contiguous({rows, cols});

  auto unary = [&](zuna::UnaryOp op, const Layout& li, std::vector<double>& in, const Layout& lo, std::vector<double>& out) {
    return [&, op] { check(zuna::elementwise_unary(op, 0, li, in, lo, out)); };
  };
  report("exp_contiguous", best_of(reps, unary(zuna::UnaryOp::Exp, flat, a, flat, o)));
  report("tanh_contiguous", best_of(reps, unary(zuna::UnaryOp::Tanh, flat, a, flat, o)));
  report("relu_contiguous", best_of(reps, unary(zuna::UnaryOp::Relu, flat, a, flat, o)));
  report("exp_transposed", best_of(reps, unary(zuna::UnaryOp::Exp, trans, big_in, dense2, big_out)));
  report("tanh_transposed", best_of(reps, unary(zuna::UnaryOp::Tanh, trans, big_in, dense2, big_out)));
  report("relu_transposed", best_of(reps, unary(zuna::UnaryOp::Relu, trans, big_in, dense2, big_out)));

  zuna::ZunaLayout<1> l1{{n}, {1}, 0};
  report("add_contiguous", best_of(reps, [&] {
           check(zuna::binary_map<zuna::BinaryArith::add, 1>({a.data(), n, l1}, {b.data(), n, l1}, {o.data(), n, l1}));
         }));
  zuna::ZunaLayout<2> lt{{rows, cols}, {1, static_cast<std::int64_t>(rows)}, 0};
  zuna::ZunaLayout<2> ld{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0};
  report("add_transposed", best_of(reps, [&] {
           check(zuna::binary_map<zuna::BinaryArith::add, 2>({big_in.data(), rows * cols, lt}, {big_b.data(), rows * cols, ld},
                                                              {big_out.data(), rows * cols, ld}));
         }));

  // Copy bandwidth of the machine on all cores: the same chunking as the contiguous kernels.
  // The same memory-bound workloads with the vector members switched off (two-lane baseline loops), to show
  // what the per-processor loops add.
  {
    orlix::platform::ScopedCpuFeatures baseline(orlix::platform::CpuFeatures::baseline());
    report("relu_contiguous_baseline", best_of(reps, unary(zuna::UnaryOp::Relu, flat, a, flat, o)));
    report("add_contiguous_baseline", best_of(reps, [&] {
             check(zuna::binary_map<zuna::BinaryArith::add, 1>({a.data(), n, l1}, {b.data(), n, l1}, {o.data(), n, l1}));
           }));
  }

  auto copy_parallel = [](std::uint64_t count, const double* from, double* to) {
    return [=] {
      palvar::for_each_index_with((count + 4095) / 4096, [&](std::uint64_t i) noexcept {
        const std::uint64_t s = i * 4096, e = std::min(count, s + 4096);
        std::memcpy(to + s, from + s, (e - s) * sizeof(double));
      });
    };
  };
  report("copy_parallel", best_of(reps, copy_parallel(n, a.data(), o.data())));

  // The parallel ceiling of the library-call operations on this machine: an OpenMP static loop over the same
  // glibc calls, on as many threads as the runtime spreads a parallel loop over (its workers and the caller).
  const int omp_threads = static_cast<int>(palvar::global_executor_core().worker_count()) + 1;
  omp_set_num_threads(omp_threads);
  std::printf("openmp_threads %d\n", omp_threads);
  const std::int64_t sn = static_cast<std::int64_t>(n);
  report("exp_contiguous_openmp", best_of(reps, [&] {
           const double* x = a.data();
           double* y = o.data();
#pragma omp parallel for schedule(static)
           for (std::int64_t i = 0; i < sn; ++i) y[i] = std::exp(x[i]);
         }));
  report("tanh_contiguous_openmp", best_of(reps, [&] {
           const double* x = a.data();
           double* y = o.data();
#pragma omp parallel for schedule(static)
           for (std::int64_t i = 0; i < sn; ++i) y[i] = std::tanh(x[i]);
         }));

  // An add whose 24 bytes per element exceed the last-level cache size the kernels see (so it runs on the
  // task runtime), beside a parallel copy of the same length.
  {
    const std::uint64_t l3 = zuna::ew::l3_cache_bytes();
    const std::uint64_t nb = std::max<std::uint64_t>(n, l3 / 24 + l3 / 96 + 1);  // 25% above the budget
    std::printf("beyond_l3_elements %llu\n", static_cast<unsigned long long>(nb));
    std::printf("l3_bytes %llu\n", static_cast<unsigned long long>(l3));
    std::vector<double> ba(nb), bb(nb), bo(nb);
    for (std::uint64_t i = 0; i < nb; ++i) {
      ba[i] = std::sin(0.001 * double(i)) * 3.0;
      bb[i] = std::cos(0.002 * double(i));
    }
    zuna::ZunaLayout<1> lb{{nb}, {1}, 0};
    report("add_beyond_l3", best_of(reps, [&] {
             check(zuna::binary_map<zuna::BinaryArith::add, 1>({ba.data(), nb, lb}, {bb.data(), nb, lb}, {bo.data(), nb, lb}));
           }));
    report("copy_parallel_beyond_l3", best_of(reps, copy_parallel(nb, ba.data(), bo.data())));
  }
  return 0;
}
