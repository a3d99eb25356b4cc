// The forwards of the convolution layers: Conv1d/2d/3d and ConvTranspose1d/2d/3d, each one template over the
// spatial rank S (1, 2, 3). A layer calls them on clones of its parameters with the interpreter lock released.
//
// Every extent is checked before any kernel runs, in this order; the failures name the layer:
//   plain convolution, input [N, C_in, spatial...]:
//     fewer than 2 axes                 "range start index 2 out of range for slice of length <rank>"
//     a spatial axis the window does not fit (k_eff = (kernel_size − 1)·dilation + 1, exact)
//                                       "Conv: kernel does not fit input — in_spatial=[4, 7] k_eff=5"
//     a padded extent of 2^63 or more   "Conv2d: input extent ... exceeds the addressable range ..."
//     fewer than S + 2 axes             "index out of bounds: the len is 3 but the index is 3"
//     more than S + 2 axes              "Conv2d: input must have 4 axes [N, C_in, H, W], got shape [...]"
//     another channel count             "Conv2d: input has 5 channels, expected 3 (in_channels)"
//     a weight or bias whose shape is not the layer's (after its value was replaced)
//                                       "Conv2d: weight has shape [...], expected [out, in, k, k]"
//                                       "Conv2d: bias has shape [...], expected [out_channels]"
//   transposed convolution, input [N, C_in, spatial...] (trailing axes of extent 1 are read as absent):
//     the first missing axis of the input's, then the weight's spatial axes, then weight axis 1
//                                       "index out of bounds: the len is <rank> but the index is <axis>"
//     further axes of another extent    "ConvTranspose1d: input must have 3 axes [N, C_in, L], got shape [...]"
//     another channel count, the weight and the bias as above
//     an output extent (S − 1)·stride − 2·padding + dilation·(K − 1) + output_padding + 1 that is negative or
//     whose positions leave the addressable range
//                                       "ConvTranspose2d: output extent on axis 2 would be -3 ..."
// The plain stride and dilation are checked by the layer before the lock is released ("stride and dilation must
// be >= 1"); the transposed convolution accepts 0 for both.
#pragma once

#include <cstdint>
#include <string_view>

#include "autograd/var.hpp"

namespace orlix_nn {

struct ConvSettings {
  std::uint64_t in_channels = 0;
  std::uint64_t out_channels = 0;
  std::uint64_t kernel_size = 0;
  std::uint64_t stride = 1;
  std::uint64_t padding = 0;
  std::uint64_t dilation = 1;
};

struct ConvTransposeSettings {
  std::uint64_t in_channels = 0;
  std::uint64_t out_channels = 0;
  std::uint64_t kernel_size = 0;
  std::uint64_t stride = 1;
  std::uint64_t padding = 0;
  std::uint64_t output_padding = 0;
  std::uint64_t dilation = 1;
};

// "stride and dilation must be >= 1" when either is 0.
void check_stride_dilation(std::uint64_t stride, std::uint64_t dilation);

// [N, C_in, spatial...] -> [N, out_channels, out...] with weight [out_channels, in_channels, k...] and bias
// [out_channels] (or none); records "conv{S}d".
template <int S>
orlix::Var conv_forward(std::string_view layer, const ConvSettings& s, const orlix::Var& input,
                        const orlix::Var& weight, const orlix::Var* bias);

// [N, C_in, spatial...] -> [N, out_channels, out...] with weight [in_channels, out_channels, k...]; records
// "conv_transpose{S}d".
template <int S>
orlix::Var conv_transpose_forward(std::string_view layer, const ConvTransposeSettings& s, const orlix::Var& input,
                                  const orlix::Var& weight, const orlix::Var* bias);

// The starting parameters. Plain: weight ones [out, in, k...], bias zeros [out]. Transposed: weight
// [in, out, k...] uniform in [-b, b) with b = sqrt(6 / in_channels), seed 42, bias zeros [out]. Each with a
// zero-filled grad slot; an element count that does not fit fails with the allocation failure.
orlix::Var conv_weight(int spatial, const ConvSettings& s);
orlix::Var conv_transpose_weight(int spatial, const ConvTransposeSettings& s);
orlix::Var conv_bias(std::uint64_t out_channels);

}  // namespace orlix_nn
