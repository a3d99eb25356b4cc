// Prints "<workload> <best seconds>" lines for the workloads that run_vs_numpy.py compares with numpy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "common/timing.hpp"
#include "ops/backend.hpp"
#include "ops/einsum.hpp"
#include "ops/shape_ops.hpp"

namespace {

using orlix::ShapeVec;
using orlix::TensorData;
using u64 = std::uint64_t;

using bench::best_of;

TensorData random_tensor(ShapeVec shape, u64 seed) {
  std::mt19937_64 r(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  return TensorData::from_fn(std::move(shape), [&](u64) { return d(r); });
}

// Positions 0 .. n-1 as floats in a random order (seeded), `count` of them.
TensorData random_positions(ShapeVec shape, u64 n, u64 seed) {
  std::mt19937_64 r(seed);
  return TensorData::from_fn(std::move(shape), [&](u64) { return double(r() % n); });
}

void report(const char* name, double secs) { std::printf("%s %.6e\n", name, secs); }

}  // namespace

int main() {
  {
    const TensorData a = random_tensor({4096, 1}, 1), b = random_tensor({1, 4096}, 2);
    report("broadcast_add", best_of(10, [&] { (void)orlix_ops::broadcast_binary(a, b, orlix_ops::BinaryOp::Add); }));
    // The same map into an output that already exists (its pages are mapped): the kernel alone, without the
    // page faults of a fresh 128 MiB buffer.
    TensorData out = TensorData::zeros({4096, 4096});
    report("broadcast_add_into", best_of(10, [&] {
             orlix_ops::elementwise_binary(orlix_ops::BinaryOp::Add, a.storage.as_f64(), a.layout, b.storage.as_f64(), b.layout,
                                           out.storage, out.layout);
           }));
  }
  {
    const TensorData x = random_tensor({4096, 4096}, 3);
    report("sum_axis0", best_of(10, [&] { (void)orlix_ops::sum_axis_keepdim(x, 0); }));
    report("sum_axis1", best_of(10, [&] { (void)orlix_ops::sum_axis_keepdim(x, 1); }));
  }
  {
    const TensorData a = random_tensor({32, 64, 64}, 4), b = random_tensor({32, 64, 64}, 5);
    const std::vector<const TensorData*> ops = {&a, &b};
    report("einsum_bij_bjk", best_of(10, [&] { (void)orlix_ops::einsum("bij,bjk->bik", ops); }));
  }
  {
    const TensorData x = random_tensor({1000, 1000}, 6);
    const TensorData idx = random_positions({1000}, 1000, 7);
    report("index_select_dim0", best_of(20, [&] { (void)orlix_ops::index_select(x, 0, idx); }));
    report("index_select_dim1", best_of(20, [&] { (void)orlix_ops::index_select(x, 1, idx); }));
    const TensorData gidx = random_positions({1000, 1000}, 1000, 8);
    report("gather_dim1", best_of(20, [&] { (void)orlix_ops::gather(x, 1, gidx); }));
    report("gather_dim0", best_of(20, [&] { (void)orlix_ops::gather(x, 0, gidx); }));
  }
  return 0;
}
