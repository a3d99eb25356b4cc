// Scalar members of the gemm families, the operand checks, the reference row-update product, and the baseline
// row of the kernel table.
#include <algorithm>
#include <cmath>

#include "simd/detail/gemm_dense_tile.hpp"
#include "simd/detail/gemm_lanes_scalar.hpp"

namespace tavrel {

TAVREL_DEFINE_GEMM_TILE_MEMBERS(scalar, detail::ScalarLanes)

GemmOperandCheck check_gemm_operand(std::uint64_t a_len, std::uint64_t b_len, std::uint64_t c_len,
                                    std::uint64_t ldc, std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  if (m == 0 || k == 0 || n == 0) return {false, true};
  std::uint64_t mk = 0, kn = 0, span = 0;
  if (__builtin_mul_overflow(m, k, &mk) || __builtin_mul_overflow(k, n, &kn) ||
      __builtin_mul_overflow(m - 1, ldc, &span) || __builtin_add_overflow(span, n, &span)) {
    return {true, false};
  }
  const bool invalid = a_len < mk || b_len < kn || ldc < n || c_len < span;
  return {invalid, false};
}

void gemm_row_update_reference(const GemmRowUpdateArgs& g, int lanes) {
  const std::uint64_t nF = g.n - g.n % static_cast<std::uint64_t>(lanes);
  for (std::uint64_t i = 0; i < g.m; ++i) {
    double* crow = g.c + static_cast<std::int64_t>(i) * g.ldc;
    for (std::uint64_t p = 0; p < g.k; ++p) {
      const double av = g.a[static_cast<std::int64_t>(i) * g.a_rs + static_cast<std::int64_t>(p) * g.a_cs];
      if (av == 0.0) continue;
      const double* brow = g.b + static_cast<std::int64_t>(p) * g.ldb;
      auto b_at = [&](std::uint64_t j) { return brow[static_cast<std::int64_t>(j) * g.b_cs]; };
      for (std::uint64_t j = 0; j < nF; ++j) crow[j] = std::fma(b_at(j), av, crow[j]);
      for (std::uint64_t j = nF; j < g.n; ++j) {
        const double prod = b_at(j) * av;
        crow[j] = prod + crow[j];
      }
    }
  }
}

namespace {
// The two-lane member has no fused instruction to block around; the row updates themselves are its kernel,
// for small and thin products as well (which honour `c_zero`).
void row_update_two_lanes(const GemmRowUpdateArgs& args) {
  if (args.c_zero)
    for (std::uint64_t i = 0; i < args.m; ++i) std::fill_n(args.c + static_cast<std::int64_t>(i) * args.ldc, args.n, 0.0);
  gemm_row_update_reference(args, 2);
}

void matvec_two_lanes(const GemmRowUpdateArgs& args, std::uint64_t row_begin, std::uint64_t row_end) {
  GemmRowUpdateArgs rows = args;
  rows.a += static_cast<std::int64_t>(row_begin) * args.a_rs;
  rows.c += static_cast<std::int64_t>(row_begin) * args.ldc;
  rows.m = row_end - row_begin;
  if (rows.c_zero)
    for (std::uint64_t i = 0; i < rows.m; ++i) rows.c[static_cast<std::int64_t>(i) * rows.ldc] = 0.0;
  gemm_row_update_reference(rows, 2);
}
}  // namespace

const GemmKernels kGemmScalar = {&tavrel_gemm_tile_scalar, &tavrel_gemm_panel_scalar, &tavrel_gemm_small_scalar,
                                 &row_update_two_lanes,    &row_update_two_lanes,     &matvec_two_lanes,
                                 nullptr,                  nullptr,                   nullptr,
                                 nullptr,                  nullptr,                   detail::ScalarLanes::W};

}  // namespace tavrel
