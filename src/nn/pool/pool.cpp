#include "nn/pool/pool.hpp"

#include <string>

#include "autograd/ops/nn/pool.hpp"
#include "autograd/ops/reduction/reduce.hpp"
#include "base/diag.hpp"
#include "base/failure.hpp"
#include "nn/window.hpp"

namespace orlix_nn {

using orlix::ShapeVec;
using orlix::Var;

namespace {

constexpr const char* kAxes[] = {"[N, C, L]", "[N, C, H, W]", "[N, C, D, H, W]"};

// "<layer>: kernel (k) with dilation (d) and padding (p) does not fit input ...", with the one-axis form naming
// the length and the output extent, the two-axis form the dims and both output extents, the three-axis form
// the dims only.
template <int S>
[[noreturn]] void does_not_fit(std::string_view layer, const PoolParams& p, const ShapeVec& shape,
                               const std::uint64_t (&out)[S]) {
  std::string m = std::string(layer) + ": kernel (" + std::to_string(p.kernel) + ") with dilation (" +
                  std::to_string(p.dilation) + ") and padding (" + std::to_string(p.padding) + ") does not fit input ";
  if constexpr (S == 1) {
    m += "length " + std::to_string(shape[2]) + "; output would be " + std::to_string(out[0]);
  } else {
    m += "spatial dims [";
    for (int a = 0; a < S; ++a) {
      if (a > 0) m += 'x';
      m += std::to_string(shape[2 + a]);
    }
    m += "]";
    if constexpr (S == 2) m += "; output would be [" + std::to_string(out[0]) + "x" + std::to_string(out[1]) + "]";
  }
  orlix::invariant_failure(std::move(m));
}

}  // namespace

void check_pool_window(const PoolParams& p) {
  if (p.stride == 0 || p.dilation == 0) orlix::invariant_failure("stride and dilation must be >= 1");
}

template <int S, bool Max>
Var pool_forward(std::string_view layer, const PoolParams& p, const Var& input) {
  const ShapeVec& shape = input.data.shape();
  if (shape.size() < S + 2) axis_out_of_bounds(shape.size(), shape.size());
  const WindowAxis w{p.kernel, p.stride, p.padding, p.dilation};
  std::uint64_t out[S];
  bool fits = true;
  for (int a = 0; a < S; ++a) {
    const WindowPositions pos = window_positions(layer, shape[2 + a], w);
    out[a] = pos.count;
    fits = fits && pos.fits && pos.count != 0;
  }
  if (!fits) does_not_fit<S>(layer, p, shape, out);
  if (shape.size() > S + 2) {
    orlix::invariant_failure(std::string(layer) + ": input must have " + std::to_string(S + 2) + " axes " +
                             kAxes[S - 1] + ", got shape " + orlix::format_list(shape.span()));
  }
  return Max ? orlix_autograd::max_pool<S>(input, p) : orlix_autograd::avg_pool<S>(input, p);
}

template <int S, bool Max>
Var global_pool_forward(std::string_view message, const Var& input) {
  orlix::check_eq(input.data.rank(), std::size_t{S + 2}, message);
  Var r = input;
  for (std::size_t axis = 2; axis < S + 2; ++axis)
    r = Max ? orlix_autograd::max_axis(r, axis) : orlix_autograd::mean_axis(r, axis);
  return r;
}

#define ORLIX_POOL_INSTANCES(S)                                                                 \
  template Var pool_forward<S, false>(std::string_view, const PoolParams&, const Var&);        \
  template Var pool_forward<S, true>(std::string_view, const PoolParams&, const Var&);         \
  template Var global_pool_forward<S, false>(std::string_view, const Var&);                    \
  template Var global_pool_forward<S, true>(std::string_view, const Var&);
ORLIX_POOL_INSTANCES(1)
ORLIX_POOL_INSTANCES(2)
ORLIX_POOL_INSTANCES(3)
#undef ORLIX_POOL_INSTANCES

}  // namespace orlix_nn
