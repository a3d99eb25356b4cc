// Times the strided workloads that run_vs_numpy.py sets beside numpy: a contiguous copy of a transposed
// 4096 x 4096 view and argmax along each axis of a C-contiguous 4096 x 4096 array. Prints one line per workload:
// "<name> <median seconds>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "strided/argminmax.hpp"
#include "strided/convert.hpp"

namespace {

template <class F>
double median_seconds(int reps, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
  std::vector<double> data(n * n);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (auto& x : data) x = u(rng);

  const orlix::Layout transposed({n, n}, {1, n}, 0);
  std::size_t sink = 0;
  std::printf("ascontiguousarray_T %.6f\n", median_seconds(reps, [&] {
                auto r = zuna::materialize_contiguous_b(transposed, data);
                sink += r->size();
              }));
  const zuna::ZunaView<2> view{data.data(), data.size(), zuna::ZunaLayout<2>{{n, n}, {std::int64_t(n), 1}, 0}};
  for (std::uint64_t axis : {0, 1}) {
    std::printf("argmax_axis%llu %.6f\n", static_cast<unsigned long long>(axis), median_seconds(reps, [&] {
                  auto r = zuna::argmax_axis(view, axis);
                  sink += r->indices[0];
                }));
  }
  return sink == 42 ? 1 : 0;
}
