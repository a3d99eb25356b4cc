// Prints "<workload> <best seconds>" per line for the native shape operations, without recording (no operand
// requires gradients). The names match run.py's workloads, with '_' for ' '.
#include <cmath>
#include <cstdio>
#include <vector>

#include "autograd/ops/linalg/matmul.hpp"
#include "autograd/ops/shape/all.hpp"
#include "common/timing.hpp"
#include "nn/random.hpp"

namespace {

using orlix::TensorData;
using orlix::Var;
namespace ag = orlix_autograd;
using bench::best_of;

TensorData wave(std::vector<std::uint64_t> shape, double freq) {
  return TensorData::from_fn(orlix::ShapeVec(shape), [&](std::uint64_t i) { return std::sin(freq * i); });
}

}  // namespace

int main() {
  const std::uint64_t n = 4096;
  const Var big(wave({n, n}, 0.001));
  std::printf("reshape_4096x4096 %.9f\n", best_of(50, [&] { ag::reshape_vec(big, {n * n}); }));
  std::printf("permute+contiguous_4096x4096 %.9f\n",
              best_of(5, [&] { ag::reshape_vec(ag::permute(big, std::vector<std::uint64_t>{1, 0}), {n * n}); }));
  std::printf("tril_4096x4096 %.9f\n", best_of(5, [&] { ag::tril(big, 0); }));

  std::vector<Var> parts;
  for (int i = 0; i < 100; ++i) parts.emplace_back(wave({100, 1000}, 0.01 * (i + 1)));
  std::printf("cat_of_100_[100,1000] %.9f\n", best_of(5, [&] { ag::cat(parts, 0); }));

  const Var flat(wave({100000}, 0.003));
  const TensorData rows = TensorData::from_fn(orlix::ShapeVec{1000000}, [](std::uint64_t i) {
    return static_cast<double>((i * 7919) % 100000);
  });
  std::printf("index_select_1e6_rows_of_[1000] %.9f\n", best_of(10, [&] { ag::index_select(flat, 0, rows); }));
  const Var square(wave({1000, 1000}, 0.002));
  const TensorData cols = TensorData::from_fn(orlix::ShapeVec{1000, 1000}, [](std::uint64_t i) {
    return static_cast<double>((i * 31) % 1000);
  });
  std::printf("gather_1e6_along_dim_1 %.9f\n", best_of(10, [&] { ag::gather(square, 1, cols); }));

  std::printf("randn_1e7 %.9f\n",
              best_of(5, [&] { orlix_nn::normal_values(std::vector<std::uint64_t>{10000000}, 12345); }));

  const std::vector<Var> ab = {Var(wave({64, 128, 128}, 0.001)), Var(wave({64, 128, 128}, 0.002))};
  std::printf("einsum_bij,bjk->bik_64x128x128 %.9f\n", best_of(5, [&] { ag::einsum3("bij,bjk->bik", ab); }));
  std::printf("batched_matmul_64x128x128 %.9f\n", best_of(5, [&] { ag::matmul(ab[0], ab[1]); }));
  return 0;
}
