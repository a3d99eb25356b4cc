// The transposed-convolution passes, written once for S spatial axes and instantiated in conv_transpose1d.cpp,
// conv_transpose2d.cpp and conv_transpose3d.cpp. The summation orders are those of ops/conv_transpose.hpp; the
// reasons each path keeps them are given where the path is chosen.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "ops/conv_transpose.hpp"
#include "ops/detail/conv_impl.hpp"

namespace orlix_ops::nn_detail {

// Extents of one call: input [n, cin, in...], weight [cin, cout, k...], output [n, cout, out...].
template <int S>
struct TransposeGeom {
  std::uint64_t n = 0, cin = 0, cout = 0;
  std::array<std::uint64_t, S> in{}, k{}, out{};
  std::uint64_t stride = 1, pad = 0, dil = 1;
};

// Positions stay well inside the signed 64-bit range, so the signed sums below cannot overflow.
inline constexpr unsigned __int128 kTransposePositionLimit = static_cast<unsigned __int128>(1) << 62;

template <int S>
TransposeGeom<S> transpose_geometry(const std::string& op, const TensorData& input, const TensorData& weight,
                                    const TensorData& output, const char* output_name, std::uint64_t stride,
                                    std::uint64_t padding, std::uint64_t dilation) {
  require_rank(op, "input", input, S + 2);
  require_rank(op, "weight", weight, S + 2);
  require_rank(op, output_name, output, S + 2);
  TransposeGeom<S> g;
  g.n = input.shape()[0];
  g.cin = input.shape()[1];
  g.cout = weight.shape()[1];
  require_eq(op + ": weight axis 0 must equal the input channel count", weight.shape()[0], g.cin);
  require_eq(op + ": " + output_name + " batch extent must equal the input's", output.shape()[0], g.n);
  require_eq(op + ": " + output_name + " channel extent must equal weight axis 1", output.shape()[1], g.cout);
  g.stride = stride;
  g.pad = padding;
  g.dil = dilation;
  bool in_range = padding < kTransposePositionLimit;
  for (int a = 0; a < S; ++a) {
    g.in[a] = input.shape()[2 + a];
    g.k[a] = weight.shape()[2 + a];
    g.out[a] = output.shape()[2 + a];
    unsigned __int128 reach = 0;
    if (g.in[a] != 0 && g.k[a] != 0)
      reach = static_cast<unsigned __int128>(g.in[a] - 1) * stride +
              static_cast<unsigned __int128>(g.k[a] - 1) * dilation + 1;
    in_range = in_range && reach < kTransposePositionLimit && g.out[a] < kTransposePositionLimit;
  }
  if (!in_range) fail(op + ": the geometry exceeds the 64-bit position range");
  require_fits(op, "input", input);
  require_fits(op, "weight", weight);
  require_fits(op, output_name, output);
  return g;
}

// ---- forward: stride 1 through the convolution's element path --------------------------------------------

// Output position o takes input position q with tap t when q = o + padding − t·dilation. With the taps flipped
// (t' = k − 1 − t) that is q = o − p' + t'·dilation for p' = dilation·(k − 1) − padding: the convolution of the
// input with the flipped weight [C_out, C_in, k...] and padding p', evaluated at every output position (its
// element kernels test each tap against the input, not against an output extent, so the positions that
// output_padding adds are computed like the others). A negative p' crops the input's first −p' positions
// instead. The element path sums over ci, then t' ascending (t descending: q ascending), bias last: the
// forward's order.

// The layout `t` with every spatial axis starting `lo` positions later and holding `extent` positions.
template <int S>
orlix::Layout spatial_window(const orlix::Layout& t, std::uint64_t lo, const std::array<std::uint64_t, S>& extent) {
  orlix::Layout v = t;
  for (int a = 0; a < S; ++a) {
    v.offset += lo * t.strides[2 + a];
    v.shape[2 + a] = extent[a];
  }
  return v;
}

// The weight [C_in, C_out, k...] as the dense convolution weight [C_out, C_in, k...] with every tap axis reversed.
template <int S>
TensorData flipped_weight(const TensorData& weight, const TransposeGeom<S>& g) {
  orlix::ShapeVec shape{g.cout, g.cin};
  std::uint64_t taps = 1;
  for (int a = 0; a < S; ++a) {
    shape.push_back(g.k[a]);
    taps *= g.k[a];
  }
  TensorData wf = TensorData::uninit(std::move(shape));
  double* dst = wf.storage.make_mut().data();
  const View<S + 2> w = view_of<S + 2>(weight);
  for (std::uint64_t co = 0; co < g.cout; ++co)
    for (std::uint64_t ci = 0; ci < g.cin; ++ci)
      for (std::uint64_t tap = 0; tap < taps; ++tap) {
        std::uint64_t rest = tap;
        std::uint64_t src = w.off + ci * w.st[0] + co * w.st[1];
        for (int a = S - 1; a >= 0; --a) {
          src += (g.k[a] - 1 - rest % g.k[a]) * w.st[2 + a];
          rest /= g.k[a];
        }
        dst[(co * g.cin + ci) * taps + tap] = w.data[src];
      }
  return wf;
}

// Every output element receives no term: 0.0 + bias (or 0.0).
template <int S>
void fill_bias_only(const TransposeGeom<S>& g, const double* bias, TensorData& output) {
  const MutView<S + 2> y = mut_view_of<S + 2>(output);
  std::uint64_t positions = 1;
  for (int a = 0; a < S; ++a) positions *= g.out[a];
  for (std::uint64_t n = 0; n < g.n; ++n)
    for (std::uint64_t co = 0; co < g.cout; ++co) {
      const double value = bias != nullptr ? 0.0 + bias[co] : 0.0;
      for (std::uint64_t pos = 0; pos < positions; ++pos) {
        std::uint64_t yo = y.off + n * y.st[0] + co * y.st[1], rest = pos;
        for (int a = S - 1; a >= 0; --a) {
          yo += (rest % g.out[a]) * y.st[2 + a];
          rest /= g.out[a];
        }
        y.data[yo] = value;
      }
    }
}

template <int S>
void transpose_forward_flipped(const TransposeGeom<S>& g, const TensorData& input, const TensorData& weight,
                               const double* bias, TensorData& output) {
  const std::uint64_t k = g.k[0];
  ConvGeom<S> cg;
  cg.n = g.n;
  cg.cin = g.cin;
  cg.cout = g.cout;
  cg.stride = 1;
  cg.dil = g.dil;
  cg.out = g.out;
  bool terms = g.cin != 0 && k != 0;
  std::uint64_t crop = 0;
  if (terms) {
    const __int128 shifted = static_cast<__int128>(g.dil) * static_cast<__int128>(k - 1) - static_cast<__int128>(g.pad);
    crop = shifted < 0 ? static_cast<std::uint64_t>(-shifted) : 0;
    cg.pad = shifted > 0 ? static_cast<std::uint64_t>(shifted) : 0;
    for (int a = 0; a < S; ++a) {
      cg.k[a] = k;
      cg.in[a] = g.in[a] > crop ? g.in[a] - crop : 0;
      terms = terms && cg.in[a] != 0;
    }
  }
  if (!terms) {
    fill_bias_only<S>(g, bias, output);
    return;
  }
  const TensorData wf = flipped_weight<S>(weight, g);
  const TensorData x(spatial_window<S>(input.layout, crop, cg.in), input.storage);
  run_conv_elements<S>(cg, x, wf, bias, output);
}

// ---- forward: stride >= 2, a gather per output row --------------------------------------------------------

template <int S>
struct TransposeRowContext {
  TransposeGeom<S> g;
  View<S + 2> x, w;
  MutView<S + 2> y;
  const double* bias = nullptr;
  SweepFn sweep = nullptr;
};

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Taps of axis A from the last to the first (input positions ascending): the outer axes fix one input position
// each; the last axis sweeps the row over the output positions of one residue class.
template <int A, int S>
inline void gather_taps(const TransposeRowContext<S>& c, const std::array<std::uint64_t, S>& o, std::uint64_t xo,
                        std::uint64_t wo, double* acc) {
  const TransposeGeom<S>& g = c.g;
  const std::int64_t s = sgn(g.stride);
  if constexpr (A + 1 == S) {
    const std::int64_t out_len = sgn(g.out[S - 1]);
    const std::int64_t in_len = sgn(g.in[S - 1]);
    for (std::uint64_t t = g.k[S - 1]; t-- > 0;) {
      const std::int64_t shift = sgn(t * g.dil) - sgn(g.pad);  // o = q·stride + shift
      const std::int64_t q_lo = shift >= 0 ? 0 : -floor_div(shift, s);
      const std::int64_t q_hi = std::min(in_len, floor_div(out_len - shift - 1, s) + 1);
      if (q_lo >= q_hi) continue;
      c.sweep(acc + (q_lo * s + shift), g.stride, c.x.data + xo + static_cast<std::uint64_t>(q_lo) * c.x.st[S + 1],
              c.x.st[S + 1], static_cast<std::uint64_t>(q_hi - q_lo), c.w.data[wo + t * c.w.st[S + 1]]);
    }
  } else {
    for (std::uint64_t t = g.k[A]; t-- > 0;) {
      const std::int64_t num = sgn(o[A]) + sgn(g.pad) - sgn(t * g.dil);
      if (num < 0 || num % s != 0) continue;
      const std::uint64_t q = static_cast<std::uint64_t>(num / s);
      if (q >= g.in[A]) continue;
      gather_taps<A + 1, S>(c, o, xo + q * c.x.st[2 + A], wo + t * c.w.st[2 + A], acc);
    }
  }
}

template <int S>
void transpose_gather_row(const TransposeRowContext<S>& c, std::uint64_t r) {
  const TransposeGeom<S>& g = c.g;
  std::array<std::uint64_t, S> o{};
  const auto [n, co] = split_flat_index<S - 1>(r, g.out, g.cout, o);
  const std::uint64_t len = g.out[S - 1];
  double* acc = row_scratch(len);
  std::fill(acc, acc + len, 0.0);
  for (std::uint64_t ci = 0; ci < g.cin; ++ci)
    gather_taps<0, S>(c, o, c.x.off + n * c.x.st[0] + ci * c.x.st[1], c.w.off + ci * c.w.st[0] + co * c.w.st[1], acc);
  std::uint64_t yo = c.y.off + n * c.y.st[0] + co * c.y.st[1];
  for (int a = 0; a + 1 < S; ++a) yo += o[a] * c.y.st[2 + a];
  for (std::uint64_t ow = 0; ow < len; ++ow)
    c.y.data[yo + ow * c.y.st[S + 1]] = c.bias != nullptr ? acc[ow] + c.bias[co] : acc[ow];
}

// ---- forward: stride 0 or dilation 0, the scatter itself --------------------------------------------------

template <int S>
void transpose_scatter(const TransposeGeom<S>& g, const TensorData& input, const TensorData& weight,
                       const double* bias, TensorData& output) {
  const View<S + 2> x = view_of<S + 2>(input);
  const View<S + 2> w = view_of<S + 2>(weight);
  const MutView<S + 2> y = mut_view_of<S + 2>(output);
  std::uint64_t positions = 1, taps = 1, outputs = 1;
  for (int a = 0; a < S; ++a) {
    positions *= g.in[a];
    taps *= g.k[a];
    outputs *= g.out[a];
  }
  const auto at = [&](const auto& view, std::uint64_t base, std::uint64_t flat,
                      const std::array<std::uint64_t, S>& ext) {
    for (int a = S - 1; a >= 0; --a) {
      base += (flat % ext[a]) * view.st[2 + a];
      flat /= ext[a];
    }
    return base;
  };
  for (std::uint64_t b = 0; b < g.n; ++b)
    for (std::uint64_t co = 0; co < g.cout; ++co)
      for (std::uint64_t o = 0; o < outputs; ++o) y.data[at(y, y.off + b * y.st[0] + co * y.st[1], o, g.out)] = 0.0;
  for (std::uint64_t b = 0; b < g.n; ++b)
    for (std::uint64_t ci = 0; ci < g.cin; ++ci)
      for (std::uint64_t pos = 0; pos < positions; ++pos) {
        std::array<std::uint64_t, S> i{};
        for (std::uint64_t a = S, rest = pos; a-- > 0;) {
          i[a] = rest % g.in[a];
          rest /= g.in[a];
        }
        const double xv = x.data[at(x, x.off + b * x.st[0] + ci * x.st[1], pos, g.in)];
        for (std::uint64_t co = 0; co < g.cout; ++co)
          for (std::uint64_t tap = 0; tap < taps; ++tap) {
            std::uint64_t yo = y.off + b * y.st[0] + co * y.st[1];
            bool inside = true;
            for (std::uint64_t a = S, rest = tap; a-- > 0 && inside;) {
              const std::uint64_t t = rest % g.k[a];
              rest /= g.k[a];
              const std::uint64_t p = i[a] * g.stride + t * g.dil;
              inside = p >= g.pad && p - g.pad < g.out[a];
              yo += (p - g.pad) * y.st[2 + a];
            }
            if (!inside) continue;
            const double wv = w.data[at(w, w.off + ci * w.st[0] + co * w.st[1], tap, g.k)];
            y.data[yo] = y.data[yo] + wv * xv;
          }
      }
  if (bias == nullptr) return;
  for (std::uint64_t b = 0; b < g.n; ++b)
    for (std::uint64_t co = 0; co < g.cout; ++co)
      for (std::uint64_t o = 0; o < outputs; ++o) {
        double& e = y.data[at(y, y.off + b * y.st[0] + co * y.st[1], o, g.out)];
        e = e + bias[co];
      }
}

// ---- entry points -----------------------------------------------------------------------------------------------

template <int S>
void conv_transpose_forward(const std::string& op, const TensorData& input, const TensorData& weight,
                            const TensorData* bias, std::uint64_t stride, std::uint64_t padding,
                            std::uint64_t dilation, TensorData& output) {
  const TransposeGeom<S> g = transpose_geometry<S>(op, input, weight, output, "output", stride, padding, dilation);
  // The bias is read as C_out consecutive values; a view is made dense first so that its own layout counts.
  TensorData bias_dense;
  const double* bias_ptr = nullptr;
  if (bias != nullptr) {
    require_eq(op + ": bias length must equal the output channel count", bias->numel(), g.cout);
    require_fits(op, "bias", *bias);
    bias_dense = bias->contiguous();
    bias_ptr = bias_dense.storage.as_f64().data() + bias_dense.offset();
  }
  if (output.numel() == 0) return;
  if (stride == 0 || dilation == 0) {
    transpose_scatter<S>(g, input, weight, bias_ptr, output);
    return;
  }
  bool one_kernel_extent = true;
  for (int a = 1; a < S; ++a) one_kernel_extent = one_kernel_extent && g.k[a] == g.k[0];
  if (stride == 1 && one_kernel_extent) {
    transpose_forward_flipped<S>(g, input, weight, bias_ptr, output);
    return;
  }
  TransposeRowContext<S> c{g, view_of<S + 2>(input), view_of<S + 2>(weight), mut_view_of<S + 2>(output), bias_ptr,
                           select_sweep()};
  const std::uint64_t total = output.numel();
  run_element_rows<&transpose_gather_row<S>>(total, total / g.out[S - 1], c);
}

// The convolution geometry whose element path is the input gradient: the output gradient [N, C_out, out...] is
// its input, the weight read as [C_in, C_out, k...] its weight and the input positions its output positions.
template <int S>
ConvGeom<S> input_gradient_geometry(const TransposeGeom<S>& g) {
  ConvGeom<S> cg;
  cg.n = g.n;
  cg.cin = g.cout;
  cg.cout = g.cin;
  cg.in = g.out;
  cg.k = g.k;
  cg.out = g.in;
  cg.stride = g.stride;
  cg.pad = g.pad;
  cg.dil = g.dil;
  return cg;
}

template <int S>
void conv_transpose_backward(const std::string& op, const TensorData& grad_output, const TensorData& input,
                             const TensorData& weight, std::uint64_t stride, std::uint64_t padding,
                             std::uint64_t dilation, TensorData* grad_input, TensorData* grad_weight,
                             TensorData* grad_bias) {
  const TransposeGeom<S> g =
      transpose_geometry<S>(op, input, weight, grad_output, "output gradient", stride, padding, dilation);
  if (stride == 0) fail(op + ": stride must be at least 1");
  if (dilation == 0) fail(op + ": dilation must be at least 1");
  require_gradient_buffers(op, input, weight, g.cout, grad_input, grad_weight, grad_bias);
  const ConvGeom<S> cg = input_gradient_geometry<S>(g);
  // Input gradient: the element path sums over co, then the taps outer axis first, each product rounded before
  // it is added, into a row that starts at 0.0 and is written, not added.
  if (grad_input != nullptr) run_conv_elements<S>(cg, grad_output, weight, nullptr, *grad_input);
  // Weight gradient: the general pass (never the dot-product one, whose lane sums would change the order) adds
  // the sum over n, then the input positions, into a cleared destination.
  if (grad_weight != nullptr && grad_weight->numel() != 0) {
    ConvBackwardContext<S> c;
    c.g = cg;
    c.go = view_of<S + 2>(input);
    c.x = view_of<S + 2>(grad_output);
    c.dest = mut_view_of<S + 2>(*grad_weight);
    std::array<std::uint64_t, S + 2> ext{};
    for (int a = 0; a < S + 2; ++a) ext[a] = grad_weight->shape()[a];
    for (std::uint64_t i = 0; i < grad_weight->numel(); ++i) {
      std::uint64_t d = c.dest.off, rest = i;
      for (int a = S + 1; a >= 0; --a) {
        d += (rest % ext[a]) * c.dest.st[a];
        rest /= ext[a];
      }
      c.dest.data[d] = 0.0;
    }
    if (!conv_weight_grad_tiled<S>(cg, c.go, c.x, c.dest))
      run_indexed<&conv_backward_weight_element<S, false>>(grad_weight->numel(), c);
  }
  if (grad_bias != nullptr && g.cout != 0) {
    ConvBackwardContext<S> c;
    c.g = cg;
    c.g.out = g.out;
    c.go = view_of<S + 2>(grad_output);
    c.dest1 = mut_view_of<1>(*grad_bias);
    for (std::uint64_t co = 0; co < g.cout; ++co) c.dest1.data[c.dest1.off + co * c.dest1.st[0]] = 0.0;
    run_indexed<&conv_backward_bias_chunk<S>>(g.cout, c);
  }
}

}  // namespace orlix_ops::nn_detail
