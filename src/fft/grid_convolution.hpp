// Power-of-two transforms of the long zero-padded convolutions, by columns and rows.
//
// From kGridMinLength points on, the padded convolutions of the prime-length transforms (Rader's convolution of
// p - 1 values, zero-padded to a power of two M) do not run M-point Stockham transforms: each of those passes
// over all of memory some ten times and needs an M-point scratch buffer and M-point twiddle tables of each
// direction (for p just above 2^24, four more buffers of 1 GiB besides the convolution's own two). Here M = R C
// (both powers of two, C = R or 2 R) is seen as R rows of C values, value n at row n / C, column n % C:
//
//   forward, columns: each column's R values transformed (Stockham, R points), value k1 of column c multiplied by
//                     w_M^(c k1) and stored at row k1;
//   forward, rows:    each row transformed (Stockham, C points): X[k1 + R k2] now stands at row k1, column k2,
//                     the "grid order" of a spectrum;
//   inverse:          the same steps backwards with the conjugate factors, rows first, from grid order back to
//                     natural order.
//
// A convolution multiplies by a kernel spectrum kept in grid order between the forward and the inverse row
// transforms of each row, so the three row steps run on one row while it is in the cache, and the whole
// convolution reads and writes memory about four times. Columns are taken eight at a time; columns and rows are
// shared out to the task runtime's workers. Every column and row is computed by the same code whichever thread
// takes it, so the results do not depend on the number of threads.
//
// The work buffer keeps its rows kGridRowPad values longer than C: with rows a power of two apart, the eight
// values that a column pass touches in each row would all fall into the same few cache sets and evict each other.
// Spectra are kept without the padding (M values, row k1 at k1 C).
//
// The factors w_M^e are products w_M^(e_hi C) w_M^(e_lo) (e = e_hi C + e_lo) of two tables of R and C values,
// each entry rounded once from a long-double evaluation (the split table of twiddles.hpp).
#pragma once

#include <cstdint>

#include "fft/complex.hpp"

namespace ostrel {

inline constexpr std::uint64_t kGridMinLength = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kGridRowPad = 8;

// Whether the padded convolutions of length m (a power of two) run on the grid.
constexpr bool grid_length(std::uint64_t m) noexcept { return m >= kGridMinLength; }

// The grid of m = rows x cols values in a work buffer whose rows are `stride` values apart.
struct GridShape {
  std::uint64_t m = 0;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t stride = 0;
  unsigned col_shift = 0;  // log2 cols

  // Values of a work buffer.
  std::uint64_t size() const noexcept { return rows * stride; }
  // Where value n of a sequence in natural order stands in a work buffer.
  std::uint64_t position(std::uint64_t n) const noexcept { return (n >> col_shift) * stride + (n & (cols - 1)); }
};

// The grid of m (a power of two of at least kGridMinLength; an invariant failure otherwise).
GridShape grid_shape(std::uint64_t m);

// work (g.size() values) holds m values in natural order; spectrum (m values) receives their forward transform
// in grid order (X[k1 + R k2] at k1 C + k2, without padding). work is overwritten.
void grid_spectrum(Complex64* work, const GridShape& g, Complex64* spectrum);

// The cyclic convolution of length m of src[0 .. src_len) (src_len <= m, zero-padded) with the kernel whose
// forward transform in grid order is `spectrum`, unscaled (m times the convolution): value n, for n < out_len,
// left at work[g.position(n)] (work holds g.size() values; the rest of it is left unspecified). src must not
// overlap work.
void grid_convolve(const Complex64* src, std::uint64_t src_len, Complex64* work, const GridShape& g,
                   const Complex64* spectrum, std::uint64_t out_len);

}  // namespace ostrel
