#include "fft/grid_convolution.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "base/failure.hpp"
#include "fft/scratch.hpp"
#include "fft/share_indices.hpp"
#include "fft/shared_array.hpp"
#include "fft/stockham.hpp"
#include "fft/tiered_cache.hpp"
#include "fft/twiddles.hpp"

namespace ostrel {
namespace {

// Columns transformed together: a panel holds their R values each, a column after the other, kPanelPad values
// apart so that the values of one row do not all fall into one cache set.
constexpr std::uint64_t kPanelColumns = 16;
constexpr std::uint64_t kPanelPad = 8;
// Rows handed out at a time.
constexpr std::uint64_t kRowsPerClaim = 4;
// A column pass reads and writes kPanelColumns values a row, a row apart, an access the hardware does not foresee:
// the values kAheadRows rows ahead are asked for in advance (kSourceAheadRows in a source whose rows are C values
// apart, where more would fall into the same cache sets as the rows being read).
constexpr std::uint64_t kAheadRows = 16;
constexpr std::uint64_t kSourceAheadRows = 8;

// The cache lines of a panel row's values.
inline void prefetch_row(const Complex64* at) {
  for (std::uint64_t j = 0; j < kPanelColumns; j += 4) __builtin_prefetch(static_cast<const void*>(at + j));
}

inline Complex64 mul(Complex64 a, Complex64 b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// The forward factors w_M^e, e = e_hi C + e_lo, from the split table of M = C x R (twiddles.hpp).
struct FactorPolicy {
  using Key = std::uint64_t;
  using Value = SplitFactors;
  struct Hash {
    std::size_t operator()(std::uint64_t m) const noexcept { return cache_hash_words(&m, 1); }
  };
  static constexpr std::size_t kDirectSlots = 64;
  static constexpr std::size_t kMapReserve = 0;
  static std::size_t slot(std::uint64_t m) noexcept { return static_cast<std::size_t>(std::countr_zero(m)); }
};

SplitFactors grid_factors(const GridShape& g) {
  return TieredCache<FactorPolicy>::get(g.m, [&] { return build_split_factors(g.m, g.cols, g.rows); });
}

// w_M^e for e < M from the tables.
inline Complex64 factor(const Complex64* f, const GridShape& g, std::uint64_t e) {
  return split_factor(f, g.cols, e >> g.col_shift, e & (g.cols - 1));
}

// Runs action(c0, panel, scratch, scratch_len) for every block of kPanelColumns columns (c0 its first), shared
// out to the workers; each thread has its own panel and Stockham work space.
template <class Action>
void column_blocks(const GridShape& g, const Action& action) {
  const std::uint64_t blocks = g.cols / kPanelColumns;
  share_indices(blocks, [&](const auto& claim) {
    fft_scratch_pool(3).borrow(kPanelColumns * (g.rows + kPanelPad), [&](Complex64* panel, std::size_t) {
      fft_scratch_pool(0).borrow(g.rows, [&](Complex64* scratch, std::size_t scratch_len) {
        for (std::uint64_t b = claim(); b < blocks; b = claim()) action(b * kPanelColumns, panel, scratch, scratch_len);
      });
    });
  });
}

// Forward column pass into work: column c (from src, value n = r C + c, zero from src_len on; or, without src,
// from work itself in natural order) transformed, value k1 multiplied by w_M^(c k1) and stored at row k1.
void columns_forward(const Complex64* src, std::uint64_t src_len, Complex64* work, const GridShape& g) {
  const SharedArray<Complex64> f = grid_factors(g);
  const TwiddleView tw = stockham_twiddle_view(g.rows, Direction::Forward);
  const std::uint64_t ps = g.rows + kPanelPad;
  column_blocks(g, [&](std::uint64_t c0, Complex64* panel, Complex64* scratch, std::uint64_t scratch_len) {
    for (std::uint64_t r = 0; r < g.rows; ++r) {
      Complex64 row[kPanelColumns];
      if (src == nullptr) {
        const Complex64* at = work + r * g.stride + c0;
        if (r + kAheadRows < g.rows) prefetch_row(at + kAheadRows * g.stride);
        for (std::uint64_t j = 0; j < kPanelColumns; ++j) row[j] = at[j];
      } else {
        const std::uint64_t n = r * g.cols + c0;
        if (n + kSourceAheadRows * g.cols < src_len) prefetch_row(src + n + kSourceAheadRows * g.cols);
        for (std::uint64_t j = 0; j < kPanelColumns; ++j) row[j] = n + j < src_len ? src[n + j] : Complex64{0.0, 0.0};
      }
      for (std::uint64_t j = 0; j < kPanelColumns; ++j) panel[j * ps + r] = row[j];
    }
    for (std::uint64_t j = 0; j < kPanelColumns; ++j) {
      stockham_pow2_dispatch(panel + j * ps, g.rows, scratch, scratch_len, tw.data, tw.len);
    }
    for (std::uint64_t k1 = 0; k1 < g.rows; ++k1) {
      Complex64* out = work + k1 * g.stride + c0;
      if (k1 + kAheadRows < g.rows) prefetch_row(out + kAheadRows * g.stride);
      for (std::uint64_t j = 0; j < kPanelColumns; ++j) {
        out[j] = mul(panel[j * ps + k1], factor(f.data(), g, (c0 + j) * k1));
      }
    }
  });
}

// Inverse column pass: value k1 of column c multiplied by the conjugate of w_M^(c k1), the column transformed
// backwards, and its value r stored in natural order (n = r C + c) when n is below out_len.
void columns_inverse(Complex64* work, const GridShape& g, std::uint64_t out_len) {
  const SharedArray<Complex64> f = grid_factors(g);
  const TwiddleView tw = stockham_twiddle_view(g.rows, Direction::Inverse);
  const std::uint64_t ps = g.rows + kPanelPad;
  column_blocks(g, [&](std::uint64_t c0, Complex64* panel, Complex64* scratch, std::uint64_t scratch_len) {
    for (std::uint64_t k1 = 0; k1 < g.rows; ++k1) {
      const Complex64* in = work + k1 * g.stride + c0;
      if (k1 + kAheadRows < g.rows) prefetch_row(in + kAheadRows * g.stride);
      for (std::uint64_t j = 0; j < kPanelColumns; ++j) {
        const Complex64 w = factor(f.data(), g, (c0 + j) * k1);
        panel[j * ps + k1] = mul(in[j], {w.re, -w.im});
      }
    }
    for (std::uint64_t j = 0; j < kPanelColumns; ++j) {
      stockham_pow2_dispatch(panel + j * ps, g.rows, scratch, scratch_len, tw.data, tw.len);
    }
    for (std::uint64_t r = 0; r < g.rows; ++r) {
      const std::uint64_t n = r * g.cols + c0;
      if (n >= out_len) break;
      Complex64* out = work + r * g.stride + c0;
      if (r + kAheadRows < g.rows) prefetch_row(out + kAheadRows * g.stride);
      for (std::uint64_t j = 0; j < kPanelColumns && n + j < out_len; ++j) out[j] = panel[j * ps + r];
    }
  });
}

// Runs row(k1, scratch, scratch_len) for every row, shared out to the workers with C values of Stockham work
// space each.
template <class Row>
void rows(const GridShape& g, const Row& row) {
  const std::uint64_t claims = g.rows / kRowsPerClaim;
  share_indices(claims, [&](const auto& claim) {
    fft_scratch_pool(0).borrow(g.cols, [&](Complex64* scratch, std::size_t scratch_len) {
      for (std::uint64_t i = claim(); i < claims; i = claim()) {
        for (std::uint64_t k1 = i * kRowsPerClaim; k1 < (i + 1) * kRowsPerClaim; ++k1) row(k1, scratch, scratch_len);
      }
    });
  });
}

}  // namespace

GridShape grid_shape(std::uint64_t m) {
  if (!std::has_single_bit(m) || m < kGridMinLength) {
    orlix::invariant_failure("grid convolution length must be a power of two of at least 2^20");
  }
  const unsigned k = static_cast<unsigned>(std::countr_zero(m));
  const unsigned col_shift = k - k / 2;
  const std::uint64_t cols = std::uint64_t{1} << col_shift;
  return {m, std::uint64_t{1} << (k / 2), cols, cols + kGridRowPad, col_shift};
}

void grid_spectrum(Complex64* work, const GridShape& g, Complex64* spectrum) {
  columns_forward(nullptr, g.m, work, g);
  const TwiddleView tw = stockham_twiddle_view(g.cols, Direction::Forward);
  rows(g, [&](std::uint64_t k1, Complex64* scratch, std::uint64_t scratch_len) {
    Complex64* out = spectrum + k1 * g.cols;
    std::memcpy(static_cast<void*>(out), work + k1 * g.stride, g.cols * sizeof(Complex64));
    stockham_pow2_dispatch(out, g.cols, scratch, scratch_len, tw.data, tw.len);
  });
}

void grid_convolve(const Complex64* src, std::uint64_t src_len, Complex64* work, const GridShape& g,
                   const Complex64* spectrum, std::uint64_t out_len) {
  if (src_len > g.m || out_len > g.m) {
    orlix::invariant_failure("range end index " + std::to_string(src_len > g.m ? src_len : out_len) +
                             " out of range for slice of length " + std::to_string(g.m));
  }
  columns_forward(src, src_len, work, g);
  const TwiddleView fwd = stockham_twiddle_view(g.cols, Direction::Forward);
  const TwiddleView inv = stockham_twiddle_view(g.cols, Direction::Inverse);
  rows(g, [&](std::uint64_t k1, Complex64* scratch, std::uint64_t scratch_len) {
    Complex64* row = work + k1 * g.stride;
    const Complex64* s = spectrum + k1 * g.cols;
    stockham_pow2_dispatch(row, g.cols, scratch, scratch_len, fwd.data, fwd.len);
    for (std::uint64_t k2 = 0; k2 < g.cols; ++k2) row[k2] = mul(row[k2], s[k2]);
    stockham_pow2_dispatch(row, g.cols, scratch, scratch_len, inv.data, inv.len);
  });
  columns_inverse(work, g, out_len);
}

}  // namespace ostrel
