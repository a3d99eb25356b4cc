// Four-step transform of n = N1 * N2 (both powers of two): transpose in, N2 row transforms of length N1, the
// twiddle factors w_n^(c k1) applied while transposing, N1 row transforms of length N2, transpose out. The
// direction is that of the three tables. From 65,536 points on the two row passes run on the task runtime's
// workers (each row's Stockham work space from that worker's own pool).
#pragma once

#include <cstdint>

#include "fft/complex.hpp"

namespace ostrel {

struct FourStepContext {
  Complex64* data;
  std::uint64_t n;
  std::uint64_t first_len;   // N1
  std::uint64_t second_len;  // N2
  bool parallel;
  const Complex64* first_twiddles;  // TwiddleTable of N1
  std::uint64_t first_twiddles_len;
  const Complex64* step_twiddles;  // FourStepTwiddleMatrix of (n, N1, N2): N2 rows of N1
  std::uint64_t step_twiddles_len;
  const Complex64* second_twiddles;  // TwiddleTable of N2
  std::uint64_t second_twiddles_len;
};

// scratch must hold exactly n values.
void four_step_fft(const FourStepContext& ctx, Complex64* scratch, std::uint64_t scratch_len);

// The prepared entries for n = 2^k, k even, n >= 4096: N1 = N2 = 2^(k/2), the tables of the direction, parallel
// from 65,536 points on, scratch from pool 0 of the calling thread.
void four_step_entry_fwd(Complex64* data, std::uint64_t n);
void four_step_entry_inv(Complex64* data, std::uint64_t n);

// The row action of the parallel passes: a Stockham transform of one row with L values of pool-0 scratch.
void four_step_rows(std::uint64_t row_len, const Complex64* table, std::uint64_t table_len, Complex64* chunk,
                    std::uint64_t chunk_len);

}  // namespace ostrel
