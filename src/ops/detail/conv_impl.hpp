// The convolution kernels, written once for S spatial axes (S = 1, 2, 3) and instantiated per dimension in
// conv1d.cpp, conv2d.cpp and conv3d.cpp.
//
// Work items:
//   conv_forward_row_chunk<S>     one output row of the element path (per element: ci, taps, bias last)
//   conv_forward_rows_dot<S>      one output row, window rows as dot products  row path of conv1d / conv3d
//   conv2d_forward_rows           one output row as multiply-add sweeps        row path of conv2d
//   conv_backward_input_row_chunk<S>  one input-gradient row (per element: co, then taps)
//   conv_backward_weight_element<S, Dense>  one weight-gradient element, any geometry or the dense fast path
//   conv_backward_bias_chunk<S>   one bias-gradient element (co)
// Signed positions: a tap's input position o * stride - padding + j * dilation is computed in 64-bit signed
// arithmetic and tested against [0, extent) axis by axis, outermost first, so a rejected outer tap skips every
// inner one.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/dtype.hpp"
#include "ops/conv.hpp"
#include "ops/detail/conv_common.hpp"
#include "runtime/palvar/partition_hook.hpp"
#include "runtime/sorbane/partition.hpp"
#include "simd/slice.hpp"

namespace orlix_ops::nn_detail {

template <int S>
struct ConvGeom {
  std::uint64_t n = 0, cin = 0, cout = 0;
  std::array<std::uint64_t, S> in{}, k{}, out{};
  std::uint64_t stride = 1, pad = 0, dil = 1;
};

template <int S>
struct ConvElementContext {
  ConvGeom<S> g;
  View<S + 2> x, w;
  MutView<S + 2> y;
  const double* bias = nullptr;  // C_out dense values, or none
  std::uint64_t index_offset = 0;
  SweepFn sweep = nullptr;
};

template <int S>
struct ConvRowContext {
  ConvGeom<S> g;
  View<S + 2> x, w;  // dense strides
  const double* bias = nullptr;
};

template <int S>
struct ConvBackwardContext {
  ConvGeom<S> g;
  View<S + 2> go;    // output gradient
  View<S + 2> x;     // saved input (weight-gradient passes)
  View<S + 2> w;     // saved weight (input-gradient pass)
  MutView<S + 2> dest;
  MutView<1> dest1;  // bias gradient
  std::uint64_t index_offset = 0;
  SweepFn sweep = nullptr;
};

// First and end output position o along an axis with o * stride in [lo, hi) (signed bounds).
inline std::uint64_t ceil_div_pos(std::int64_t v, std::uint64_t d) {
  return v <= 0 ? 0 : (static_cast<std::uint64_t>(v) + d - 1) / d;
}

// ---- forward, element path --------------------------------------------------------------------------------

// The element path by output rows. Per element the terms are the element kernel's, in its order (ci, then the
// taps outer axis first, taps in the padding skipped, bias last); a row only lets the last axis run as one
// multiply-add sweep per (ci, tap), over the output positions whose tap lies inside the input.
template <int A, int S>
inline void forward_row_taps(const ConvElementContext<S>& c, const std::array<std::int64_t, S>& base, std::uint64_t xo,
                             std::uint64_t wo, double* acc) {
  const ConvGeom<S>& g = c.g;
  if constexpr (A + 1 == S) {
    const std::uint64_t wout = g.out[S - 1];
    for (std::uint64_t j = 0; j < g.k[S - 1]; ++j) {
      const std::int64_t shift = sgn(j * g.dil) - sgn(g.pad);  // input position = o * stride + shift
      const std::uint64_t lo = ceil_div_pos(-shift, g.stride);
      const std::uint64_t hi = std::min<std::uint64_t>(wout, ceil_div_pos(sgn(g.in[S - 1]) - shift, g.stride));
      if (lo >= hi) continue;
      const std::uint64_t first = static_cast<std::uint64_t>(sgn(lo * g.stride) + shift);
      c.sweep(acc + lo, 1, c.x.data + xo + first * c.x.st[S + 1], g.stride * c.x.st[S + 1], hi - lo,
              c.w.data[wo + j * c.w.st[S + 1]]);
    }
  } else {
    for (std::uint64_t j = 0; j < g.k[A]; ++j) {
      const std::int64_t p = base[A] + sgn(j * g.dil);
      if (p < 0 || p >= sgn(g.in[A])) continue;
      forward_row_taps<A + 1, S>(c, base, xo + static_cast<std::uint64_t>(p) * c.x.st[2 + A], wo + j * c.w.st[2 + A],
                                 acc);
    }
  }
}

template <int S>
void conv_forward_row_chunk(const ConvElementContext<S>& c, std::uint64_t r) {
  const ConvGeom<S>& g = c.g;
  std::array<std::uint64_t, S> o{};
  const auto [n, co] = split_flat_index<S - 1>(r, g.out, g.cout, o);
  std::array<std::int64_t, S> base{};
  for (int a = 0; a + 1 < S; ++a) base[a] = sgn(o[a] * g.stride) - sgn(g.pad);
  const std::uint64_t wout = g.out[S - 1];
  double* acc = row_scratch(wout);
  for (std::uint64_t ow = 0; ow < wout; ++ow) acc[ow] = 0.0;
  for (std::uint64_t ci = 0; ci < g.cin; ++ci)
    forward_row_taps<0, S>(c, base, c.x.off + n * c.x.st[0] + ci * c.x.st[1], c.w.off + co * c.w.st[0] + ci * c.w.st[1],
                           acc);
  std::uint64_t yo = c.y.off + n * c.y.st[0] + co * c.y.st[1];
  for (int a = 0; a + 1 < S; ++a) yo += o[a] * c.y.st[2 + a];
  for (std::uint64_t ow = 0; ow < wout; ++ow)
    c.y.data[yo + ow * c.y.st[S + 1]] = c.bias != nullptr ? acc[ow] + c.bias[co] : acc[ow];
}

// ---- forward, row path ------------------------------------------------------------------------------------

template <int A, int S>
inline void row_dot_taps(const ConvRowContext<S>& c, const std::array<std::uint64_t, S>& o, std::uint64_t xo,
                         std::uint64_t wo, double& sum) {
  const ConvGeom<S>& g = c.g;
  if constexpr (A + 1 == S) {
    const std::uint64_t kw = g.k[S - 1];
    sum = sum + orlix::Float::dot_slice(std::span<const double>(c.x.data + xo, kw),
                                        std::span<const double>(c.w.data + wo, kw));
  } else {
    for (std::uint64_t j = 0; j < g.k[A]; ++j)
      row_dot_taps<A + 1, S>(c, o, xo + (o[A] * g.stride + j) * c.x.st[2 + A], wo + j * c.w.st[2 + A], sum);
  }
}

// conv1d / conv3d: one output row (all positions of the last axis) from dot products of contiguous windows.
template <int S>
void conv_forward_rows_dot(const ConvRowContext<S>& c, std::uint64_t r, std::span<double> row) {
  const ConvGeom<S>& g = c.g;
  std::array<std::uint64_t, S> o{};
  const auto [n, co] = split_flat_index<S - 1>(r, g.out, g.cout, o);
  bool no_terms = g.cin == 0;
  for (int a = 0; a + 1 < S; ++a) no_terms = no_terms || g.k[a] == 0;
  if (no_terms) {
    std::fill(row.begin(), row.end(), c.bias != nullptr ? c.bias[co] : 0.0);
    return;
  }
  for (std::uint64_t ow = 0; ow < row.size(); ++ow) {
    double sum = 0.0;
    for (std::uint64_t ci = 0; ci < g.cin; ++ci) {
      const std::uint64_t xo = c.x.off + n * c.x.st[0] + ci * c.x.st[1] + ow * g.stride;
      const std::uint64_t wo = c.w.off + co * c.w.st[0] + ci * c.w.st[1];
      row_dot_taps<0, S>(c, o, xo, wo, sum);
    }
    row[ow] = c.bias != nullptr ? sum + c.bias[co] : sum;
  }
}

void conv2d_forward_rows(const ConvRowContext<2>& c, std::uint64_t r, std::span<double> row);

// The element path of conv2d on the register-tiled vector members, when the processor has one and the call
// allows it (stride 1, unit-stride rows); false leaves the call to the sweep kernel. Same bits either way.
bool conv2d_forward_tiled(const ConvGeom<2>& g, const TensorData& input, const TensorData& weight,
                          const double* bias, TensorData& output);

// The element path of the convolution with geometry `g` over `input` and the weight `w` (any layouts),
// writing every element of `output` (whose spatial extents are g.out).
template <int S>
void run_conv_elements(const ConvGeom<S>& g, const TensorData& input, const TensorData& w, const double* bias,
                       TensorData& output) {
  std::uint64_t total = g.n * g.cout;
  for (int a = 0; a < S; ++a) total *= g.out[a];
  if (total == 0) return;
  if constexpr (S == 2) {
    if (conv2d_forward_tiled(g, input, w, bias, output)) return;
  }
  ConvElementContext<S> ec{g, view_of<S + 2>(input), view_of<S + 2>(w), mut_view_of<S + 2>(output), bias, 0,
                           select_sweep()};
  run_element_rows<&conv_forward_row_chunk<S>>(total, total / g.out[S - 1], ec);
}

// The conv2d input gradient of stride 1 on the same members (the output gradient read back through the taps,
// each element's sum added into the destination): the bits of conv_backward_input_row_chunk<2>; false leaves
// the call to it.
bool conv2d_backward_input_tiled(const ConvGeom<2>& g, const View<4>& grad_output, const View<4>& weight,
                                 const MutView<4>& grad_input);

// The general weight-gradient pass on the register-tiled vector members (ops/detail/conv_wgrad_tile.hpp) when
// the processor has one; false leaves the pass to the scalar element kernel. Same bits either way. `dest` must
// not overlap the operands.
template <int S>
bool conv_weight_grad_tiled(const ConvGeom<S>& g, const View<S + 2>& go, const View<S + 2>& x,
                            const MutView<S + 2>& dest);

// The part body handed to the partition driver: whole rows from the part's start index on.
template <int S, auto RowKernel>
struct ConvRowsBody {
  const ConvRowContext<S>* ctx;
  std::uint64_t row_len;
  void operator()(std::uint64_t start, std::span<double> part) const {
    if (row_len == 0) divide_by_zero();
    const std::uint64_t first = start / row_len;
    std::uint64_t pos = 0;
    for (std::uint64_t k = 0; pos < part.size(); ++k) {
      const std::uint64_t count = std::min(row_len, part.size() - pos);
      RowKernel(*ctx, first + k, part.subspan(pos, count));
      pos += count;
    }
  }
};

template <int S, auto RowKernel>
void run_rows(const ConvRowContext<S>& ctx, std::span<double> out, std::uint64_t rows, std::uint64_t row_len) {
  const ConvRowSchedule plan =
      conv_row_schedule(S, rows, sorbane::hardware_threads(), palvar::partition_hook() != nullptr);
  ConvRowsBody<S, RowKernel> body{&ctx, row_len};
  if (!plan.partitioned()) {
    for (std::uint64_t r = 0; r < rows; ++r) RowKernel(ctx, r, out.subspan(r * row_len, row_len));
    return;
  }
  const std::uint64_t chunk = plan.rows_per_part * row_len;
  sorbane::sorbane_partition(out, chunk, body);
}

// ---- backward -----------------------------------------------------------------------------------------------

// The input gradient by input rows: every element sums g * w over co, then the taps outer axis first, keeping
// only taps that land on an output position; the last axis runs as one sweep per (co, tap) over the input positions that the
// tap maps onto an output position.
template <int A, int S>
inline void input_grad_row_taps(const ConvBackwardContext<S>& c, const std::array<std::uint64_t, S>& p,
                                std::uint64_t go, std::uint64_t wo, double* acc) {
  const ConvGeom<S>& g = c.g;
  if constexpr (A + 1 == S) {
    const std::uint64_t in_len = g.in[S - 1];
    for (std::uint64_t j = 0; j < g.k[S - 1]; ++j) {
      // Input position i meets output q when i + pad - j * dil = q * stride with 0 <= q < out.
      const std::int64_t shift = sgn(g.pad) - sgn(j * g.dil);  // q * stride = i + shift
      const std::uint64_t q_lo = ceil_div_pos(shift, g.stride);  // i = q * stride - shift >= 0
      const std::uint64_t q_hi = std::min<std::uint64_t>(g.out[S - 1], ceil_div_pos(sgn(in_len) + shift, g.stride));
      if (q_lo >= q_hi) continue;
      const std::uint64_t i_first = static_cast<std::uint64_t>(sgn(q_lo * g.stride) - shift);
      c.sweep(acc + i_first, g.stride, c.go.data + go + q_lo * c.go.st[S + 1], c.go.st[S + 1], q_hi - q_lo,
              c.w.data[wo + j * c.w.st[S + 1]]);
    }
  } else {
    for (std::uint64_t j = 0; j < g.k[A]; ++j) {
      const std::int64_t t = sgn(p[A]) + sgn(g.pad) - sgn(j * g.dil);
      if (t < 0) continue;
      if (static_cast<std::uint64_t>(t) % g.stride != 0) continue;
      const std::uint64_t q = static_cast<std::uint64_t>(t) / g.stride;
      if (q >= g.out[A]) continue;
      input_grad_row_taps<A + 1, S>(c, p, go + q * c.go.st[2 + A], wo + j * c.w.st[2 + A], acc);
    }
  }
}

template <int S>
void conv_backward_input_row_chunk(const ConvBackwardContext<S>& c, std::uint64_t r) {
  const ConvGeom<S>& g = c.g;
  std::array<std::uint64_t, S> p{};
  const auto [n, ci] = split_flat_index<S - 1>(r, g.in, g.cin, p);
  const std::uint64_t len = g.in[S - 1];
  double* acc = row_scratch(len);
  for (std::uint64_t i = 0; i < len; ++i) acc[i] = 0.0;
  for (std::uint64_t co = 0; co < g.cout; ++co)
    input_grad_row_taps<0, S>(c, p, c.go.off + n * c.go.st[0] + co * c.go.st[1],
                              c.w.off + co * c.w.st[0] + ci * c.w.st[1], acc);
  std::uint64_t d = c.dest.off + n * c.dest.st[0] + ci * c.dest.st[1];
  for (int a = 0; a + 1 < S; ++a) d += p[a] * c.dest.st[2 + a];
  for (std::uint64_t i = 0; i < len; ++i) c.dest.data[d + i * c.dest.st[S + 1]] += acc[i];
}

template <int A, int S>
inline void weight_grad_taps(const ConvBackwardContext<S>& c, const std::array<std::uint64_t, S>& k, std::uint64_t go,
                             std::uint64_t xo, double& sum) {
  const ConvGeom<S>& g = c.g;
  for (std::uint64_t o = 0; o < g.out[A]; ++o) {
    const std::int64_t p = sgn(o * g.stride) + sgn(k[A] * g.dil) - sgn(g.pad);
    if (p < 0 || p >= sgn(g.in[A])) continue;
    const std::uint64_t ga = go + o * c.go.st[2 + A];
    const std::uint64_t xa = xo + static_cast<std::uint64_t>(p) * c.x.st[2 + A];
    if constexpr (A + 1 == S) {
      sum += c.go.data[ga] * c.x.data[xa];
    } else {
      weight_grad_taps<A + 1, S>(c, k, ga, xa, sum);
    }
  }
}

template <int S>
inline void add_to_weight_dest(const ConvBackwardContext<S>& c, const std::array<std::uint64_t, S>& k,
                               std::uint64_t ci, std::uint64_t co, double sum) {
  std::uint64_t d = c.dest.off + co * c.dest.st[0] + ci * c.dest.st[1];
  for (int a = 0; a < S; ++a) d += k[a] * c.dest.st[2 + a];
  c.dest.data[d] += sum;
}

template <int A, int S>
inline void weight_dot_rows(const ConvBackwardContext<S>& c, const std::array<std::uint64_t, S>& k, std::uint64_t go,
                            std::uint64_t xo, double& sum) {
  const ConvGeom<S>& g = c.g;
  if constexpr (A + 1 == S) {
    const std::uint64_t w = g.out[S - 1];
    sum = sum + orlix::Float::dot_slice(std::span<const double>(c.go.data + go, w),
                                        std::span<const double>(c.x.data + xo + k[S - 1], w));
  } else {
    for (std::uint64_t o = 0; o < g.out[A]; ++o)
      weight_dot_rows<A + 1, S>(c, k, go + o * c.go.st[2 + A], xo + (o + k[A]) * c.x.st[2 + A], sum);
  }
}

// One weight-gradient element: the sum over the batch of the taps' products. Dense is the fast path for
// stride 1, no padding and no dilation, where each output row meets one contiguous input row.
template <int S, bool Dense>
void conv_backward_weight_element(const ConvBackwardContext<S>& c, std::uint64_t i) {
  const ConvGeom<S>& g = c.g;
  std::array<std::uint64_t, S> k{};
  const auto [co, ci] = split_flat_index<S>(i + c.index_offset, g.k, g.cin, k);
  double sum = 0.0;
  for (std::uint64_t n = 0; n < g.n; ++n) {
    const std::uint64_t go = c.go.off + n * c.go.st[0] + co * c.go.st[1];
    const std::uint64_t xo = c.x.off + n * c.x.st[0] + ci * c.x.st[1];
    if constexpr (Dense) {
      weight_dot_rows<0, S>(c, k, go, xo, sum);
    } else {
      weight_grad_taps<0, S>(c, k, go, xo, sum);
    }
  }
  add_to_weight_dest<S>(c, k, ci, co, sum);
}

template <int A, int S>
inline void bias_grad_positions(const ConvBackwardContext<S>& c, std::uint64_t go, double& sum) {
  for (std::uint64_t o = 0; o < c.g.out[A]; ++o) {
    const std::uint64_t ga = go + o * c.go.st[2 + A];
    if constexpr (A + 1 == S) {
      sum += c.go.data[ga];
    } else {
      bias_grad_positions<A + 1, S>(c, ga, sum);
    }
  }
}

template <int S>
void conv_backward_bias_chunk(const ConvBackwardContext<S>& c, std::uint64_t i) {
  const std::uint64_t co = i + c.index_offset;
  double sum = 0.0;
  for (std::uint64_t n = 0; n < c.g.n; ++n)
    bias_grad_positions<0, S>(c, c.go.off + n * c.go.st[0] + co * c.go.st[1], sum);
  c.dest1.data[c.dest1.off + co * c.dest1.st[0]] += sum;
}

// The bias-gradient elements of a block of channels [co0, co1) at once, each the same running sum as
// conv_backward_bias_chunk (over the batch, then the output positions row-major): the sums of the block advance
// together, position by position, so they do not wait on one another.
inline constexpr std::uint64_t kBiasBlock = 8;

template <int S, std::uint64_t kCount>
void bias_block_sums(const ConvBackwardContext<S>& c, std::uint64_t co0, std::uint64_t count, double* out) {
  double sum[kCount] = {};
  const std::uint64_t cs = c.go.st[1];
  std::uint64_t positions = 1;
  for (int a = 0; a < S; ++a) positions *= c.g.out[a];
  // Positions one row-major run (the last axis unit-stride, each outer axis the product of the inner extents).
  bool run = c.go.st[S + 1] == 1;
  for (int a = S - 1, step = 1; a > 0 && run; --a) {
    step *= static_cast<int>(c.g.out[a]);
    run = c.go.st[1 + a] == static_cast<std::uint64_t>(step);
  }
  for (std::uint64_t n = 0; n < c.g.n; ++n) {
    const std::uint64_t base = c.go.off + n * c.go.st[0] + co0 * cs;
    if (run) {
      const double* g = c.go.data + base;
      for (std::uint64_t pos = 0; pos < positions; ++pos)
        for (std::uint64_t k = 0; k < kCount; ++k)
          if (kCount == kBiasBlock || k < count) sum[k] += g[pos + k * cs];
      continue;
    }
    std::array<std::uint64_t, S> o{};
    std::uint64_t at = base;
    for (std::uint64_t pos = 0; pos < positions; ++pos) {
      const double* g = c.go.data + at;
      for (std::uint64_t k = 0; k < kCount; ++k)
        if (kCount == kBiasBlock || k < count) sum[k] += g[k * cs];
      for (int a = S - 1; a >= 0; --a) {
        at += c.go.st[2 + a];
        if (++o[a] < c.g.out[a]) break;
        at -= o[a] * c.go.st[2 + a];
        o[a] = 0;
      }
    }
  }
  for (std::uint64_t k = 0; k < count; ++k) out[k] = sum[k];
}

template <int S>
void conv_backward_bias_block(const ConvBackwardContext<S>& c, std::uint64_t co0, std::uint64_t co1) {
  const std::uint64_t count = co1 - co0;
  double sum[kBiasBlock];
  if (count == kBiasBlock) {
    bias_block_sums<S, kBiasBlock>(c, co0, count, sum);
  } else {
    bias_block_sums<S, kBiasBlock + 1>(c, co0, count, sum);  // a partial block: the counted form
  }
  for (std::uint64_t k = 0; k < count; ++k) {
    double& d = c.dest1.data[c.dest1.off + (co0 + k) * c.dest1.st[0]];
    d += sum[k];
  }
}

// ---- entry points -------------------------------------------------------------------------------------------

struct ConvNames {
  const char* op;        // "conv2d"
  const char* backward;  // "conv2d_backward"
};

template <int S>
void conv_forward(const ConvNames& names, const TensorData& input, const TensorData& weight, const TensorData* bias,
                  std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation, TensorData& output);

template <int S>
void conv_backward(const ConvNames& names, const TensorData& grad_output, const TensorData& input,
                   const TensorData& weight, std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation,
                   TensorData* grad_input, TensorData* grad_weight, TensorData* grad_bias);

template <int S>
ConvForwardPath conv_forward_path_of(const TensorData& input, const TensorData& weight, const TensorData& output,
                                     std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation);

template <int S>
ConvWeightGradPath conv_weight_grad_path_of(const TensorData& grad_output, const TensorData& input,
                                            const TensorData& grad_weight, std::uint64_t stride,
                                            std::uint64_t padding, std::uint64_t dilation);

}  // namespace orlix_ops::nn_detail
