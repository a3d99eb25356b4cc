// The dense tile, packed panel and rank-one members, written once over a lane type L (ScalarLanes, Avx2Lanes,
// Avx512Lanes) and defined per instruction set by TAVREL_DEFINE_GEMM_TILE_MEMBERS in gemm_<isa>.cpp. Internal
// linkage, so that code compiled with wider instruction sets can never be picked by the linker for a narrower
// member.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "simd/gemm.hpp"
#include "simd/status.hpp"
#include "simd/vec.hpp"

namespace tavrel::detail {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// ---------------------------------------------------------------------------------------------------------------
// Dense tile.

// Rows r .. r+t-1 (t <= 3) times columns j0 .. j0+3W-1 of C; B row p read at bp + p*ldb.
template <class L>
inline void tile_micro(const double* a, u64 k, u64 r, u64 t, const double* bp, u64 ldb, double* c, u64 n,
                       u64 j0) {
  using V = typename L::V;
  constexpr int W = L::W;
  V acc[3][3];
  for (u64 q = 0; q < 3; ++q) {
    for (int v = 0; v < 3; ++v) acc[q][v] = q < t ? L::load(c + (r + q) * n + j0 + v * W) : L::zero();
  }
  for (u64 p = 0; p < k; ++p) {
    const V b0 = L::load(bp + p * ldb);
    const V b1 = L::load(bp + p * ldb + W);
    const V b2 = L::load(bp + p * ldb + 2 * W);
    for (u64 q = 0; q < t; ++q) {
      const V av = L::set1(a[(r + q) * k + p]);
      acc[q][0] = L::fma(av, b0, acc[q][0]);
      acc[q][1] = L::fma(av, b1, acc[q][1]);
      acc[q][2] = L::fma(av, b2, acc[q][2]);
    }
  }
  for (u64 q = 0; q < t; ++q) {
    for (int v = 0; v < 3; ++v) L::store(c + (r + q) * n + j0 + v * W, acc[q][v]);
  }
}

// One group of `active` <= W columns from j0 for rows r .. r+t-1; inactive lanes are neither read nor written.
template <class L>
inline void tile_masked_group(const double* a, const double* b, double* c, u64 n, u64 k, u64 r, u64 t, u64 j0,
                              int active) {
  using V = typename L::V;
  V acc[3];
  for (u64 q = 0; q < t; ++q) acc[q] = L::load_partial(c + (r + q) * n + j0, active);
  for (u64 p = 0; p < k; ++p) {
    const V bv = L::load_partial(b + p * n + j0, active);
    for (u64 q = 0; q < t; ++q) acc[q] = L::fma(L::set1(a[(r + q) * k + p]), bv, acc[q]);
  }
  for (u64 q = 0; q < t; ++q) L::store_partial(c + (r + q) * n + j0, acc[q], active);
}

template <class L>
SimdStatus gemm_tile(const double* a, u64 a_len, const double* b, u64 b_len, double* c, u64 c_len, u64 m, u64 n,
                     u64 k) {
  using V = typename L::V;
  constexpr u64 W = L::W;
  const SimdStatus st = check_gemm_lens(a_len, b_len, c_len, m, n, k);
  if (st != SimdStatus::Ok) return st;

  if (m >= 16 && n >= 16 && k >= 32) {
    constexpr u64 w = 3 * W;
    const u64 nP = w * (n / w);
    if (nP > 0 && k * n >= 65536) {
      SimdVec buf = SimdVec::with_capacity(w * k);
      SimdVecGuard guard(buf);
      buf.len = w * k;
      for (u64 j0 = 0; j0 < nP; j0 += w) {
        for (u64 p = 0; p < k; ++p) std::memcpy(buf.data + p * w, b + p * n + j0, w * sizeof(double));
        for (u64 r = 0; r < m; r += 3) tile_micro<L>(a, k, r, std::min<u64>(3, m - r), buf.data, w, c, n, j0);
      }
    } else {
      for (u64 r = 0; r < m; r += 3) {
        for (u64 j0 = 0; j0 < nP; j0 += w) tile_micro<L>(a, k, r, std::min<u64>(3, m - r), b + j0, n, c, n, j0);
      }
    }
    for (u64 j0 = nP; j0 < n; j0 += W) {
      const int active = static_cast<int>(std::min<u64>(W, n - j0));
      for (u64 r = 0; r < m; r += 3) tile_masked_group<L>(a, b, c, n, k, r, std::min<u64>(3, m - r), j0, active);
    }
    return SimdStatus::Ok;
  }

  // Row path.
  const u64 nW = W * (n / W);
  if (m >= 2 && nW > 0 && k * n >= 65536) {
    SimdVec buf = SimdVec::with_capacity(W * k);
    SimdVecGuard guard(buf);
    buf.len = W * k;
    for (u64 j0 = 0; j0 < nW; j0 += W) {
      for (u64 p = 0; p < k; ++p) std::memcpy(buf.data + p * W, b + p * n + j0, W * sizeof(double));
      for (u64 i = 0; i < m; ++i) {
        V acc = L::load(c + i * n + j0);
        for (u64 p = 0; p < k; ++p) acc = L::fma(L::set1(a[i * k + p]), L::load(buf.data + p * W), acc);
        L::store(c + i * n + j0, acc);
      }
    }
  } else {
    for (u64 i = 0; i < m; ++i) {
      for (u64 j0 = 0; j0 < nW; j0 += W) {
        V acc = L::load(c + i * n + j0);
        for (u64 p = 0; p < k; ++p) acc = L::fma(L::set1(a[i * k + p]), L::load(b + p * n + j0), acc);
        L::store(c + i * n + j0, acc);
      }
    }
  }
  if (nW < n) {
    const int active = static_cast<int>(n - nW);
    for (u64 i = 0; i < m; ++i) tile_masked_group<L>(a, b, c, n, k, i, 1, nW, active);
  }
  return SimdStatus::Ok;
}

// ---------------------------------------------------------------------------------------------------------------
// Packed panel and rank-one update.

template <class L>
SimdStatus gemm_panel(const double* a, u64 a_len, const double* b, u64 b_len, double* c, u64 c_len, u64 ldc,
                      u64 m, u64 k, u64 n) {
  using V = typename L::V;
  constexpr u64 W = L::W;
  const GemmOperandCheck chk = check_gemm_operand(a_len, b_len, c_len, ldc, m, k, n);
  if (chk.invalid) return SimdStatus::LengthMismatch;
  if (chk.empty) return SimdStatus::Ok;
  const u64 nW = W * (n / W);
  for (u64 i = 0; i < m; ++i) {
    double* crow = c + i * ldc;
    for (u64 j0 = 0; j0 < nW; j0 += W) {
      V acc = L::load(crow + j0);
      for (u64 p = 0; p < k; ++p) acc = L::fma(L::set1(a[p * m + i]), L::load(b + p * n + j0), acc);
      L::store(crow + j0, acc);
    }
    for (u64 j = nW; j < n; ++j) {
      double s = crow[j];
      for (u64 p = 0; p < k; ++p) {
        const double prod = a[p * m + i] * b[p * n + j];
        s = prod + s;
      }
      crow[j] = s;
    }
  }
  return SimdStatus::Ok;
}

template <class L>
SimdStatus gemm_small(const double* a, u64 a_len, const double* b, u64 b_len, double* c, u64 c_len, u64 ldc,
                      u64 m, u64 n) {
  constexpr u64 W = L::W;
  if (m == 0 || n == 0) return SimdStatus::Ok;
  u64 span = 0;
  if (__builtin_mul_overflow(m - 1, ldc, &span) || __builtin_add_overflow(span, n, &span)) {
    return SimdStatus::LengthMismatch;
  }
  if (ldc < n || a_len < m || b_len < n || c_len < span) return SimdStatus::LengthMismatch;
  const u64 nW = W * (n / W);
  for (u64 i = 0; i < m; ++i) {
    double* crow = c + i * ldc;
    const auto av = L::set1(a[i]);
    for (u64 j0 = 0; j0 < nW; j0 += W) L::store(crow + j0, L::fma(av, L::load(b + j0), L::load(crow + j0)));
    for (u64 j = nW; j < n; ++j) {
      const double prod = a[i] * b[j];
      crow[j] = prod + crow[j];
    }
  }
  return SimdStatus::Ok;
}

}  // namespace
}  // namespace tavrel::detail

// The named tile, panel and rank-one members of one instruction set, from the generic bodies of lane type L.
#define TAVREL_DEFINE_GEMM_TILE_MEMBERS(isa, L)                                                                   \
  SimdStatus tavrel_gemm_tile_##isa(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len,  \
                                    double* c, std::uint64_t c_len, std::uint64_t m, std::uint64_t n,            \
                                    std::uint64_t k) {                                                           \
    return detail::gemm_tile<L>(a, a_len, b, b_len, c, c_len, m, n, k);                                          \
  }                                                                                                              \
  SimdStatus tavrel_gemm_panel_##isa(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len, \
                                     double* c, std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m,         \
                                     std::uint64_t k, std::uint64_t n) {                                         \
    return detail::gemm_panel<L>(a, a_len, b, b_len, c, c_len, ldc, m, k, n);                                    \
  }                                                                                                              \
  SimdStatus tavrel_gemm_small_##isa(const double* a, std::uint64_t a_len, const double* b, std::uint64_t b_len, \
                                     double* c, std::uint64_t c_len, std::uint64_t ldc, std::uint64_t m,         \
                                     std::uint64_t n) {                                                          \
    return detail::gemm_small<L>(a, a_len, b, b_len, c, c_len, ldc, m, n);                                       \
  }
