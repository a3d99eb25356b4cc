// The FFT library's per-instruction-set kernels: one table per instruction set, filled by the files of that
// set (isa_scalar.cpp, isa_avx2.cpp, isa_avx512.cpp), chosen per call from the project's one instruction-set
// choice (tavrel::slice_path: AVX-512F with DQ, else AVX2 with FMA, else the baseline) and its test override.
// All members of one kernel give the same bits except where a kernel's comment says otherwise.
#pragma once

#include <cstdint>

#include "fft/complex.hpp"

namespace ostrel {

enum class FftIsa : std::uint8_t { Scalar = 0, Avx2 = 1, Avx512 = 2 };

struct FftIsaKernels {
  // One Stockham pass of radix 2, 4, 8 or 16 at half-span l from src (n values) into dst, reading the whole
  // twiddle table of n. The scalar member rounds products term by term; the vector members fuse them.
  void (*stockham_pass)(int radix, const Complex64* src, std::uint64_t n, Complex64* dst, std::uint64_t l,
                        const Complex64* tw);
  // data[i] *= (s, s) component-wise (the same bits on every member).
  void (*scale)(Complex64* data, std::uint64_t n, double s);
  // dst[c*rows + r] = src[r*cols + c], in 16 x 16 tiles (the same bits on every member).
  void (*transpose)(const Complex64* src, Complex64* dst, std::uint64_t rows, std::uint64_t cols);
};

extern const FftIsaKernels kFftKernelsScalar;
extern const FftIsaKernels kFftKernelsAvx2;
extern const FftIsaKernels kFftKernelsAvx512;

// The instruction set of this call (the test override included).
FftIsa fft_isa() noexcept;
const FftIsaKernels& fft_kernels(FftIsa isa) noexcept;
inline const FftIsaKernels& fft_kernels() noexcept { return fft_kernels(fft_isa()); }

}  // namespace ostrel
