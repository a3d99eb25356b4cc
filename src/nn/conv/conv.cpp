#include "nn/conv/conv.hpp"

#include <cmath>
#include <string>

#include "autograd/ops/nn/conv.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "base/failure.hpp"
#include "nn/init.hpp"
#include "nn/window.hpp"
#include "ops/conv_transpose.hpp"

namespace orlix_nn {

using orlix::ShapeVec;
using orlix::TensorData;
using orlix::Var;

namespace {

constexpr const char* kSpatialNames[3][3] = {{"L", "", ""}, {"H", "W", ""}, {"D", "H", "W"}};

std::string layer_text(std::string_view layer) { return std::string(layer); }

std::string signed_text(__int128 v) {
  const bool negative = v < 0;
  unsigned __int128 m = negative ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return negative ? "-" + s : s;
}

// "[N, C_in, H, W]" of the layer's input.
template <int S>
std::string axes_text() {
  std::string t = "[N, C_in";
  for (int a = 0; a < S; ++a) t += std::string(", ") + kSpatialNames[S - 1][a];
  return t + "]";
}

// [lead0, lead1, k, ..., k] with `spatial` kernel axes.
ShapeVec shape_with_kernel(int spatial, std::uint64_t lead0, std::uint64_t lead1, std::uint64_t k) {
  ShapeVec shape{lead0, lead1};
  for (int a = 0; a < spatial; ++a) shape.push_back(k);
  return shape;
}

void require_shape(std::string_view layer, const char* what, const TensorData& t, const ShapeVec& expected) {
  if (!(t.shape() == expected)) {
    orlix::invariant_failure(layer_text(layer) + ": " + what + " has shape " + orlix::format_list(t.shape().span()) +
                             ", expected " + orlix::format_list(expected.span()));
  }
}

void require_channels(std::string_view layer, std::uint64_t got, std::uint64_t in_channels) {
  if (got != in_channels) {
    orlix::invariant_failure(layer_text(layer) + ": input has " + std::to_string(got) + " channels, expected " +
                             std::to_string(in_channels) + " (in_channels)");
  }
}

void require_parameters(std::string_view layer, const TensorData& weight, const ShapeVec& weight_shape,
                        const Var* bias, std::uint64_t out_channels) {
  require_shape(layer, "weight", weight, weight_shape);
  if (bias != nullptr) require_shape(layer, "bias", bias->data, ShapeVec{out_channels});
}

// The value itself when it is dense row-major, else the same Var over a dense copy of its elements.
Var dense(const Var& v) {
  if (v.data.layout.is_dense_row_major()) return v;
  return Var(v.data.contiguous(), v.grad, v.grad_fn);
}

}  // namespace

void check_stride_dilation(std::uint64_t stride, std::uint64_t dilation) {
  if (stride == 0 || dilation == 0) orlix::invariant_failure("stride and dilation must be >= 1");
}

// ---- plain convolution ----------------------------------------------------------------------------------------

template <int S>
Var conv_forward(std::string_view layer, const ConvSettings& s, const Var& input, const Var& weight,
                 const Var* bias) {
  const ShapeVec& shape = input.data.shape();
  const std::size_t rank = shape.size();
  if (rank < 2) {
    orlix::invariant_failure("range start index 2 out of range for slice of length " + std::to_string(rank));
  }
  // The window over every spatial axis the input has: all must fit before anything else is looked at.
  const WindowAxis w{s.kernel_size, s.stride, s.padding, s.dilation};
  bool fits = true;
  for (std::size_t a = 2; a < rank; ++a) fits = window_positions(layer, shape[a], w).fits && fits;
  if (!fits) {
    const __int128 k_eff = (static_cast<__int128>(s.kernel_size) - 1) * static_cast<__int128>(s.dilation) + 1;
    orlix::invariant_failure("Conv: kernel does not fit input \xe2\x80\x94 in_spatial=" +
                             orlix::format_list(std::span<const std::uint64_t>(shape.span()).subspan(2)) +
                             " k_eff=" + signed_text(k_eff));
  }
  if (rank < S + 2) axis_out_of_bounds(rank, rank);
  if (rank > S + 2) {
    orlix::invariant_failure(layer_text(layer) + ": input must have " + std::to_string(S + 2) + " axes " +
                             axes_text<S>() + ", got shape " + orlix::format_list(shape.span()));
  }
  require_channels(layer, shape[1], s.in_channels);
  require_parameters(layer, weight.data, shape_with_kernel(S, s.out_channels, s.in_channels, s.kernel_size), bias,
                     s.out_channels);
  // Without padding and dilation the backend sums dense operands row by row (dot products, multiply-add sweeps)
  // and strided ones element by element, which rounds differently. A strided input or weight is therefore read
  // through a dense copy (sharing its grad slot and history), so that a view gives exactly the values and
  // gradients of its contiguous copy.
  const orlix_autograd::ConvParams p{s.stride, s.padding, s.dilation};
  if (s.padding == 0 && s.dilation == 1) {
    return orlix_autograd::conv<S>(dense(input), dense(weight), bias, p);
  }
  return orlix_autograd::conv<S>(input, weight, bias, p);
}

// ---- transposed convolution -----------------------------------------------------------------------------------

namespace {

// The transposed kernels compute positions as signed sums of two terms below this bound.
constexpr std::uint64_t kTransposeLimit = std::uint64_t{1} << 62;

template <int S>
void conv_transpose_into(const TensorData& x, const TensorData& w, const TensorData* b, const ConvTransposeSettings& s,
                         TensorData& y) {
  if constexpr (S == 1) orlix_ops::conv_transpose1d(x, w, b, s.stride, s.padding, s.dilation, y);
  if constexpr (S == 2) orlix_ops::conv_transpose2d(x, w, b, s.stride, s.padding, s.dilation, y);
  if constexpr (S == 3) orlix_ops::conv_transpose3d(x, w, b, s.stride, s.padding, s.dilation, y);
}

}  // namespace

template <int S>
Var conv_transpose_forward(std::string_view layer, const ConvTransposeSettings& s, const Var& input,
                           const Var& weight, const Var* bias) {
  const ShapeVec& shape = input.data.shape();
  const ShapeVec& wshape = weight.data.shape();
  // The extents in the order they are read: input spatial axes, weight spatial axes, weight axis 1.
  for (std::size_t a = 2; a < S + 2; ++a)
    if (a >= shape.size()) axis_out_of_bounds(shape.size(), a);
  for (std::size_t a = 2; a < S + 2; ++a)
    if (a >= wshape.size()) axis_out_of_bounds(wshape.size(), a);
  for (std::size_t a = S + 2; a < shape.size(); ++a) {
    if (shape[a] != 1) {
      orlix::invariant_failure(layer_text(layer) + ": input must have " + std::to_string(S + 2) + " axes " +
                               axes_text<S>() + ", got shape " + orlix::format_list(shape.span()));
    }
  }
  require_channels(layer, shape[1], s.in_channels);
  require_parameters(layer, weight.data, shape_with_kernel(S, s.in_channels, s.out_channels, s.kernel_size), bias,
                     s.out_channels);

  // Output extents, exact: (S − 1)·stride − 2·padding + dilation·(K − 1) + output_padding + 1.
  ShapeVec out_shape{shape[0], s.out_channels};
  for (int a = 0; a < S; ++a) {
    const __int128 in = static_cast<__int128>(shape[2 + a]);
    const __int128 span = (in - 1) * static_cast<__int128>(s.stride) +
                          static_cast<__int128>(s.dilation) * (static_cast<__int128>(s.kernel_size) - 1);
    const __int128 extent = span - 2 * static_cast<__int128>(s.padding) + static_cast<__int128>(s.output_padding) + 1;
    const std::string where = layer_text(layer) + ": output extent on axis " + std::to_string(2 + a) + " would be " +
                              signed_text(extent) + " ((" + std::to_string(shape[2 + a]) + " - 1)\xc2\xb7" +
                              std::to_string(s.stride) + " - 2\xc2\xb7" + std::to_string(s.padding) + " + " +
                              std::to_string(s.dilation) + "\xc2\xb7(" + std::to_string(s.kernel_size) + " - 1) + " +
                              std::to_string(s.output_padding) + " + 1)";
    if (extent < 0) orlix::invariant_failure(where);
    if (extent >= static_cast<__int128>(kTransposeLimit) || span >= static_cast<__int128>(kTransposeLimit) ||
        s.padding >= kTransposeLimit) {
      orlix::invariant_failure(where + ", beyond the addressable range (2^62 positions)");
    }
    out_shape.push_back(static_cast<std::uint64_t>(extent));
  }

  // Trailing axes of extent 1 are read as absent (a recorded reshape, so the gradient keeps the input's shape).
  const Var x = shape.size() == S + 2 ? input
                                      : orlix_autograd::reshape(input, ShapeVec(shape.span().subspan(0, S + 2)));
  TensorData out = TensorData::uninit(std::move(out_shape));
  conv_transpose_into<S>(x.data, weight.data, bias != nullptr ? &bias->data : nullptr, s, out);
  return orlix_autograd::record_conv_transpose<S>(x, weight, bias, std::move(out),
                                                  orlix_autograd::ConvParams{s.stride, s.padding, s.dilation});
}

// ---- starting parameters ------------------------------------------------------------------------------------------

Var conv_weight(int spatial, const ConvSettings& s) {
  return Var::leaf(TensorData::ones(shape_with_kernel(spatial, s.out_channels, s.in_channels, s.kernel_size)), true);
}

Var conv_transpose_weight(int spatial, const ConvTransposeSettings& s) {
  TensorData w = TensorData::ones(shape_with_kernel(spatial, s.in_channels, s.out_channels, s.kernel_size));
  // in_channels 0 gives an infinite bound over a weight without elements: nothing is drawn.
  const double bound = std::sqrt(6.0 / static_cast<double>(s.in_channels));
  init_uniform_fill(w, -bound, bound, 42);
  return Var::leaf(std::move(w), true);
}

Var conv_bias(std::uint64_t out_channels) { return Var::leaf(TensorData::zeros_1d(out_channels), true); }

#define ORLIX_CONV_LAYER_INSTANCES(S)                                                                          \
  template Var conv_forward<S>(std::string_view, const ConvSettings&, const Var&, const Var&, const Var*);     \
  template Var conv_transpose_forward<S>(std::string_view, const ConvTransposeSettings&, const Var&, const Var&, \
                                         const Var*);
ORLIX_CONV_LAYER_INSTANCES(1)
ORLIX_CONV_LAYER_INSTANCES(2)
ORLIX_CONV_LAYER_INSTANCES(3)
#undef ORLIX_CONV_LAYER_INSTANCES

}  // namespace orlix_nn
