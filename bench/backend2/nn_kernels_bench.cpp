// Times the convolution, pooling, attention and optimiser kernels on the workloads and prints one line
// per workload: "<name> <best seconds>". run.py runs it beside the numpy references and prints the ratios.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "ops/attention.hpp"
#include "ops/conv.hpp"
#include "ops/optim_kernels.hpp"
#include "ops/pool.hpp"
#include "platform/cpu.hpp"
#include "runtime/palvar/global.hpp"

namespace {

using orlix::TensorData;

TensorData filled(orlix::ShapeVec shape, std::uint64_t seed) {
  std::uint64_t s = seed;
  return TensorData::from_fn(std::move(shape), [&s](std::uint64_t) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5;
  });
}

double best_of(int reps, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  auto want = [&](const char* name) { return only.empty() || only == name; };
  palvar::global_executor();  // start the workers outside the timed region

  if (want("conv2d_forward") || want("conv2d_backward") || only == "conv2d_forward_members") {
    TensorData x = filled({8, 64, 56, 56}, 1), w = filled({64, 64, 3, 3}, 2), b = filled({64}, 3);
    TensorData y = TensorData::zeros({8, 64, 56, 56});
    if (want("conv2d_forward"))
      std::printf("conv2d_forward %.6f\n", best_of(3, [&] { orlix_ops::conv2d(x, w, &b, 1, 1, 1, y); }));
    // The same call with the wider vector members switched off: the AVX2 tiles, and the baseline sweep.
    if (only == "conv2d_forward_members") {
      const std::pair<const char*, orlix::platform::CpuFeatures> members[] = {
          {"conv2d_forward_avx2", orlix::platform::CpuFeatures::avx2_fma()},
          {"conv2d_forward_baseline", orlix::platform::CpuFeatures::baseline()}};
      for (const auto& [name, features] : members) {
        orlix::platform::ScopedCpuFeatures forced(features);
        std::printf("%s %.6f\n", name, best_of(3, [&] { orlix_ops::conv2d(x, w, &b, 1, 1, 1, y); }));
      }
    }
    if (want("conv2d_backward")) {
      TensorData g = filled({8, 64, 56, 56}, 4);
      std::printf("conv2d_backward %.6f\n", best_of(3, [&] {
                    TensorData gx = TensorData::zeros(x.shape()), gw = TensorData::zeros(w.shape()),
                               gb = TensorData::zeros({64});
                    orlix_ops::conv2d_backward(g, x, w, 1, 1, 1, &gx, &gw, &gb);
                  }));
    }
  }
  if (want("maxpool2d")) {
    TensorData x = filled({8, 64, 112, 112}, 5);
    std::printf("maxpool2d %.6f\n", best_of(5, [&] { orlix_ops::max_pool2d(x, {2, 2, 0, 1}); }));
  }
  if (want("attention")) {
    TensorData q = filled({32, 512, 64}, 6), k = filled({32, 512, 64}, 7), v = filled({32, 512, 64}, 8);
    std::printf("attention %.6f\n", best_of(3, [&] { orlix_ops::sdp_attention(q, k, v, nullptr, false, 0.125); }));
  }
  if (want("adam")) {
    const std::uint64_t n = 10000000;
    TensorData p = filled({n}, 9), g = filled({n}, 10), m = TensorData::zeros({n}), v = TensorData::zeros({n});
    std::uint64_t t = 0;
    std::printf("adam %.6f\n", best_of(5, [&] {
                  ++t;
                  orlix_ops::adam_update(std::vector<orlix_ops::OptimParam>{{&p, &g, &m, &v}},
                                         {0.9, 0.999, orlix_ops::adam_bias_correction(0.9, t),
                                          orlix_ops::adam_bias_correction(0.999, t), 1e-8, 1e-3});
                }));
  }
  return 0;
}
