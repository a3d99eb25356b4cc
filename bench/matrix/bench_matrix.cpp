// Prints "<workload> <best seconds>" lines for the workloads that run_vs_numpy.py compares with numpy.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/timing.hpp"
#include "core/layout.hpp"
#include "platform/cpu.hpp"
#include "simd/gemm.hpp"
#include "strided/kernels/arg/arg_reduce.hpp"
#include "strided/kernels/matrix/detail/dot_block.hpp"
#include "strided/kernels/matrix/matmul.hpp"
#include "strided/kernels/reduction/axis_reduce.hpp"
#include "strided/kernels/scan/scan_sum.hpp"

namespace {

using namespace zuna;
using u64 = std::uint64_t;
using i64 = std::int64_t;

using bench::best_of;

std::vector<double> random_matrix(u64 n, u64 seed) {
  std::mt19937_64 r(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> v(n);
  for (auto& x : v) x = d(r);
  return v;
}

// Storage that starts on a cache line, as the library's own tensors of more than 8 KiB do (a std::vector's large
// buffers start 16 bytes past a page, so every vector load of a row crosses two lines).
template <class T>
struct LineAligned {
  using value_type = T;
  LineAligned() = default;
  template <class U>
  LineAligned(const LineAligned<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }
  friend bool operator==(const LineAligned&, const LineAligned&) { return true; }
};
using AlignedDoubles = std::vector<double, LineAligned<double>>;

AlignedDoubles aligned_random_matrix(u64 n, u64 seed) {
  const auto v = random_matrix(n, seed);
  return AlignedDoubles(v.begin(), v.end());
}

}  // namespace

// With the argument "matmul" only the matrix products run (the runner alternates them with numpy's).
int main(int argc, char** argv) {
  const bool matmul_only = argc > 1 && std::string(argv[1]) == "matmul";
  if (argc > 1 && std::string(argv[1]) == "kernel") {
    // The single-thread blocked row-update kernel and the dot route's blocks of the widest member (the AVX2
    // ones with BENCH_AVX2 set) on square products, in GFLOP/s.
    for (u64 n : {256u, 1024u, 2048u}) {
      auto a = random_matrix(n * n, 1), b = random_matrix(n * n, 2);
      std::vector<double> c(n * n);
      const tavrel::GemmRowUpdateArgs g{a.data(), static_cast<i64>(n), 1, b.data(), static_cast<i64>(n),
                                        c.data(), static_cast<i64>(n), n, n, n};
      const tavrel::Isa isa = std::getenv("BENCH_AVX2") != nullptr ? tavrel::Isa::Avx2 : tavrel::isa();
      // Processor time of this thread as well: on a shared machine it shows what the kernel does while it runs.
      double cpu_best = 1e30;
      const double t = best_of(n <= 1024 ? 5 : 2, [&] {
        const std::clock_t c0 = std::clock();
        tavrel::kGemmKernels[isa].row_update(g);
        cpu_best = std::min(cpu_best, static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
      });
      const double flop = 2.0 * static_cast<double>(n) * n * n;
      std::printf("kernel_%llu %.6e wall %.1f GFLOP/s, processor time %.1f GFLOP/s\n",
                  static_cast<unsigned long long>(n), t, flop / t * 1e-9, flop / cpu_best * 1e-9);
      // The dot route's blocks (B column-major) on the same operands.
      const zuna::detail::DotBlockArgs dg{a.data(), b.data(), c.data(), n, n, 0, n, 0, n, false};
      double dot_cpu = 1e30;
      const double td = best_of(n <= 1024 ? 5 : 2, [&] {
        const std::clock_t c0 = std::clock();
        zuna::detail::kDotBlock[isa].run(dg);
        dot_cpu = std::min(dot_cpu, static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
      });
      std::printf("dot_kernel_%llu %.6e wall %.1f GFLOP/s, processor time %.1f GFLOP/s\n",
                  static_cast<unsigned long long>(n), td, flop / td * 1e-9, flop / dot_cpu * 1e-9);
    }
    return 0;
  }
  if (argc >= 6 && std::string(argv[1]) == "repeat") {
    // "repeat M K N CALLS [one | T | Tc | BT | ITEMS]": one product called over and over, for a profiler: through
    // the routes, on the single-thread blocked kernel ("one"), through the routes with a column-major A ("T": the
    // transpose of a row-major k x m matrix, as a layer's backward reads W.T), the same A through the entry that
    // gives the bits of the product of the row-major copies ("Tc": Python's A.T @ v), a column-major B through
    // that entry ("BT": x @ W.T, as a layer's forward reads it), or as a stack of ITEMS products; prints the best
    // and median call in seconds. The operands start on cache lines, as the library's tensors do. With BENCH_AVX2
    // set every kernel runs its AVX2 member.
    const u64 m = std::strtoull(argv[2], nullptr, 10), k = std::strtoull(argv[3], nullptr, 10),
              n = std::strtoull(argv[4], nullptr, 10);
    const long calls = std::strtol(argv[5], nullptr, 10);
    std::optional<orlix::platform::ScopedCpuFeatures> avx2;
    if (std::getenv("BENCH_AVX2") != nullptr) avx2.emplace(orlix::platform::CpuFeatures::avx2_fma());
    const bool one = argc > 6 && std::string(argv[6]) == "one";
    const bool as_copies = argc > 6 && std::string(argv[6]) == "Tc";
    const bool a_transposed = argc > 6 && (std::string(argv[6]) == "T" || as_copies);
    const bool b_transposed = argc > 6 && std::string(argv[6]) == "BT";
    const u64 items =
        argc > 6 && !one && !a_transposed && !b_transposed ? std::strtoull(argv[6], nullptr, 10) : 1;
    auto a = aligned_random_matrix(items * m * k, 1), b = aligned_random_matrix(items * k * n, 2);
    AlignedDoubles c(items * m * n);
    const ZunaLayout<3> al{{items, m, k}, {static_cast<i64>(m * k), static_cast<i64>(k), 1}, 0},
        bl{{items, k, n}, {static_cast<i64>(k * n), static_cast<i64>(n), 1}, 0},
        cl{{items, m, n}, {static_cast<i64>(m * n), static_cast<i64>(n), 1}, 0};
    auto matrix = [](const ZunaLayout<3>& l) { return ZunaLayout<2>{{l.shape[1], l.shape[2]}, {l.strides[1], 1}, 0}; };
    const tavrel::GemmRowUpdateArgs g{a.data(), static_cast<i64>(k), 1, b.data(), static_cast<i64>(n),
                                      c.data(), static_cast<i64>(n), m, k, n};
    std::vector<double> times;
    for (long i = 0; i < calls; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      bool ok = true;
      if (one) {
        tavrel::gemm_kernels().row_update(g);
      } else if (b_transposed) {
        const MatView bt{b.data(), b.size(), ZunaLayout<2>{{k, n}, {1, static_cast<i64>(k)}, 0}};
        const MatView av{a.data(), a.size(), matrix(al)};
        const MatViewMut cv{c.data(), c.size(), matrix(cl)};
        ok = reads_as_row_major_copies(av.layout, bt.layout, cv.layout) && matmul_into_as_row_major_copies(av, bt, cv).ok();
      } else if (items > 1) {
        ok = batched_matmul(ZunaView<3>{a.data(), a.size(), al}, ZunaView<3>{b.data(), b.size(), bl},
                            ZunaViewMut<3>{c.data(), c.size(), cl}).ok();
      } else {
        const ZunaLayout<2> a_layout =
            a_transposed ? ZunaLayout<2>{{m, k}, {1, static_cast<i64>(m)}, 0} : matrix(al);
        const MatView av{a.data(), a.size(), a_layout}, bv{b.data(), b.size(), matrix(bl)};
        const MatViewMut cv{c.data(), c.size(), matrix(cl)};
        ok = as_copies ? matmul_into_as_row_major_copies(av, bv, cv).ok() : matmul_into(av, bv, cv).ok();
      }
      if (!ok) std::abort();
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("best %.6e median %.6e p90 %.6e\n", times.front(), times[times.size() / 2],
                times[times.size() * 9 / 10]);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "backward") {
    // The input-gradient products of the transformer layer's projections, dA = G x B^T with B^T a transposed
    // view (the dot route, accumulating), next to the same multiply-adds through the row-update route (both
    // operands row-major): on one thread through the kernels, then through route_matmul split over the
    // executor. GFLOP/s; the widest member, or the AVX2 one with BENCH_AVX2 set.
    const tavrel::Isa isa = std::getenv("BENCH_AVX2") != nullptr ? tavrel::Isa::Avx2 : tavrel::isa();
    struct Shape {
      u64 m, k, n;
    };
    for (const Shape s : {Shape{2048, 512, 512}, Shape{2048, 2048, 512}, Shape{2048, 512, 2048}}) {
      auto a = random_matrix(s.m * s.k, 1), b = random_matrix(s.k * s.n, 2);
      std::vector<double> c(s.m * s.n);
      const double flop = 2.0 * static_cast<double>(s.m) * static_cast<double>(s.k) * static_cast<double>(s.n);
      const int reps = 5;
      const zuna::detail::DotBlockArgs dg{a.data(), b.data(), c.data(), s.n, s.k, 0, s.m, 0, s.n, true};
      const double dot1 = best_of(reps, [&] { zuna::detail::kDotBlock[isa].run(dg); });
      const tavrel::GemmRowUpdateArgs g{a.data(), static_cast<i64>(s.k), 1, b.data(), static_cast<i64>(s.n),
                                        c.data(), static_cast<i64>(s.n), s.m, s.k, s.n};
      const double row1 = best_of(reps, [&] { tavrel::kGemmKernels[isa].row_update(g); });
      const ZunaLayout<2> al{{s.m, s.k}, {static_cast<i64>(s.k), 1}, 0};
      const ZunaLayout<2> bcm{{s.k, s.n}, {1, static_cast<i64>(s.k)}, 0}, brm{{s.k, s.n}, {static_cast<i64>(s.n), 1}, 0};
      const ZunaLayout<2> cl{{s.m, s.n}, {static_cast<i64>(s.n), 1}, 0};
      auto routed = [&](const ZunaLayout<2>& bl) {
        return best_of(reps, [&] {
          if (!route_matmul(MatView{a.data(), a.size(), al}, MatView{b.data(), b.size(), bl},
                            MatViewMut{c.data(), c.size(), cl}, true).ok())
            std::abort();
        });
      };
      const double dotn = routed(bcm), rown = routed(brm);
      std::printf("backward_%llux%llux%llu one thread: dot %.1f GFLOP/s (%.1f ms), row update %.1f; split: dot %.1f "
                  "GFLOP/s (%.2f ms), row update %.1f\n",
                  static_cast<unsigned long long>(s.m), static_cast<unsigned long long>(s.k),
                  static_cast<unsigned long long>(s.n), flop / dot1 * 1e-9, dot1 * 1e3, flop / row1 * 1e-9,
                  flop / dotn * 1e-9, dotn * 1e3, flop / rown * 1e-9);
    }
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "shapes") {
    // The shapes of the Python comparison (run_vs_references.py) straight on the kernels: squares, matrix x
    // vector (n = 1) and vector x matrix (m = 1), products of a few rows, batched stacks; best of a few runs, in
    // seconds.
    auto product = [](const char* name, u64 m, u64 k, u64 n, int reps) {
      auto a = random_matrix(m * k, 1), b = random_matrix(k * n, 2);
      std::vector<double> c(m * n);
      const ZunaLayout<2> al{{m, k}, {static_cast<i64>(k), 1}, 0}, bl{{k, n}, {static_cast<i64>(n), 1}, 0},
          cl{{m, n}, {static_cast<i64>(n), 1}, 0};
      const double t = best_of(reps, [&] {
        if (!matmul_into(MatView{a.data(), a.size(), al}, MatView{b.data(), b.size(), bl},
                         MatViewMut{c.data(), c.size(), cl}).ok())
          std::abort();
      });
      std::printf("%s %.6e\n", name, t);
    };
    auto batched = [](const char* name, u64 items, u64 n, int reps) {
      auto a = random_matrix(items * n * n, 1), b = random_matrix(items * n * n, 2);
      std::vector<double> c(items * n * n);
      const ZunaLayout<3> l{{items, n, n}, {static_cast<i64>(n * n), static_cast<i64>(n), 1}, 0};
      const double t = best_of(reps, [&] {
        if (!batched_matmul(ZunaView<3>{a.data(), a.size(), l}, ZunaView<3>{b.data(), b.size(), l},
                            ZunaViewMut<3>{c.data(), c.size(), l}).ok())
          std::abort();
      });
      std::printf("%s %.6e\n", name, t);
    };
    {
      // One thread: the matrix x vector kernel alone, and the row-update kernel it replaces.
      const u64 n = 4096;
      auto a = random_matrix(n * n, 1), x = random_matrix(n, 2);
      std::vector<double> y(n);
      const tavrel::GemmRowUpdateArgs g{a.data(), static_cast<i64>(n), 1, x.data(), 1, y.data(), 1, n, n, 1, true};
      std::printf("matvec_4096_one_thread %.6e\n", best_of(10, [&] { tavrel::gemm_kernels().matvec(g, 0, n); }));
      std::printf("matvec_4096_one_thread_row_update %.6e\n", best_of(5, [&] { tavrel::gemm_kernels().row_update(g); }));
      const zuna::detail::DotBlockArgs dg{a.data(), x.data(), y.data(), 1, n, 0, n, 0, 1, false};
      std::printf("matvec_4096_one_thread_dot %.6e\n", best_of(10, [&] { zuna::detail::kDotBlock.current().run(dg); }));
    }
    product("square_32", 32, 32, 32, 2000);
    product("square_64", 64, 64, 64, 1000);
    product("square_128", 128, 128, 128, 300);
    product("square_256", 256, 256, 256, 100);
    product("square_512", 512, 512, 512, 20);
    product("square_1024", 1024, 1024, 1024, 10);
    product("matvec_4096", 4096, 4096, 1, 20);
    product("matvec_1024", 1024, 1024, 1, 200);
    product("vecmat_4096", 1, 4096, 4096, 20);
    product("vecmat_1024", 1, 1024, 1024, 200);
    product("few_rows_2x400x500", 2, 400, 500, 1000);
    product("few_rows_4x512x512", 4, 512, 512, 1000);
    product("few_rows_7x1024x1024", 7, 1024, 1024, 200);
    batched("batched_64x128", 64, 128, 20);
    batched("batched_16x256", 16, 256, 20);
    batched("batched_512x16", 512, 16, 200);
    return 0;
  }
  for (u64 n : {64u, 256u, 1024u, 2048u}) {
    auto a = random_matrix(n * n, 1), b = random_matrix(n * n, 2);
    std::vector<double> c(n * n);
    const ZunaLayout<2> l{{n, n}, {static_cast<i64>(n), 1}, 0};
    const int reps = n <= 256 ? 50 : (n == 1024 ? 10 : 4);
    const double t = best_of(reps, [&] {
      auto r = matmul_into(MatView{a.data(), a.size(), l}, MatView{b.data(), b.size(), l}, MatViewMut{c.data(), c.size(), l});
      if (!r.ok()) std::abort();
    });
    std::printf("matmul_%llu %.6e\n", static_cast<unsigned long long>(n), t);
  }
  if (matmul_only) return 0;
  const u64 n = 4096;
  auto x = random_matrix(n * n, 3);
  const ZunaLayout<2> xl{{n, n}, {static_cast<i64>(n), 1}, 0};
  std::vector<double> out(n);
  for (int axis : {0, 1}) {
    const ZunaLayout<2> ol = axis == 0 ? ZunaLayout<2>{{1, n}, {0, 1}, 0} : ZunaLayout<2>{{n, 1}, {1, 0}, 0};
    const double ts = best_of(5, [&] {
      if (!reduce_axis_kernel<ReduceOp::Sum, 2>(ZunaView<2>{x.data(), x.size(), xl}, axis, ZunaViewMut<2>{out.data(), n, ol}).ok()) std::abort();
    });
    std::printf("sum_axis%d %.6e\n", axis, ts);
    const double tm = best_of(5, [&] {
      if (!reduce_axis_kernel<ReduceOp::Max, 2>(ZunaView<2>{x.data(), x.size(), xl}, axis, ZunaViewMut<2>{out.data(), n, ol}).ok()) std::abort();
    });
    std::printf("max_axis%d %.6e\n", axis, tm);
  }
  const orlix::Layout tl = orlix::Layout::contiguous(orlix::ShapeVec{n, n});
  std::vector<double> cs(n * n);
  for (int axis : {0, 1}) {
    const double t = best_of(3, [&] {
      if (!scan_sum<2>(tl, x, axis, 0, tl, cs).ok()) std::abort();
    });
    std::printf("cumsum_axis%d %.6e\n", axis, t);
  }
  for (int axis : {0, 1}) {
    orlix::ShapeVec kept{n, n};
    kept[axis] = 1;
    const orlix::Layout ol = orlix::Layout::contiguous(kept);
    const double t = best_of(5, [&] {
      if (!arg_reduce<2>(tl, x, axis, ol, out, 1).ok()) std::abort();
    });
    std::printf("argmax_axis%d %.6e\n", axis, t);
  }
  return 0;
}
