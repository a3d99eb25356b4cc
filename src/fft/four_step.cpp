#include "fft/four_step.hpp"

#include <bit>
#include <cstring>
#include <span>

#include "base/failure.hpp"
#include "fft/scratch.hpp"
#include "fft/stockham.hpp"
#include "fft/transpose.hpp"
#include "fft/twiddles.hpp"
#include "runtime/palvar/parallel_for.hpp"

namespace ostrel {
namespace {

void row_pass(Complex64* rows, std::uint64_t n, std::uint64_t row_len, Complex64* work, bool parallel,
              const Complex64* table, std::uint64_t table_len) {
  if (parallel) {
    palvar::for_each_chunk_mut_with(std::span<Complex64>(rows, n), row_len, [&](std::span<Complex64> chunk) {
      four_step_rows(row_len, table, table_len, chunk.data(), chunk.size());
    });
    return;
  }
  if (row_len == 0) orlix::invariant_failure("chunk size must be non-zero");
  for (std::uint64_t r = 0; r < n / row_len; ++r) {
    stockham_pow2_dispatch(rows + r * row_len, row_len, work + r * row_len, row_len, table, table_len);
  }
}

template <Direction D>
void four_step_entry(Complex64* data, std::uint64_t n) {
  const unsigned k = static_cast<unsigned>(std::countr_zero(n));
  const std::uint64_t n1 = std::uint64_t{1} << (k / 2);
  const std::uint64_t n2 = std::uint64_t{1} << (k - k / 2);
  const TwiddleTable first = stockham_twiddles(n1, D);
  const TwiddleTable second = stockham_twiddles(n2, D);
  const FourStepTwiddleMatrix step =
      D == Direction::Forward ? four_step_twiddles_fwd(n, n1, n2) : four_step_twiddles_inv(n, n1, n2);
  const FourStepContext ctx{data,        n,           n1,          n2,           n > 65535,
                            first.data(), first.size(), step.data(), step.size(), second.data(),
                            second.size()};
  fft_scratch_pool(0).borrow(n, [&](Complex64* scratch, std::size_t len) { four_step_fft(ctx, scratch, len); });
}

}  // namespace

void four_step_rows(std::uint64_t row_len, const Complex64* table, std::uint64_t table_len, Complex64* chunk,
                    std::uint64_t chunk_len) {
  fft_scratch_pool(0).borrow(row_len, [&](Complex64* work, std::size_t len) {
    stockham_pow2_dispatch(chunk, chunk_len, work, len, table, table_len);
  });
}

void four_step_fft(const FourStepContext& ctx, Complex64* scratch, std::uint64_t scratch_len) {
  const std::uint64_t n = ctx.n, n1 = ctx.first_len, n2 = ctx.second_len;
  Complex64* data = ctx.data;
  if (scratch_len < n) {
    orlix::invariant_failure("range end index " + std::to_string(n) + " out of range for slice of length " +
                             std::to_string(scratch_len));
  }
  if (ctx.step_twiddles_len < n) {
    orlix::invariant_failure("range end index " + std::to_string(n) + " out of range for slice of length " +
                             std::to_string(ctx.step_twiddles_len));
  }
  // 1. scratch row c = column c of the N1 x N2 input.
  transpose_complex(data, n, scratch, scratch_len, n1, n2);
  // 2. N2 transforms of length N1 (the data buffer is free work space).
  row_pass(scratch, n, n1, data, ctx.parallel, ctx.first_twiddles, ctx.first_twiddles_len);
  // 3. data[k1 N2 + c] = W[c N1 + k1] * scratch[c N1 + k1], in 16 x 16 tiles.
  const Complex64* w = ctx.step_twiddles;
  constexpr std::uint64_t kTile = 16;
  for (std::uint64_t c0 = 0; c0 < n2; c0 += kTile) {
    const std::uint64_t c1 = c0 + kTile < n2 ? c0 + kTile : n2;
    for (std::uint64_t k0 = 0; k0 < n1; k0 += kTile) {
      const std::uint64_t k1e = k0 + kTile < n1 ? k0 + kTile : n1;
      for (std::uint64_t c = c0; c < c1; ++c) {
        for (std::uint64_t k1 = k0; k1 < k1e; ++k1) {
          const Complex64 t = w[c * n1 + k1];
          const Complex64 s = scratch[c * n1 + k1];
          data[k1 * n2 + c] = {t.re * s.re - t.im * s.im, t.re * s.im + t.im * s.re};
        }
      }
    }
  }
  // 4. N1 transforms of length N2.
  row_pass(data, n, n2, scratch, ctx.parallel, ctx.second_twiddles, ctx.second_twiddles_len);
  // 5. X[k2 N1 + k1] = Z[k1][k2].
  if (n1 == n2) {
    transpose_square_in_place(data, n, n1);
  } else {
    transpose_complex(data, n, scratch, scratch_len, n1, n2);
    std::memcpy(static_cast<void*>(data), scratch, n * sizeof(Complex64));
  }
}

void four_step_entry_fwd(Complex64* data, std::uint64_t n) { four_step_entry<Direction::Forward>(data, n); }
void four_step_entry_inv(Complex64* data, std::uint64_t n) { four_step_entry<Direction::Inverse>(data, n); }

}  // namespace ostrel
