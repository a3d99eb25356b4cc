// Forward + backward through the neural-network nodes on the workloads; prints one line per workload,
// "<name> <best seconds>". run_vs_references.py runs it beside numpy and torch and prints the ratios.
//   softmax      [4096, 1024] along the last axis, seeded with a fixed gradient
//   layernorm    [4096, 1024], eps 1e-5, weight and bias [1024] (the layer's forward steps, then the node)
//   conv2d       N=8, 64 -> 64 channels, 32x32, 3x3, padding 1, with bias
//   maxpool2d    [32, 64, 112, 112], kernel 2, stride 2
//   attention    B=32, L=512, D=64
#include <cstdio>
#include <string>

#include "autograd/backward.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "autograd/ops/nn/attention.hpp"
#include "autograd/ops/nn/conv.hpp"
#include "autograd/ops/nn/normalization.hpp"
#include "autograd/ops/nn/pool.hpp"
#include "autograd/ops/nn/softmax.hpp"
#include "common/timing.hpp"
#include "runtime/palvar/global.hpp"

namespace {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;
namespace ag = orlix_autograd;
namespace st = orlix_autograd::steps;

TensorData filled(ShapeVec shape, std::uint64_t seed) {
  std::uint64_t s = seed;
  return TensorData::from_fn(std::move(shape), [&s](std::uint64_t) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5;
  });
}

Var leaf(ShapeVec shape, std::uint64_t seed) { return Var::leaf(filled(std::move(shape), seed), true); }

Var layer_norm(const Var& x, const Var& w, const Var& b) {
  const std::uint64_t d = x.data.shape()[1];
  const TensorData mu = orlix_ops::mean_axis_keepdim(x.data, 1);
  const TensorData xc = st::sub(x.data, mu);
  TensorData var = orlix_ops::mean_axis_keepdim(st::mul(xc, xc), 1);
  orlix_ops::add_inplace(var, TensorData::scalar(1e-5));
  const TensorData s = st::un(st::UnaryOp::Sqrt, var);
  TensorData r = TensorData::ones(var.shape());
  orlix_ops::div_inplace(r, s);
  TensorData x_hat = st::mul(xc, r);
  TensorData y = st::mul(x_hat, w.data.reshape(ShapeVec{1, d}));
  orlix_ops::add_inplace(y, b.data.reshape(ShapeVec{1, d}));
  return ag::layernorm(x, w, b, std::move(y), std::move(x_hat), std::move(r), TensorData::scalar(static_cast<double>(d)));
}

template <class F>
void report(const char* name, int reps, F&& f) {
  std::printf("%s %.6f\n", name, bench::best_of(reps, f));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  auto want = [&](const char* name) { return only.empty() || only == name; };
  palvar::global_executor();  // start the workers outside the timed region

  if (want("softmax")) {
    const Var x = leaf({4096, 1024}, 1);
    const TensorData g = filled({4096, 1024}, 2);
    report("softmax", 5, [&] { orlix::backward_with_seed(ag::softmax(x, -1), g); });
  }
  if (want("layernorm")) {
    const Var x = leaf({4096, 1024}, 3), w = leaf({1024}, 4), b = leaf({1024}, 5);
    const TensorData g = filled({4096, 1024}, 6);
    report("layernorm", 5, [&] { orlix::backward_with_seed(layer_norm(x, w, b), g); });
  }
  if (want("conv2d")) {
    const Var x = leaf({8, 64, 32, 32}, 7), w = leaf({64, 64, 3, 3}, 8), b = leaf({64}, 9);
    const TensorData g = filled({8, 64, 32, 32}, 10);
    report("conv2d", 3, [&] { orlix::backward_with_seed(ag::conv<2>(x, w, &b, ag::ConvParams{1, 1, 1}), g); });
  }
  if (want("maxpool2d")) {
    const Var x = leaf({32, 64, 112, 112}, 11);
    const TensorData g = filled({32, 64, 56, 56}, 12);
    report("maxpool2d", 3, [&] { orlix::backward_with_seed(ag::max_pool<2>(x, ag::PoolParams{2, 2, 0, 1}), g); });
  }
  if (want("attention")) {
    const Var q = leaf({32, 512, 64}, 13), k = leaf({32, 512, 64}, 14), v = leaf({32, 512, 64}, 15);
    const TensorData g = filled({32, 512, 64}, 16);
    report("attention", 3, [&] { orlix::backward_with_seed(ag::sdp_attention(q, k, v, nullptr, 0.125).first, g); });
  }
  return 0;
}
