// The transposed-convolution backward. Along every spatial axis, input position i and tap t meet output
// position o = i·stride − padding + t·dilation when 0 <= o < out. The pairs are listed once per axis, ascending,
// so every loop below visits exactly the valid terms in the order the sums are defined:
//   input gradient (n, ci, i):  Σ over co, then the taps in row-major order, of g[n, co, o] · w[ci, co, t]
//   weight gradient (ci, co, t): Σ over n, then the input positions in row-major order, of g[n, co, o] · x[n, ci, i]
//   bias gradient co:            Σ over n, then the output positions in row-major order, of g[n, co, o]
// Each element is one running sum from 0.0, written once. The elements are independent, so from 4,096 of them on
// their planes run over the task runtime; every element keeps its own order, so the bits do not depend on it.
// For stride and dilation of at least 1 the backend's passes (ops/conv_transpose.hpp) compute the same sums on
// the convolution's kernels; the loops here serve a stride or dilation of 0.
#include <array>
#include <string>
#include <vector>

#include "autograd/ops/nn/detail/conv_transpose.hpp"
#include "base/failure.hpp"
#include "ops/conv_transpose.hpp"
#include "runtime/palvar/parallel_for.hpp"

namespace orlix_autograd::detail {

namespace {

struct Pair {
  std::uint64_t a;  // the position looped over (tap for the input gradient, input position for the weight's)
  std::uint64_t o;  // the output position it meets
};

// For every value of the outer index (input position, or tap) the pairs (inner index, output position) that
// land inside the output, ascending in the inner index.
struct AxisPairs {
  std::vector<std::uint64_t> start;
  std::vector<Pair> pairs;
};

AxisPairs pairs_by(std::uint64_t outer, std::uint64_t inner, bool outer_is_input, std::uint64_t out,
                   const ConvParams& p) {
  AxisPairs r;
  r.start.reserve(outer + 1);
  for (std::uint64_t u = 0; u < outer; ++u) {
    r.start.push_back(r.pairs.size());
    for (std::uint64_t v = 0; v < inner; ++v) {
      const std::uint64_t i = outer_is_input ? u : v;
      const std::uint64_t t = outer_is_input ? v : u;
      const __int128 o = static_cast<__int128>(i) * p.stride - static_cast<__int128>(p.padding) +
                         static_cast<__int128>(t) * p.dilation;
      if (o >= 0 && o < static_cast<__int128>(out)) r.pairs.push_back({v, static_cast<std::uint64_t>(o)});
    }
  }
  r.start.push_back(r.pairs.size());
  return r;
}

template <int S>
struct Geometry {
  std::uint64_t n = 0, cin = 0, cout = 0;
  std::array<std::uint64_t, S> in{}, k{}, out{};
  std::uint64_t in_count = 1, k_count = 1, out_count = 1;
};

[[noreturn]] void mismatch(int S, const std::string& what) {
  orlix::invariant_failure("conv_transpose" + std::to_string(S) + "d backward: " + what);
}

template <int S>
Geometry<S> geometry(const TensorData& grad, const TensorData& input, const TensorData& weight) {
  const std::size_t rank = S + 2;
  if (input.rank() != rank) mismatch(S, "input must have " + std::to_string(rank) + " axes");
  if (weight.rank() != rank) mismatch(S, "weight must have " + std::to_string(rank) + " axes");
  if (grad.rank() != rank) mismatch(S, "output gradient must have " + std::to_string(rank) + " axes");
  Geometry<S> g;
  g.n = input.shape()[0];
  g.cin = input.shape()[1];
  g.cout = weight.shape()[1];
  if (weight.shape()[0] != g.cin) mismatch(S, "weight axis 0 must equal the input channel count");
  if (grad.shape()[0] != g.n) mismatch(S, "output gradient batch extent must equal the input's");
  if (grad.shape()[1] != g.cout) mismatch(S, "output gradient channel extent must equal weight axis 1");
  for (int a = 0; a < S; ++a) {
    g.in[a] = input.shape()[2 + a];
    g.k[a] = weight.shape()[2 + a];
    g.out[a] = grad.shape()[2 + a];
    g.in_count *= g.in[a];
    g.k_count *= g.k[a];
    g.out_count *= g.out[a];
  }
  return g;
}

// Visits the valid pairs of axes A..S-1 for the fixed outer indices `fixed`, accumulating `visit(inner flat,
// output flat)` in row-major order of the inner indices.
template <int A, int S, class F>
inline void walk(const std::array<AxisPairs, S>& axes, const std::array<std::uint64_t, S>& fixed,
                 const std::array<std::uint64_t, S>& inner_extent, const std::array<std::uint64_t, S>& out_extent,
                 std::uint64_t inner_flat, std::uint64_t out_flat, F& visit) {
  const AxisPairs& ax = axes[A];
  for (std::uint64_t q = ax.start[fixed[A]]; q < ax.start[fixed[A] + 1]; ++q) {
    const Pair& pr = ax.pairs[q];
    const std::uint64_t in_f = inner_flat * inner_extent[A] + pr.a;
    const std::uint64_t out_f = out_flat * out_extent[A] + pr.o;
    if constexpr (A + 1 == S) {
      visit(in_f, out_f);
    } else {
      walk<A + 1, S>(axes, fixed, inner_extent, out_extent, in_f, out_f, visit);
    }
  }
}

// f(i) for i in [0, count), where each i stands for `per_item` elements: serially below 4,096 elements in all,
// else over the task runtime.
template <class F>
void for_each_item(std::uint64_t count, std::uint64_t per_item, const F& f) {
  if (count * per_item < 4096 || count < 2) {
    for (std::uint64_t i = 0; i < count; ++i) f(i);
    return;
  }
  palvar::for_each_index_with(count, f);
}

// Splits a row-major flat index of the spatial extents into per-axis indices.
template <int S>
std::array<std::uint64_t, S> unflatten(std::uint64_t flat, const std::array<std::uint64_t, S>& extent) {
  std::array<std::uint64_t, S> idx{};
  for (int a = S - 1; a >= 0; --a) {
    idx[a] = flat % extent[a];
    flat /= extent[a];
  }
  return idx;
}

// The backend's passes, which sum every element in the order of the loops below (stride and dilation >= 1).
template <int S>
void backend_backward(const TensorData& grad, const TensorData& input, const TensorData& weight,
                      const ConvParams& p, ConvTransposeGrads& out) {
  constexpr auto pass = S == 1 ? &orlix_ops::conv_transpose1d_backward
                        : S == 2 ? &orlix_ops::conv_transpose2d_backward
                                 : &orlix_ops::conv_transpose3d_backward;
  if (out.want_input) out.input = TensorData::uninit(input.shape());
  if (out.want_weight) out.weight = TensorData::uninit(weight.shape());
  if (out.want_bias) out.bias = TensorData::uninit(orlix::ShapeVec{weight.shape()[1]});
  pass(grad, input, weight, p.stride, p.padding, p.dilation, out.want_input ? &out.input : nullptr,
       out.want_weight ? &out.weight : nullptr, out.want_bias ? &out.bias : nullptr);
}

}  // namespace

template <int S>
void conv_transpose_backward(const TensorData& grad, const TensorData& input, const TensorData& weight,
                             const ConvParams& p, ConvTransposeGrads& out) {
  const Geometry<S> g = geometry<S>(grad, input, weight);
  if (p.stride >= 1 && p.dilation >= 1) {
    backend_backward<S>(grad, input, weight, p, out);
    return;
  }
  const TensorData gd = grad.contiguous();
  const TensorData xd = input.contiguous();
  const TensorData wd = weight.contiguous();
  const double* gv = gd.as_slice().data();
  const double* xv = xd.as_slice().data();
  const double* wv = wd.as_slice().data();

  if (out.want_input) {
    out.input = TensorData::zeros(input.shape());
    std::span<double> dx = out.input.mut_elements();
    std::array<AxisPairs, S> by_input;
    for (int a = 0; a < S; ++a) by_input[a] = pairs_by(g.in[a], g.k[a], true, g.out[a], p);
    for_each_item(g.n * g.cin, g.in_count, [&](std::uint64_t nc) {
      const std::uint64_t n = nc / g.cin, ci = nc % g.cin;
      for (std::uint64_t pos = 0; pos < g.in_count; ++pos) {
        const std::array<std::uint64_t, S> i = unflatten<S>(pos, g.in);
        double sum = 0.0;
        for (std::uint64_t co = 0; co < g.cout; ++co) {
          const double* gb = gv + (n * g.cout + co) * g.out_count;
          const double* wb = wv + (ci * g.cout + co) * g.k_count;
          auto visit = [&](std::uint64_t t, std::uint64_t o) { sum = sum + gb[o] * wb[t]; };
          walk<0, S>(by_input, i, g.k, g.out, 0, 0, visit);
        }
        dx[nc * g.in_count + pos] = sum;
      }
    });
  }

  if (out.want_weight) {
    out.weight = TensorData::zeros(weight.shape());
    std::span<double> dw = out.weight.mut_elements();
    std::array<AxisPairs, S> by_tap;
    for (int a = 0; a < S; ++a) by_tap[a] = pairs_by(g.k[a], g.in[a], false, g.out[a], p);
    for_each_item(g.cin * g.cout, g.k_count, [&](std::uint64_t cc) {
      const std::uint64_t ci = cc / g.cout, co = cc % g.cout;
      for (std::uint64_t tap = 0; tap < g.k_count; ++tap) {
        const std::array<std::uint64_t, S> t = unflatten<S>(tap, g.k);
        double sum = 0.0;
        for (std::uint64_t n = 0; n < g.n; ++n) {
          const double* gb = gv + (n * g.cout + co) * g.out_count;
          const double* xb = xv + (n * g.cin + ci) * g.in_count;
          auto visit = [&](std::uint64_t i, std::uint64_t o) { sum = gb[o] * xb[i] + sum; };
          walk<0, S>(by_tap, t, g.in, g.out, 0, 0, visit);
        }
        dw[cc * g.k_count + tap] = sum;
      }
    });
  }

  if (out.want_bias) {
    out.bias = TensorData::zeros_1d(g.cout);
    std::span<double> db = out.bias.mut_elements();
    for (std::uint64_t co = 0; co < g.cout; ++co) {
      double sum = 0.0;
      for (std::uint64_t n = 0; n < g.n; ++n) {
        const double* gb = gv + (n * g.cout + co) * g.out_count;
        for (std::uint64_t o = 0; o < g.out_count; ++o) sum = gb[o] + sum;
      }
      db[co] = sum;
    }
  }
}

template void conv_transpose_backward<1>(const TensorData&, const TensorData&, const TensorData&, const ConvParams&,
                                         ConvTransposeGrads&);
template void conv_transpose_backward<2>(const TensorData&, const TensorData&, const TensorData&, const ConvParams&,
                                         ConvTransposeGrads&);
template void conv_transpose_backward<3>(const TensorData&, const TensorData&, const TensorData&, const ConvParams&,
                                         ConvTransposeGrads&);

}  // namespace orlix_autograd::detail
