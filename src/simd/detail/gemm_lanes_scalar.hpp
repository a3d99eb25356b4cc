// Two-lane "vector" of the scalar gemm members: each lane is computed on its own, fused steps through the C
// library's fma (one rounding, like the hardware instruction).
#pragma once

#include <cmath>

namespace tavrel::detail {

struct ScalarLanes {
  static constexpr int W = 2;
  struct V {
    double v[2];
  };
  static V zero() { return V{{0.0, 0.0}}; }
  static V set1(double x) { return V{{x, x}}; }
  static V load(const double* p) { return V{{p[0], p[1]}}; }
  static void store(double* p, V x) {
    p[0] = x.v[0];
    p[1] = x.v[1];
  }
  static V fma(V a, V b, V c) { return V{{std::fma(a.v[0], b.v[0], c.v[0]), std::fma(a.v[1], b.v[1], c.v[1])}}; }
  // Inactive lanes read as 0 and are never written.
  static V load_partial(const double* p, int active) {
    V r = zero();
    for (int i = 0; i < active; ++i) r.v[i] = p[i];
    return r;
  }
  static void store_partial(double* p, V x, int active) {
    for (int i = 0; i < active; ++i) p[i] = x.v[i];
  }
};

}  // namespace tavrel::detail
