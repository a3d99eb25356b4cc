// The FFT bridge between tensors and the ostrel library: the forward transform of a real rank-1 tensor (complex
// result of the same shape, unscaled) and the real parts of the 1/n-scaled inverse transform of a complex rank-1
// tensor. Any strides are accepted; the values are read in logical order.
//
// Failures: a rank other than 1 is the equality failure "fft_1d requires 1-D input" (left the rank, right 1), or
// "ifft_1d requires 1-D input"; an empty tensor fails with "fft_1d_slice_typed requires non-zero length" (or
// "ifft_1d_slice_typed ...") followed by the library's validation error.
#pragma once

#include <vector>

#include "tensor/tensor_data.hpp"

namespace orlix_ops {

orlix::ComplexTensorData fft_1d(const orlix::TensorData& input);
orlix::TensorData ifft_1d(const orlix::ComplexTensorData& input);

// The elements in row-major order.
std::vector<double> tensor_to_vec_f64(const orlix::TensorData& t);
std::vector<orlix::Complex64> complex_tensor_to_vec(const orlix::ComplexTensorData& t);

// The values of a complex tensor seen as a real tensor of shape [..., 2] (real part, imaginary part), sharing the
// storage of the contiguous value; and back. Complex gradients are held in this real form.
orlix::TensorData complex_as_real_pairs(const orlix::ComplexTensorData& t);
orlix::ComplexTensorData real_pairs_as_complex(const orlix::TensorData& t);

}  // namespace orlix_ops
