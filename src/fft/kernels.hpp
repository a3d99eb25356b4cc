// The FFT library's per-instruction-set kernels: one row of function pointers per instruction set, each row
// defined by the file compiled for that set (kernels.cpp, kernels_avx2.cpp, kernels_avx512.cpp), chosen through
// the project's one instruction-set choice (tavrel::isa, with its test override). All members of one kernel give
// the same bits except where a kernel's comment says otherwise.
#pragma once

#include <cstdint>

#include "fft/complex.hpp"
#include "simd/isa.hpp"

namespace ostrel {

// Sequences of one call of FftIsaKernels::direct_dft.
inline constexpr std::uint64_t kDirectDftSequences = 16;

struct FftIsaKernels {
  // One Stockham pass of radix 2, 4, 8 or 16 at half-span l from src (n values) into dst, reading the whole
  // twiddle table of n. The baseline member rounds products term by term; the vector members fuse them.
  void (*stockham_pass)(int radix, const Complex64* src, std::uint64_t n, Complex64* dst, std::uint64_t l,
                        const Complex64* tw);
  // data[i] *= (s, s) component-wise (the same bits on every member).
  void (*scale)(Complex64* data, std::uint64_t n, double s);
  // dst[c*rows + r] = src[r*cols + c], in 16 x 16 tiles (the same bits on every member).
  void (*transpose)(const Complex64* src, Complex64* dst, std::uint64_t rows, std::uint64_t cols);
  // Blocks [b0, b1) of a stage of radix 2, 3, 4, 5 or 7 of the radix-composite transform (count blocks in all,
  // sign -1 forward, +1 inverse) with fused twiddle products; false when it does not take the radix. Null in the
  // baseline row.
  bool (*radix_stage)(int radix, int sign, const Complex64* src, Complex64* dst, std::uint64_t span,
                      std::uint64_t count, std::uint64_t b0, std::uint64_t b1, const Complex64* tw,
                      const Complex64* post);
  // The 64-point split transform (sign -1 forward, +1 inverse) from its combine twiddles and the one-step tables
  // of the 16- and 32-point leaves, the baseline's results bit for bit. Null in the baseline row.
  void (*split64)(Complex64* x, int sign, const Complex64* combine, const Complex64* tw16, const Complex64* tw32);
  // The 16- or 32-point leaf (m), likewise bit for bit; null in the baseline row.
  void (*leaf_pow2)(Complex64* x, int m, int sign, const Complex64* tw16, const Complex64* tw32);
  // The direct DFT of an odd length q >= 3 (sign -1 forward, +1 inverse) of kDirectDftSequences sequences stored
  // interleaved, in place, from the table cs[e] = (cos, sin)(2 pi e/q); work holds q kDirectDftSequences values
  // (detail/direct_dft_impl.hpp; the same bits on every member).
  void (*direct_dft)(Complex64* x, std::uint64_t q, int sign, const Complex64* cs, Complex64* work);
};

extern const FftIsaKernels kFftKernelsBaseline;
extern const FftIsaKernels kFftKernelsAvx2;
extern const FftIsaKernels kFftKernelsAvx512;
inline constexpr tavrel::IsaTable<FftIsaKernels> kFftKernels{kFftKernelsBaseline, kFftKernelsAvx2, kFftKernelsAvx512};

}  // namespace ostrel
