// The library's typed entry points: the unscaled forward transform of real values, and the real parts of the
// 1/n-scaled inverse transform of complex values. Lengths 2, 3 and 4 are computed inline; every other length runs
// its plan's kernel (the plan is built for every length, 2 to 4 included). A zero length is the Validation error
// { field: "n", value: "0", constraint: "must be > 0" }.
#pragma once

#include <span>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "fft/complex.hpp"
#include "fft/error.hpp"
#include "platform/expected.hpp"

namespace ostrel {

// out[k] = sum_j x[j] e^(-2 pi i jk/n); out must hold x.size() values.
orlix::Expected<void, FftError> fft_1d_into(std::span<const double> x, std::span<Complex64> out);
// out[j] = Re((1/n) sum_k x[k] e^(+2 pi i jk/n)); `work` (n values, overwritten) holds the complex transform.
orlix::Expected<void, FftError> ifft_1d_into(std::span<const Complex64> x, std::span<Complex64> work,
                                             std::span<double> out);

// Work and result vectors of a transform length: a vector that cannot be allocated fails the call.
using ComplexVec = std::vector<Complex64, dwellmire::BufferStdAllocator<Complex64>>;
using RealVec = std::vector<double, dwellmire::BufferStdAllocator<double>>;
orlix::Expected<ComplexVec, FftError> fft_1d_slice_typed(std::span<const double> x);
orlix::Expected<RealVec, FftError> ifft_1d_slice_typed(std::span<const Complex64> x);

}  // namespace ostrel
