// The blocked kernel of the general matrix route: blocks of 32 rows, each by the dense tile, packed-panel or
// column-update strategy.
#include <algorithm>
#include <string>

#include "base/failure.hpp"
#include "strided/kernels/matrix/detail/members.hpp"
#include "strided/kernels/matrix/matmul.hpp"

namespace zuna {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;
using detail::Member;
using tavrel::SimdStatus;

constexpr u64 kBlockRows = 32;

[[noreturn]] void index_fault(u64 index, u64 len) {
  orlix::invariant_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                           std::to_string(index));
}

SimdStatus tile_member(Member m, const double* a, u64 al, const double* b, u64 bl, double* c, u64 cl, u64 rows,
                       u64 n, u64 k) {
  switch (m) {
    case Member::Avx512: return tavrel::tavrel_gemm_tile_avx512(a, al, b, bl, c, cl, rows, n, k);
    case Member::Avx2: return tavrel::tavrel_gemm_tile_avx2(a, al, b, bl, c, cl, rows, n, k);
    default: return tavrel::tavrel_gemm_tile_scalar(a, al, b, bl, c, cl, rows, n, k);
  }
}

SimdStatus panel_member(Member m, const double* a, u64 al, const double* b, u64 bl, double* c, u64 cl, u64 ldc,
                        u64 rows, u64 kb, u64 n) {
  switch (m) {
    case Member::Avx512: return tavrel::tavrel_gemm_panel_avx512(a, al, b, bl, c, cl, ldc, rows, kb, n);
    case Member::Avx2: return tavrel::tavrel_gemm_panel_avx2(a, al, b, bl, c, cl, ldc, rows, kb, n);
    default: return tavrel::tavrel_gemm_panel_scalar(a, al, b, bl, c, cl, ldc, rows, kb, n);
  }
}

SimdStatus small_member(Member m, const double* a, u64 al, const double* b, u64 bl, double* c, u64 cl, u64 ldc,
                        u64 rows, u64 n) {
  switch (m) {
    case Member::Avx512: return tavrel::tavrel_gemm_small_avx512(a, al, b, bl, c, cl, ldc, rows, n);
    case Member::Avx2: return tavrel::tavrel_gemm_small_avx2(a, al, b, bl, c, cl, ldc, rows, n);
    default: return tavrel::tavrel_gemm_small_scalar(a, al, b, bl, c, cl, ldc, rows, n);
  }
}

// Axpy member on one row, two-rounding loop when it refuses.
void add_row(Member m, double alpha, const double* x, double* y, u64 n) {
  if (detail::axpy_member(m, alpha, x, y, n) != SimdStatus::Ok) detail::axpy_plain(alpha, x, y, n);
}

}  // namespace

void gemm_blocked(const double* a, const double* b, double* c, u64 row_begin, u64 row_end, const MatmulDims& d) {
  if (row_end <= row_begin) return;
  const u64 k = d.k, n = d.n;
  const i64 ldc = d.c_rs;
  const bool dense = d.a_rs == static_cast<i64>(k) && d.a_cs == 1 && d.b_rs == static_cast<i64>(n) && d.b_cs == 1 &&
                     d.c_rs == static_cast<i64>(n) && d.c_cs == 1;
  const bool panel_ok = d.m >= 128 && d.c_rs >= static_cast<i64>(n) && d.b_rs == static_cast<i64>(n);
  const Member member = detail::current_member();

  auto a_at = [&](u64 i, u64 p) -> double {
    return a[static_cast<i64>(d.a_off) + static_cast<i64>(i) * d.a_rs + static_cast<i64>(p) * d.a_cs];
  };
  const double* b_row0 = b + d.b_off;
  auto b_row = [&](u64 p) { return b + static_cast<i64>(d.b_off) + static_cast<i64>(p) * d.b_rs; };
  auto c_row = [&](u64 i) { return c + static_cast<i64>(d.c_off) + static_cast<i64>(i) * ldc; };

  double panel[128];
  double column[32];

  for (u64 r0 = row_begin; r0 < row_end; r0 += kBlockRows) {
    const u64 rows = std::min(row_end, r0 + kBlockRows) - r0;
    if (dense) {
      const double* ab = a + d.a_off + r0 * k;
      double* cb = c + d.c_off + r0 * n;
      const u64 al = rows * k, bl = k * n, cl = rows * n;
      if (tile_member(member, ab, al, b_row0, bl, cb, cl, rows, n, k) != SimdStatus::Ok) {
        for (u64 i = 0; i < rows; ++i) {
          for (u64 p = 0; p < k; ++p) {
            if (i * k + p >= al) index_fault(i * k + p, al);
            const double av = ab[i * k + p];
            if (av == 0.0) continue;
            for (u64 j = 0; j < n; ++j) {
              if (p * n + j >= bl) index_fault(p * n + j, bl);
              if (i * n + j >= cl) index_fault(i * n + j, cl);
              const double prod = av * b_row0[p * n + j];
              cb[i * n + j] = prod + cb[i * n + j];
            }
          }
        }
      }
      continue;
    }
    if (k == 0) continue;
    double* cb = c_row(r0);
    if (panel_ok) {
      const u64 clen = (rows - 1) * static_cast<u64>(ldc) + n;
      for (u64 k0 = 0; k0 < k; k0 += 4) {
        const u64 kb = std::min<u64>(4, k - k0);
        std::fill_n(panel, 128, 0.0);
        for (u64 p = 0; p < kb; ++p) {
          for (u64 i = 0; i < rows; ++i) panel[p * rows + i] = a_at(r0 + i, k0 + p);
        }
        if (panel_member(member, panel, kb * rows, b_row(k0), kb * n, cb, clen, static_cast<u64>(ldc), rows, kb, n) !=
            SimdStatus::Ok) {
          for (u64 p = 0; p < kb; ++p) {
            for (u64 i = 0; i < rows; ++i) add_row(member, panel[p * rows + i], b_row(k0 + p), c_row(r0 + i), n);
          }
        }
      }
      continue;
    }
    for (u64 p = 0; p < k; ++p) {
      if (ldc < static_cast<i64>(n)) {
        for (u64 i = 0; i < rows; ++i) {
          const double av = a_at(r0 + i, p);
          if (av == 0.0) continue;
          add_row(member, av, b_row(p), c_row(r0 + i), n);
        }
        continue;
      }
      std::fill_n(column, 32, 0.0);
      for (u64 i = 0; i < rows; ++i) column[i] = a_at(r0 + i, p);
      const u64 clen = (rows - 1) * static_cast<u64>(ldc) + n;
      if (small_member(member, column, rows, b_row(p), n, cb, clen, static_cast<u64>(ldc), rows, n) != SimdStatus::Ok) {
        for (u64 i = 0; i < rows; ++i) detail::axpy_slice(column[i], b_row(p), c_row(r0 + i), n);
      }
    }
  }
}

}  // namespace zuna
