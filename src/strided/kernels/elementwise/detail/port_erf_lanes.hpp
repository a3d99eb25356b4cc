// Unit-stride runs of the in-house error function, of gelu and of its derivative, eight lanes at a time with the scalar steps of
// port_erf (the same bits); defined in port_erf_avx512.cpp, to be called only when AVX-512 runs. `in` is the
// output run itself or lies apart from it.
#pragma once

#include <cstdint>

namespace zuna::detail {

void erf_run_avx512(const double* in, double* out, std::uint64_t n) noexcept;
void gelu_run_avx512(const double* in, double* out, std::uint64_t n) noexcept;
// The gelu derivative: its error function in lanes, its exponential the C library's once per element.
void gelu_backward_run_avx512(const double* in, double* out, std::uint64_t n) noexcept;

}  // namespace zuna::detail
