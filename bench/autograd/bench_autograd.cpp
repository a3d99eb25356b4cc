// Prints "<workload> <best seconds>" per line:
//   chain_1e6:   y = tanh(a·b + c) on 10^6 elements, forward, then the reverse pass with a seed of ones (the
//                gradient of y.sum()), gradients accumulating into the three leaves' slots;
//   matmul_512:  y = A·B of two 512 x 512 matrices, forward, then the reverse pass with a given seed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/timing.hpp"
#include "autograd/backward.hpp"
#include "autograd/ops/all.hpp"

namespace {

using orlix::TensorData;
using orlix::Var;
namespace ag = orlix_autograd;

using bench::best_of;

TensorData wave(std::vector<std::uint64_t> shape, double scale, double freq) {
  return TensorData::from_fn(orlix::ShapeVec(shape), [&](std::uint64_t i) { return scale * std::sin(freq * i); });
}

}  // namespace

int main() {
  {
    const std::uint64_t n = 1'000'000;
    Var a = Var::leaf(wave({n}, 1.0, 0.001), true);
    Var b = Var::leaf(wave({n}, 2.0, 0.002), true);
    Var c = Var::leaf(wave({n}, 0.5, 0.003), true);
    const double t = best_of(20, [&] {
      Var y = ag::tanh(ag::add(ag::mul(a, b), c));
      orlix::backward_with_seed(y, TensorData::ones(y.data.shape()));
    });
    std::printf("chain_1e6 %.9f\n", t);
  }
  {
    Var a = Var::leaf(wave({512, 512}, 1.0, 0.001), true);
    Var b = Var::leaf(wave({512, 512}, 1.0, 0.002), true);
    const TensorData seed = wave({512, 512}, 1.0, 0.003);
    const double t = best_of(20, [&] {
      Var y = ag::matmul(a, b);
      orlix::backward_with_seed(y, seed);
    });
    std::printf("matmul_512 %.9f\n", t);
  }
  return 0;
}
