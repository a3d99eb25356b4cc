// The convolution entry points for S spatial axes: argument checks, the choice of strategy and the passes.
// Included only by conv1d.cpp, conv2d.cpp and conv3d.cpp, each of which instantiates one S.
#pragma once

#include <string>

#include "ops/detail/conv_impl.hpp"

namespace orlix_ops::nn_detail {

template <int S>
ConvGeom<S> conv_geometry(const std::string& op, const TensorData& input, const TensorData& weight,
                          std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation) {
  require_rank(op, "input", input, S + 2);
  require_rank(op, "weight", weight, S + 2);
  if (stride == 0) fail(op + ": stride must be at least 1");
  if (dilation == 0) fail(op + ": dilation must be at least 1");
  ConvGeom<S> g;
  g.n = input.shape()[0];
  g.cin = input.shape()[1];
  g.cout = weight.shape()[0];
  // The kernels index the weight with the input's channel indices: a mismatch would read outside the weight.
  require_eq(op + ": weight axis 1 must equal the input channel count", weight.shape()[1], g.cin);
  g.stride = stride;
  g.pad = padding;
  g.dil = dilation;
  for (int a = 0; a < S; ++a) {
    g.in[a] = input.shape()[2 + a];
    g.k[a] = weight.shape()[2 + a];
    const __int128 num = static_cast<__int128>(g.in[a]) + 2 * static_cast<__int128>(padding) -
                         static_cast<__int128>(dilation) * (static_cast<__int128>(g.k[a]) - 1) - 1;
    if (num < 0)
      fail(op + ": the kernel window (" + std::to_string(g.k[a]) + " taps, dilation " + std::to_string(dilation) +
           ") does not fit the padded input extent " + std::to_string(g.in[a]) + " on axis " +
           std::to_string(2 + a));
    g.out[a] = static_cast<std::uint64_t>(num / static_cast<__int128>(stride)) + 1;
  }
  require_fits(op, "input", input);
  require_fits(op, "weight", weight);
  return g;
}

template <int S>
std::array<std::uint64_t, S + 2> conv_output_shape(const ConvGeom<S>& g) {
  std::array<std::uint64_t, S + 2> s{};
  s[0] = g.n;
  s[1] = g.cout;
  for (int a = 0; a < S; ++a) s[2 + a] = g.out[a];
  return s;
}

template <int S>
View<S + 2> dense_view(const TensorData& t) {
  View<S + 2> v;
  v.data = t.storage.as_f64().data();
  std::array<std::uint64_t, S + 2> ext{};
  for (int a = 0; a < S + 2; ++a) ext[a] = t.shape()[a];
  v.st = dense_strides<S + 2>(ext);
  v.off = t.offset();
  return v;
}

template <int S>
bool row_path_geometry(const ConvGeom<S>& g) {
  if (g.dil != 1 || g.pad != 0) return false;
  for (int a = 0; a < S; ++a) {
    if (g.in[a] < g.k[a]) return false;
    if (g.out[a] != (g.in[a] - g.k[a]) / g.stride + 1) return false;
  }
  return true;
}

template <int S>
ConvForwardPath conv_forward_path_of(const TensorData& input, const TensorData& weight, const TensorData& output,
                                     std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation) {
  ConvGeom<S> g = conv_geometry<S>("conv", input, weight, stride, padding, dilation);
  const bool dense =
      input.layout.is_dense_row_major() && weight.layout.is_dense_row_major() && output.layout.is_dense_row_major();
  return dense && row_path_geometry(g) ? ConvForwardPath::Rows : ConvForwardPath::Elements;
}

template <int S>
void conv_forward(const ConvNames& names, const TensorData& input, const TensorData& weight, const TensorData* bias,
                  std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation, TensorData& output) {
  const std::string op = names.op;
  const ConvGeom<S> g = conv_geometry<S>(op, input, weight, stride, padding, dilation);
  require_rank(op, "output", output, S + 2);
  const auto expected = conv_output_shape(g);
  require_shape(op + ": output shape", output.shape().span(), expected);
  require_fits(op, "output", output);

  // The bias is read as C_out consecutive values; a view is made dense first so that its own layout counts.
  TensorData bias_dense;
  const double* bias_ptr = nullptr;
  if (bias != nullptr) {
    require_eq(op + ": bias length must equal the output channel count", bias->numel(), g.cout);
    require_fits(op, "bias", *bias);
    bias_dense = bias->contiguous();
    bias_ptr = bias_dense.storage.as_f64().data() + bias_dense.offset();
  }

  const std::uint64_t total = output.numel();
  const bool dense =
      input.layout.is_dense_row_major() && weight.layout.is_dense_row_major() && output.layout.is_dense_row_major();
  if (dense && row_path_geometry(g)) {
    ConvRowContext<S> rc{g, dense_view<S>(input), dense_view<S>(weight), bias_ptr};
    if (total == 0) return;
    double* y = output.storage.make_mut().data() + output.offset();
    const std::uint64_t row_len = g.out[S - 1];
    const std::uint64_t rows = total / row_len;
    if constexpr (S == 2) {
      run_rows<S, &conv2d_forward_rows>(rc, std::span<double>(y, total), rows, row_len);
    } else {
      run_rows<S, &conv_forward_rows_dot<S>>(rc, std::span<double>(y, total), rows, row_len);
    }
    return;
  }
  run_conv_elements<S>(g, input, weight, bias_ptr, output);
}

template <int S>
bool dense_weight_grad(const ConvGeom<S>& g, const TensorData& grad_output, const TensorData& input,
                       const TensorData& grad_weight) {
  if (g.stride != 1 || g.pad != 0 || g.dil != 1) return false;
  for (int a = 0; a < S; ++a) {
    if (g.in[a] < g.k[a]) return false;
    if (g.out[a] != g.in[a] - g.k[a] + 1) return false;
  }
  return grad_output.layout.is_dense_row_major() && input.layout.is_dense_row_major() &&
         grad_weight.layout.is_dense_row_major();
}

template <int S>
ConvWeightGradPath conv_weight_grad_path_of(const TensorData& grad_output, const TensorData& input,
                                            const TensorData& grad_weight, std::uint64_t stride,
                                            std::uint64_t padding, std::uint64_t dilation) {
  ConvGeom<S> g = conv_geometry<S>("conv", input, grad_weight, stride, padding, dilation);
  return dense_weight_grad(g, grad_output, input, grad_weight) ? ConvWeightGradPath::Dense
                                                               : ConvWeightGradPath::General;
}

template <int S>
void conv_backward(const ConvNames& names, const TensorData& grad_output, const TensorData& input,
                   const TensorData& weight, std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation,
                   TensorData* grad_input, TensorData* grad_weight, TensorData* grad_bias) {
  const std::string op = names.backward;
  const ConvGeom<S> g = conv_geometry<S>(op, input, weight, stride, padding, dilation);
  require_rank(op, "output gradient", grad_output, S + 2);
  require_shape(op + ": output gradient shape", grad_output.shape().span(), conv_output_shape(g));
  require_fits(op, "output gradient", grad_output);
  require_gradient_buffers(op, input, weight, g.cout, grad_input, grad_weight, grad_bias);

  if (grad_input != nullptr) {
    ConvBackwardContext<S> c;
    c.g = g;
    c.go = view_of<S + 2>(grad_output);
    c.w = view_of<S + 2>(weight);
    c.dest = mut_view_of<S + 2>(*grad_input);
    c.sweep = select_sweep();
    const std::uint64_t total = grad_input->numel();
    bool tiled = false;
    if constexpr (S == 2) tiled = conv2d_backward_input_tiled(g, c.go, c.w, c.dest);
    if (!tiled && total != 0) run_element_rows<&conv_backward_input_row_chunk<S>>(total, total / g.in[S - 1], c);
  }
  if (grad_weight != nullptr) {
    ConvBackwardContext<S> c;
    c.g = g;
    c.dest = mut_view_of<S + 2>(*grad_weight);
    if (dense_weight_grad(g, grad_output, input, *grad_weight)) {
      c.go = dense_view<S>(grad_output);
      c.x = dense_view<S>(input);
      run_indexed<&conv_backward_weight_element<S, true>>(grad_weight->numel(), c);
    } else {
      c.go = view_of<S + 2>(grad_output);
      c.x = view_of<S + 2>(input);
      if (!conv_weight_grad_tiled<S>(g, c.go, c.x, c.dest))
        run_indexed<&conv_backward_weight_element<S, false>>(grad_weight->numel(), c);
    }
  }
  if (grad_bias != nullptr) {
    ConvBackwardContext<S> c;
    c.g = g;
    c.go = view_of<S + 2>(grad_output);
    c.dest1 = mut_view_of<1>(*grad_bias);
    if (g.cout < kIndexParallelThreshold) {
      // On the calling thread, as run_indexed runs so few elements: blocks of channels summed side by side.
      for (std::uint64_t co = 0; co < g.cout; co += kBiasBlock)
        conv_backward_bias_block<S>(c, co, std::min(g.cout, co + kBiasBlock));
    } else {
      run_indexed<&conv_backward_bias_chunk<S>>(g.cout, c);
    }
  }
}

}  // namespace orlix_ops::nn_detail
