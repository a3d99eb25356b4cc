// zuna slice kernels: the innermost loops of the library's contiguous paths, over runs of 64-bit floats.
//
// Each operation checks its lengths first (an equality-check failure naming the operation, nothing read or
// written before it), then runs the widest member of the tavrel family the processor has (AVX-512, else AVX2
// with FMA, else the two-lane baseline), chosen on every call. The lane count fixes the summation order of
// `sum_slice` and `dot_slice` and the NaN behaviour of `max_slice`/`min_slice` (see simd/slice.hpp); the
// element-wise operations give identical bits on every path.
#pragma once

#include <span>

namespace zuna {

// out[i] = alpha * x[i] + out[i]: fused on the whole-vector part, product rounded first on the last n mod W.
void axpy_slice(double alpha, std::span<const double> x, std::span<double> out);
void add_slice(std::span<const double> a, std::span<const double> b, std::span<double> out);
void sub_slice(std::span<const double> a, std::span<const double> b, std::span<double> out);
void mul_slice(std::span<const double> a, std::span<const double> b, std::span<double> out);
void div_slice(std::span<const double> a, std::span<const double> b, std::span<double> out);
// The lane tree of the process's member (simd/slice.hpp: eight, four or two lanes); s = s + a[i]*b[i] from +0.0,
// each product rounded, when a member refuses.
double dot_slice(std::span<const double> a, std::span<const double> b);
// +0.0 for an empty slice.
double sum_slice(std::span<const double> x) noexcept;
// Never NaN; -inf (max) / +inf (min) for an empty or all-NaN slice.
double max_slice(std::span<const double> x) noexcept;
double min_slice(std::span<const double> x) noexcept;

// For a non-empty run: where "best = x[0], replaced only by a strictly greater (smaller) element" ends, i.e. 0
// when x[0] is NaN, else the first position of the extreme of the non-NaN elements. Same on every path.
std::size_t argmax_run(std::span<const double> x) noexcept;
std::size_t argmin_run(std::span<const double> x) noexcept;

}  // namespace zuna
