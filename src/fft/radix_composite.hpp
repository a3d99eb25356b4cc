// The radix-composite (mixed-radix) transform: a decimation-in-time Stockham transform with one stage per radix of
// a caller-given list, taken in list order, between the data and a scratch buffer; input and output in natural
// order. Radices 2, 3, 4, 5, 7, 8, 11, 13, 16, 17, 19 and 23 have stage kernels; any other radix fails with
// "internal error: entered unreachable code: unsupported radix <r>" when its stage is reached.
//
// Stage k with span s (the product of the earlier radices), radix r and count = n/(s r) blocks: block b of r s
// values receives, for column j < s and output q < r, sum_k x_k w^(k j) e^(sign 2 pi i q k/r), x_k =
// src[(b + k count) s + j], w = e^(sign 2 pi i/(s r)) from the twiddle table of the radix list (built once per list,
// direction and thread, one cosine and sine per factor). Lengths up to 65,536 run stage by stage; longer ones run
// groups of stages block by block (each block of at most 65,536 values computed depth-first in a per-thread arena),
// the blocks of a group spread over the task runtime's workers from 512 values per block on.
#pragma once

#include <cstdint>
#include <span>

#include "fft/complex.hpp"
#include "fft/shared_array.hpp"

namespace ostrel {

// Forward transform; `post`, when not empty (n values), multiplies the result element by element inside the last
// stage.
void radix_composite_fwd(Complex64* data, std::uint64_t n, std::span<const std::uint64_t> radices,
                         std::span<const Complex64> post = {});
// Unscaled inverse transform.
void radix_composite_inv(Complex64* data, std::uint64_t n, std::span<const std::uint64_t> radices);
inline void radix_composite(Complex64* data, std::uint64_t n, std::span<const std::uint64_t> radices, Direction dir) {
  dir == Direction::Forward ? radix_composite_fwd(data, n, radices) : radix_composite_inv(data, n, radices);
}

// The twiddle table of a radix list and direction (n - 1 values, stage k's r_k - 1 rows of s_k values at offset
// o_k) and the stage offsets.
struct RadixTables {
  SharedArray<Complex64> twiddles;
  SharedArray<std::uint64_t> offsets;
};
RadixTables build_radix_twiddles(std::span<const std::uint64_t> radices, Direction dir);

// One stage kernel: block b (r s values at `block`) from the source, with the stage's (r - 1) s twiddles and an
// optional post table of r s values (applied after the butterflies).
using RadixStageKernel = void (*)(const Complex64* src, Complex64* block, std::uint64_t span, std::uint64_t b,
                                  std::uint64_t count, const Complex64* tw, const Complex64* post);
// The kernel of a radix and direction; the unsupported-radix failure for any other radix.
RadixStageKernel radix_stage_kernel(std::uint64_t radix, Direction dir);

// The per-column part of the portable kernels, for columns [j0, j1) of block b, without the post table (used by the
// vector rows of the kernel table for the columns their vectors do not cover).
void radix_stage_columns(std::uint64_t radix, Direction dir, const Complex64* src, Complex64* block,
                         std::uint64_t span, std::uint64_t b, std::uint64_t count, const Complex64* tw,
                         std::uint64_t j0, std::uint64_t j1);

}  // namespace ostrel
