// Two spatial axes: the multiply-add sweep row kernel and the generic element and gradient kernels with S = 2.
#include <algorithm>
#include <array>

#include "ops/detail/conv_entry.hpp"

namespace orlix_ops {

namespace nn_detail {

// One output row: it starts at the bias (or 0) and every weight tap (ci, kh, kw) adds a * input-row segment.
// With stride 1 the segment is contiguous and the sweep is the vector axpy of the widest instruction set the
// processor has; a longer or shorter slice than W_out is refused by the axpy ("axpy_slice: length mismatch").
void conv2d_forward_rows(const ConvRowContext<2>& c, std::uint64_t r, std::span<double> row) {
  const ConvGeom<2>& g = c.g;
  std::array<std::uint64_t, 2> o{};
  const auto [n, co] = split_flat_index<1>(r, g.out, g.cout, o);
  const std::uint64_t oh = o[0];
  std::fill(row.begin(), row.end(), c.bias != nullptr ? c.bias[co] : 0.0);
  if (g.cin == 0 || g.k[0] == 0 || g.k[1] == 0) return;
  const std::uint64_t w_out = g.out[1];
  const auto axpy = tavrel::slice_kernels().axpy;
  for (std::uint64_t ci = 0; ci < g.cin; ++ci) {
    for (std::uint64_t kh = 0; kh < g.k[0]; ++kh) {
      const double* in_row =
          c.x.data + c.x.off + n * c.x.st[0] + ci * c.x.st[1] + (oh * g.stride + kh) * c.x.st[2];
      const double* w_row = c.w.data + c.w.off + co * c.w.st[0] + ci * c.w.st[1] + kh * c.w.st[2];
      for (std::uint64_t kw = 0; kw < g.k[1]; ++kw) {
        const double a = w_row[kw];
        const double* seg = in_row + kw;
        if (g.stride == 1) {
          std::span<const double> x(seg, w_out);
          if (axpy(a, x, row) != tavrel::SimdStatus::Ok) fail("axpy_slice: length mismatch");
        } else {
          for (std::uint64_t ow = 0; ow < row.size(); ++ow) row[ow] += a * seg[ow * g.stride];
        }
      }
    }
  }
}

}  // namespace nn_detail

namespace {
constexpr nn_detail::ConvNames kNames{"conv2d", "conv2d_backward"};
}

void conv2d(const TensorData& input, const TensorData& weight, const TensorData* bias, std::uint64_t stride,
            std::uint64_t padding, std::uint64_t dilation, TensorData& output) {
  nn_detail::conv_forward<2>(kNames, input, weight, bias, stride, padding, dilation, output);
}

orlix::ShapeVec conv2d_output_shape(const TensorData& input, const TensorData& weight, std::uint64_t stride,
                                    std::uint64_t padding, std::uint64_t dilation) {
  return orlix::ShapeVec(
      nn_detail::conv_output_shape(nn_detail::conv_geometry<2>(kNames.op, input, weight, stride, padding, dilation)));
}

void conv2d_backward(const TensorData& grad_output, const TensorData& input, const TensorData& weight,
                     std::uint64_t stride, std::uint64_t padding, std::uint64_t dilation, TensorData* grad_input,
                     TensorData* grad_weight, TensorData* grad_bias) {
  nn_detail::conv_backward<2>(kNames, grad_output, input, weight, stride, padding, dilation, grad_input, grad_weight,
                              grad_bias);
}

}  // namespace orlix_ops
