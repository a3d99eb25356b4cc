// The blocked kernel of the general matrix route: blocks of 32 rows, each by the dense tile, packed-panel or
// column-update strategy.
#include <algorithm>
#include <string>

#include "base/failure.hpp"
#include "simd/gemm.hpp"
#include "strided/kernels/matrix/matmul.hpp"
#include "strided/slice.hpp"

namespace zuna {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;
using tavrel::SimdStatus;

constexpr u64 kBlockRows = 32;

[[noreturn]] void index_fault(u64 index, u64 len) {
  orlix::invariant_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                           std::to_string(index));
}

// Axpy member on one row, two-rounding loop when it refuses.
void add_row(double alpha, const double* x, double* y, u64 n) { axpy_slice(alpha, {x, n}, {y, n}); }

}  // namespace

void gemm_blocked(const double* a, const double* b, double* c, u64 row_begin, u64 row_end, const MatmulDims& d) {
  if (row_end <= row_begin) return;
  const u64 k = d.k, n = d.n;
  const i64 ldc = d.c_rs;
  const bool dense = d.a_rs == static_cast<i64>(k) && d.a_cs == 1 && d.b_rs == static_cast<i64>(n) && d.b_cs == 1 &&
                     d.c_rs == static_cast<i64>(n) && d.c_cs == 1;
  const bool panel_ok = d.m >= 128 && d.c_rs >= static_cast<i64>(n) && d.b_rs == static_cast<i64>(n);
  const tavrel::GemmKernels& kernels = tavrel::gemm_kernels();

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
      if (kernels.tile(ab, al, b_row0, bl, cb, cl, rows, n, k) != SimdStatus::Ok) {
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
        if (kernels.panel(panel, kb * rows, b_row(k0), kb * n, cb, clen, static_cast<u64>(ldc), rows, kb, n) !=
            SimdStatus::Ok) {
          for (u64 p = 0; p < kb; ++p) {
            for (u64 i = 0; i < rows; ++i) add_row(panel[p * rows + i], b_row(k0 + p), c_row(r0 + i), n);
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
          add_row(av, b_row(p), c_row(r0 + i), n);
        }
        continue;
      }
      std::fill_n(column, 32, 0.0);
      for (u64 i = 0; i < rows; ++i) column[i] = a_at(r0 + i, p);
      const u64 clen = (rows - 1) * static_cast<u64>(ldc) + n;
      if (kernels.small(column, rows, b_row(p), n, cb, clen, static_cast<u64>(ldc), rows, n) != SimdStatus::Ok) {
        for (u64 i = 0; i < rows; ++i) add_row(column[i], b_row(p), c_row(r0 + i), n);
      }
    }
  }
}

}  // namespace zuna
