// Generic bodies of the gemm families, written once over a lane type L (ScalarLanes, Avx2Lanes, Avx512Lanes)
// and instantiated in one translation unit per instruction set. Everything here has internal linkage so that
// code compiled with wider instruction sets can never be picked by the linker for a narrower member.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"
#include "simd/detail/gemm_narrow.hpp"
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

// ---------------------------------------------------------------------------------------------------------------
// Row-update product, blocked over registers (MR x NV*W micro-tiles), depth (KC) and rows (MC).
//
// Packing: a KC x NC block of B becomes NR-wide row panels, an MC x KC block of A becomes MR-tall column
// panels. The micro-kernel loads its C tile, adds KC ascending steps and stores it back; depth blocks are taken
// in ascending order, so each element still sees p = 0, 1, ..., k-1 in order. A broadcast A value equal to
// zero must leave the accumulator untouched (fma(0, b, c) is not c for b = inf/NaN or c = -0), so panels that
// hold a zero run a kernel variant that masks those steps; panels without zeros run the plain fused kernel.

struct AlignedBlock {
  double* p = nullptr;
  std::size_t bytes = 0;
  explicit AlignedBlock(std::size_t n_doubles) : bytes(std::max<std::size_t>(64, n_doubles * sizeof(double))) {
    p = static_cast<double*>(dwellmire::LocalAllocator::alloc(bytes, 64));
    if (p == nullptr) orlix::allocation_failure_abort(bytes);
  }
  ~AlignedBlock() { dwellmire::LocalAllocator::dealloc(p, bytes, 64); }
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;
};

// Packs rows i0 .. i0+rows-1 (rows <= MR), depths pc .. pc+kc-1 of A into one MR-tall panel, p-major (dst[p*MR
// + r]), zero-padded below; true when a packed row holds an exact zero (the panel then needs the skipping
// kernel). Full panels of a row-major or column-major A are copied a whole column of MR values per depth, and
// the zero test runs over the packed panel afterwards, so both vectorise; the scalar form with a test per
// element cost about a third of a split product's time.
template <int MR>
inline bool pack_a_panel(const GemmRowUpdateArgs& g, u64 i0, u64 rows, u64 pc, u64 kc, double* __restrict dst) {
  const double* base = g.a + static_cast<i64>(i0) * g.a_rs + static_cast<i64>(pc) * g.a_cs;
  if (rows == static_cast<u64>(MR) && g.a_rs == 1) {
    // Column-major A (the transposed-A route): the MR values of one depth are adjacent.
    for (u64 p = 0; p < kc; ++p) {
      const double* src = base + static_cast<i64>(p) * g.a_cs;
#pragma GCC unroll 16
      for (int r = 0; r < MR; ++r) dst[p * MR + r] = src[r];
    }
  } else if (rows == static_cast<u64>(MR) && g.a_cs == 1) {
    const double* src[MR];
    for (int r = 0; r < MR; ++r) src[r] = base + static_cast<i64>(r) * g.a_rs;
    for (u64 p = 0; p < kc; ++p) {
#pragma GCC unroll 16
      for (int r = 0; r < MR; ++r) dst[p * MR + r] = src[r][p];
    }
  } else {
    for (u64 p = 0; p < kc; ++p) {
      for (u64 r = 0; r < static_cast<u64>(MR); ++r) {
        dst[p * MR + r] = r < rows ? base[static_cast<i64>(r) * g.a_rs + static_cast<i64>(p) * g.a_cs] : 1.0;
      }
    }
    // Padding rows hold 1.0 during the test so that only real zeros count; they are cleared below.
  }
  unsigned zero = 0;
  for (u64 q = 0; q < kc * MR; ++q) zero |= dst[q] == 0.0 ? 1u : 0u;
  if (rows < static_cast<u64>(MR)) {
    for (u64 p = 0; p < kc; ++p) {
      for (u64 r = rows; r < static_cast<u64>(MR); ++r) dst[p * MR + r] = 0.0;
    }
  }
  return zero != 0;
}

// Plain vectors of W doubles and of W comparison results (GCC's vector extension), for tests of whole lanes.
template <u64 W>
struct LaneVectors;
template <>
struct LaneVectors<4> {
  typedef double Values __attribute__((vector_size(32)));
  typedef long long Mask __attribute__((vector_size(32)));
};
template <>
struct LaneVectors<8> {
  typedef double Values __attribute__((vector_size(64)));
  typedef long long Mask __attribute__((vector_size(64)));
};

// The same panel for a full-height panel of a row-major A whose height is one vector (MR == W): W depths of the
// MR rows at a time, loaded as MR vectors and turned over in registers (a third of the time of the copy above,
// which the compiler builds from single-lane moves); the depths past the last whole W as above.
template <class L, int MR>
inline bool pack_a_panel_rows(const GemmRowUpdateArgs& g, u64 i0, u64 rows, u64 pc, u64 kc,
                              double* __restrict dst) {
  constexpr u64 W = static_cast<u64>(L::W);
  if constexpr (MR == L::W && requires(const double* const* r, typename L::V* o) { L::transpose(r, o); }) {
    if (rows == static_cast<u64>(MR) && g.a_cs == 1 && kc >= W) {
      const double* base = g.a + static_cast<i64>(i0) * g.a_rs + static_cast<i64>(pc);
      const double* src[MR];
      for (int r = 0; r < MR; ++r) src[r] = base + static_cast<i64>(r) * g.a_rs;
      using Values = typename LaneVectors<W>::Values;
      using Mask = typename LaneVectors<W>::Mask;
      const u64 kW = kc - kc % W;
      Mask zero = {};
      for (u64 p = 0; p < kW; p += W) {
        const double* at[MR];
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) at[r] = src[r] + p;
        typename L::V col[MR];
        L::transpose(at, col);
#pragma GCC unroll 16
        for (int t = 0; t < MR; ++t) {
          L::store(dst + (p + static_cast<u64>(t)) * MR, col[t]);
          Values x;
          std::memcpy(&x, &col[t], sizeof x);
          zero |= x == 0.0;
        }
      }
      bool any = false;
      for (u64 p = kW; p < kc; ++p) {
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) {
          dst[p * MR + r] = src[r][p];
          any |= src[r][p] == 0.0;
        }
      }
      for (u64 l = 0; l < W; ++l) any |= zero[l] != 0;
      return any;
    }
  }
  return pack_a_panel<MR>(g, i0, rows, pc, kc, dst);
}

// Where a micro-tile reads its operands. Packed: the MR-tall A panel (ap[p*MR + r]) and the B panel with BS
// doubles per depth step. Direct: B rows of C's column order, ldb apart, with no packing (small products, whose B
// sits in the caches anyway).
template <int MR>
struct PackedA {
  const double* __restrict ap;
  double at(u64 p, int r) const { return ap[p * MR + static_cast<u64>(r)]; }
  // The panel streams from the second-level cache (the B panel holds the first): ask for the values of the
  // step kAhead depths on, so the line is there when the step comes (past the panel's end: the next panel's).
  void fetch_ahead(u64 p) const {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(ap) + (p + kAhead) * MR * sizeof(double);
    __builtin_prefetch(reinterpret_cast<const void*>(at), 0, 3);
  }
  static constexpr u64 kAhead = 8;
};
// A's rows where they lie (a row-major A): row r of the panel at row[r], its depths one after the other.
template <int MR>
struct RowsA {
  const double* row[MR];
  double at(u64 p, int r) const { return row[r][p]; }
};
template <int BS>
struct PackedB {
  const double* __restrict bp;
  const double* row(u64 p) const { return bp + p * BS; }
  template <int Lines>
  void fetch_ahead(u64 p) const {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(bp) + (p + kAhead) * BS * sizeof(double);
#pragma GCC unroll 4
    for (int l = 0; l < Lines; ++l) __builtin_prefetch(reinterpret_cast<const void*>(at + 64 * l), 0, 3);
  }
  static constexpr u64 kAhead = 4;
};
// kFar: rows of B 2 KiB or more apart, each in a page of its own or nearly, where the hardware does not fetch
// ahead, or B beyond 256 KiB (out of the first two cache levels' reach of the prefetcher on every pass): the
// micro-tile then asks for the row a few depths ahead itself (48 x 1024 x 256: 620 -> 435 us, 63 x 512 x 512:
// 900 -> 640 us, 63 x 2048 x 128: 975 -> 740 us); on a small B that would only cost instructions (64^3: 5%).
template <bool kFar>
struct DirectB {
  const double* b;  // depth 0, column 0 of the tile
  i64 ldb;
  const double* row(u64 p) const { return b + static_cast<i64>(p) * ldb; }
  // The lines of row p + kAhead (a prefetch past the end of B never faults).
  template <int Lines>
  void fetch_ahead(u64 p) const {
    if constexpr (kFar) {
      // The address is formed as an integer: past the last row it points outside B, which a pointer may not.
      const std::uintptr_t r = reinterpret_cast<std::uintptr_t>(b) +
                               static_cast<std::uintptr_t>(static_cast<i64>(p + kAhead) * ldb) * sizeof(double);
#pragma GCC unroll 4
      for (int l = 0; l <= Lines; ++l) __builtin_prefetch(reinterpret_cast<const void*>(r + 64 * l), 0, 3);
    }
  }
  static constexpr u64 kAhead = 8;
};
inline constexpr i64 kFarRows = 256;        // doubles between rows of B from which DirectB<true> fetches ahead
inline constexpr u64 kFarB = u64{1} << 15;  // ... or doubles of B

template <class L, int MR, int NV, bool kSkipZero, class APanel, class BPanel>
inline void row_update_micro(u64 kc, const APanel& a, const BPanel& b, double* c, i64 ldc,
                             const double* next_c = nullptr, bool zero_start = false) {
  using V = typename L::V;
  constexpr int W = L::W;
  V acc[MR][NV];
  if (zero_start) {
    // C starts at +0.0: nothing to read.
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[r][v] = L::zero();
    }
  } else {
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[r][v] = L::load(c + r * ldc + v * W);
    }
  }
  if (next_c != nullptr) {
    // The C tile of the next call: its rows sit in as many pages, which the hardware does not fetch ahead. The
    // addresses are formed as integers: a short last tile's rows past the end are not rows of C.
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(next_c);
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      for (int off = 0; off < NV * W; off += 8) {
        const std::uintptr_t at = base + static_cast<std::uintptr_t>(r * ldc + off) * sizeof(double);
        __builtin_prefetch(reinterpret_cast<const void*>(at), 1);
      }
    }
  }
  for (u64 p = 0; p < kc; ++p) {
    V bv[NV];
    if constexpr (requires { b.template fetch_ahead<NV * W / 8>(p); }) b.template fetch_ahead<NV * W / 8>(p);
    if constexpr (requires { a.fetch_ahead(p); }) a.fetch_ahead(p);
    const double* brow = b.row(p);
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) bv[v] = L::load(brow + v * W);
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
      const V av = L::set1(a.at(p, r));
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) {
        if constexpr (kSkipZero) {
          acc[r][v] = L::fma_skip_zero(av, bv[v], acc[r][v]);
        } else {
          acc[r][v] = L::fma(av, bv[v], acc[r][v]);
        }
      }
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) L::store(c + r * ldc + v * W, acc[r][v]);
  }
}

// A full-height micro-tile whose panel holds `groups` < NV whole lane groups (the last panel of C): the
// narrower kernel on the zero-padded panel, straight on C, instead of a full-width run on a private copy.
template <class L, int MR, int NV, class APanel, class BPanel>
inline void row_update_micro_narrow(u64 groups, bool skip_zero, u64 kc, const APanel& a, const BPanel& b, double* c,
                                    i64 ldc, bool zero_start) {
  static_assert(NV <= 3, "narrow panels of one or two lane groups");
  if (groups == 1) {
    if (skip_zero) {
      row_update_micro<L, MR, 1, true>(kc, a, b, c, ldc, nullptr, zero_start);
    } else {
      row_update_micro<L, MR, 1, false>(kc, a, b, c, ldc, nullptr, zero_start);
    }
  } else {
    if (skip_zero) {
      row_update_micro<L, MR, 2, true>(kc, a, b, c, ldc, nullptr, zero_start);
    } else {
      row_update_micro<L, MR, 2, false>(kc, a, b, c, ldc, nullptr, zero_start);
    }
  }
}

// `groups` whole lane groups (1 .. NV) of a full-height tile.
template <class L, int MR, int NV, class APanel, class BPanel>
inline void row_update_micro_narrow_or_full(u64 groups, bool skip_zero, u64 kc, const APanel& a, const BPanel& b,
                                            double* c, i64 ldc) {
  if (groups == static_cast<u64>(NV)) {
    if (skip_zero) {
      row_update_micro<L, MR, NV, true>(kc, a, b, c, ldc);
    } else {
      row_update_micro<L, MR, NV, false>(kc, a, b, c, ldc);
    }
  } else {
    row_update_micro_narrow<L, MR, NV>(groups, skip_zero, kc, a, b, c, ldc, false);
  }
}

// One MR x NR tile of C at cp against panels a and b: full tiles run straight on C (prefetching the next
// tile's rows at `next`), full-height tiles of whole lane groups run the narrower kernel, and edge tiles run on
// the private copy `tile` so that nothing outside the `rows` x `width` block of C is touched (the A panel of an
// edge tile reads 0 in its missing rows, and a B panel of fewer than NR columns reads something finite or 0
// past `width`).
template <class L, int MR, int NV, class APanel, class BPanel>
inline void row_update_tile(u64 kc, const APanel& a, const BPanel& b, double* cp, i64 ldc, u64 rows, u64 width,
                            bool has_zero, const double* next, bool zero_start, double* tile) {
  constexpr u64 W = L::W;
  constexpr u64 NR = static_cast<u64>(NV) * W;
  if (rows == static_cast<u64>(MR) && width == NR) {
    if (has_zero) {
      row_update_micro<L, MR, NV, true>(kc, a, b, cp, ldc, next, zero_start);
    } else {
      row_update_micro<L, MR, NV, false>(kc, a, b, cp, ldc, next, zero_start);
    }
  } else if (rows == static_cast<u64>(MR) && width % W == 0) {
    row_update_micro_narrow<L, MR, NV>(width / W, has_zero, kc, a, b, cp, ldc, zero_start);
  } else {
    for (u64 r = 0; r < static_cast<u64>(MR); ++r) {
      for (u64 j = 0; j < NR; ++j) {
        tile[r * NR + j] = (r < rows && j < width && !zero_start) ? cp[static_cast<i64>(r) * ldc + j] : 0.0;
      }
    }
    if (has_zero) {
      row_update_micro<L, MR, NV, true>(kc, a, b, tile, NR);
    } else {
      row_update_micro<L, MR, NV, false>(kc, a, b, tile, NR);
    }
    for (u64 r = 0; r < rows; ++r) {
      for (u64 j = 0; j < width; ++j) cp[static_cast<i64>(r) * ldc + j] = tile[r * NR + j];
    }
  }
}

// The columns nF .. n-1 past the last whole lane group, rows [row_begin, row_end), depths [k_begin, k_end):
// product and sum rounded separately, zero entries of A skipped; with `c_zero` the columns start at +0.0.
inline void row_update_tail_columns(const GemmRowUpdateArgs& g, u64 nF, u64 row_begin, u64 row_end, u64 k_begin,
                                    u64 k_end, bool c_zero) {
  const u64 n = g.n;
  for (u64 i = row_begin; i < row_end; ++i) {
    double* crow = g.c + static_cast<i64>(i) * g.ldc;
    if (c_zero) std::fill(crow + nF, crow + n, 0.0);
    const double* arow = g.a + static_cast<i64>(i) * g.a_rs;
    for (u64 p = k_begin; p < k_end; ++p) {
      const double av = arow[static_cast<i64>(p) * g.a_cs];
      if (av == 0.0) continue;
      const double* brow = g.b + static_cast<i64>(p) * g.ldb;
      for (u64 j = nF; j < n; ++j) {
        const double prod = brow[static_cast<i64>(j) * g.b_cs] * av;
        crow[j] = prod + crow[j];
      }
    }
  }
}

template <class L, int NV, u64 KC>
void pack_b_panels(const GemmRowUpdateArgs& g, u64 k_begin, u64 k_end, u64 panel_begin, u64 panel_end, double* dst);

// The C tile that the micro-tile after (row panel ip, columns from j0) of a row block of `mpanels` panels from
// row ic runs on: the next row panel, or the first of the next column panel when `more_columns`; null when
// none. Its rows sit in as many pages, which the hardware does not fetch ahead, so the micro-tile asks for them.
template <int MR, u64 NR>
inline const double* next_tile_of_block(const GemmRowUpdateArgs& g, u64 ic, u64 ip, u64 mpanels, u64 j0,
                                        bool more_columns) {
  if (ip + 1 < mpanels) return g.c + static_cast<i64>(ic + (ip + 1) * MR) * g.ldc + static_cast<i64>(j0);
  if (more_columns) return g.c + static_cast<i64>(ic) * g.ldc + static_cast<i64>(j0 + NR);
  return nullptr;
}

template <class L, int MR, int NV, u64 KC, u64 MC, u64 NC>
void gemm_row_update_blocked(const GemmRowUpdateArgs& g) {
  constexpr u64 W = L::W;
  constexpr u64 NR = NV * W;
  static_assert(MC % MR == 0 && NC % NR == 0);
  const u64 m = g.m, k = g.k, n = g.n;
  if (m == 0 || k == 0 || n == 0) return;
  const u64 nF = n - n % W;  // columns updated with fused steps

  if (nF > 0) {
    const u64 nc_max = std::min<u64>(NC, (nF + NR - 1) / NR * NR);
    const u64 kc_max = std::min<u64>(KC, k);
    const u64 mc_max = std::min<u64>(MC, (m + MR - 1) / MR * MR);
    AlignedBlock bpack(kc_max * nc_max);
    AlignedBlock apack(kc_max * mc_max);
    bool panel_has_zero[MC / MR];
    alignas(64) double tile[MR * NR];

    for (u64 jc = 0; jc < nF; jc += NC) {
      const u64 nc = std::min<u64>(NC, nF - jc);
      const u64 npanels = (nc + NR - 1) / NR;
      for (u64 pc = 0; pc < k; pc += KC) {
        const u64 kc = std::min<u64>(KC, k - pc);
        // Pack B[pc .. pc+kc, jc .. jc+nc] into NR-wide panels, zero-padded on the right.
        pack_b_panels<L, NV, KC>(g, pc, pc + kc, jc / NR, jc / NR + npanels, bpack.p);
        for (u64 ic = 0; ic < m; ic += MC) {
          const u64 mc = std::min<u64>(MC, m - ic);
          const u64 mpanels = (mc + MR - 1) / MR;
          // Pack A[ic .. ic+mc, pc .. pc+kc] into MR-tall panels, p-major, zero-padded below.
          for (u64 ip = 0; ip < mpanels; ++ip) {
            const u64 i0 = ic + ip * MR;
            const u64 rows = std::min<u64>(MR, m - i0);
            panel_has_zero[ip] = pack_a_panel_rows<L, MR>(g, i0, rows, pc, kc, apack.p + ip * kc * MR);
          }
          for (u64 jp = 0; jp < npanels; ++jp) {
            const u64 j0 = jc + jp * NR;
            const u64 width = std::min<u64>(NR, jc + nc - j0);
            const double* bp = bpack.p + jp * kc * NR;
            for (u64 ip = 0; ip < mpanels; ++ip) {
              const u64 i0 = ic + ip * MR;
              const u64 rows = std::min<u64>(MR, m - i0);
              const double* ap = apack.p + ip * kc * MR;
              double* cp = g.c + static_cast<i64>(i0) * g.ldc + static_cast<i64>(j0);
              const double* next = next_tile_of_block<MR, NR>(g, ic, ip, mpanels, j0, jp + 1 < npanels);
              row_update_tile<L, MR, NV>(kc, PackedA<MR>{ap}, PackedB<NV * L::W>{bp}, cp, g.ldc, rows, width,
                                         panel_has_zero[ip], next, false, tile);
            }
          }
        }
      }
    }
  }

  // The last n mod W columns.
  if (nF < n) row_update_tail_columns(g, nF, 0, m, 0, k, false);
}


// ---------------------------------------------------------------------------------------------------------------
// Packed B for products split over threads: depths of B are packed into NR-wide panels (depth blocks of KC,
// each block's panels side by side, p-major inside a panel), and threads run rectangular tiles (rows x panels)
// of C against panels that their caller locates (shared, or packed on the spot). Depth ranges are run in
// ascending order, depth blocks inside a tile too, so each element still sees p ascending; the columns past
// the last whole lane group go to the tile that holds the last panel.

template <class L, int NV>
inline u64 packed_panel_count(u64 n) {
  constexpr u64 NR = static_cast<u64>(NV) * L::W;
  const u64 nF = n - n % static_cast<u64>(L::W);
  return (nF + NR - 1) / NR;
}

// The same panels from a B stored column by column (b_cs != 1): a panel's rows are columns of the source, so
// W depths of W columns at a time are loaded as W vectors down the columns and turned over in registers (with
// ldb = 1; any other layout, and the depths past the last whole W, element by element). Values and zero padding
// are those of the row-by-row packing of B's row-major copy.
template <class L, int NV, u64 KC>
void pack_b_panels_by_columns(const GemmRowUpdateArgs& g, u64 k_begin, u64 k_end, u64 panel_begin, u64 panel_end,
                              double* dst) {
  constexpr u64 W = static_cast<u64>(L::W);
  constexpr u64 NR = static_cast<u64>(NV) * W;
  const u64 nF = g.n - g.n % W;
  const u64 panels = panel_end - panel_begin;
  auto at = [&](u64 p, u64 j) { return g.b + static_cast<i64>(p) * g.ldb + static_cast<i64>(j) * g.b_cs; };
  for (u64 pc = k_begin; pc < k_end; pc += KC) {
    const u64 kc = std::min<u64>(KC, k_end - pc);
    double* block = dst + (pc - k_begin) * panels * NR;
    const u64 kW = g.ldb == 1 ? kc - kc % W : 0;
    for (u64 jp = panel_begin; jp < panel_end; ++jp) {
      const u64 j0 = jp * NR;
      const u64 width = std::min<u64>(NR, nF - j0);  // whole lane groups
      double* panel = block + (jp - panel_begin) * kc * NR;
      for (u64 p = 0; p < kW; p += W) {
        for (u64 v = 0; v < width; v += W) {
          const double* cols[W];
#pragma GCC unroll 8
          for (u64 r = 0; r < W; ++r) cols[r] = at(pc + p, j0 + v + r);
          typename L::V rows[W];
          L::transpose(cols, rows);
#pragma GCC unroll 8
          for (u64 t = 0; t < W; ++t) L::store(panel + (p + t) * NR + v, rows[t]);
        }
        for (u64 t = 0; t < W; ++t)
          for (u64 j = width; j < NR; ++j) panel[(p + t) * NR + j] = 0.0;
      }
      for (u64 p = kW; p < kc; ++p) {
        for (u64 j = 0; j < width; ++j) panel[p * NR + j] = *at(pc + p, j0 + j);
        for (u64 j = width; j < NR; ++j) panel[p * NR + j] = 0.0;
      }
    }
  }
}

// Depths [k_begin, k_end) of B as rows of n doubles (its row-major copy). A B lying column by column (ldb = 1):
// W depths of W columns at a time loaded down the columns and turned over in registers, W rows of the copy
// written start to end at a time (the other order, column groups outermost, wrote every line of the copy apart
// from the last and took a third longer at 128 x 128, half again as long at 256 x 256); the depths past the
// last whole W and the last n mod W columns, and any other layout, element by element.
template <class L>
void turn_b_rows(const GemmRowUpdateArgs& g, u64 k_begin, u64 k_end, double* __restrict out) {
  constexpr u64 W = static_cast<u64>(L::W);
  const u64 n = g.n;
  auto at = [&](u64 p, u64 j) { return g.b + static_cast<i64>(p) * g.ldb + static_cast<i64>(j) * g.b_cs; };
  const u64 kW = g.ldb == 1 ? k_begin + (k_end - k_begin) / W * W : k_begin;
  const u64 nW = g.ldb == 1 ? n - n % W : 0;
  for (u64 p = k_begin; p < kW; p += W) {
    double* rows_out = out + (p - k_begin) * n;
    for (u64 j0 = 0; j0 < nW; j0 += W) {
      const double* cols[W];
#pragma GCC unroll 8
      for (u64 r = 0; r < W; ++r) cols[r] = at(p, j0 + r);
      typename L::V rows[W];
      L::transpose(cols, rows);
#pragma GCC unroll 8
      for (u64 t = 0; t < W; ++t) L::store(rows_out + t * n + j0, rows[t]);
    }
  }
  for (u64 p = k_begin; p < k_end; ++p) {
    double* row = out + (p - k_begin) * n;
    for (u64 j = p < kW ? nW : 0; j < n; ++j) row[j] = *at(p, j);
  }
}

template <class L, int NV, u64 KC>
void pack_b_panels(const GemmRowUpdateArgs& g, u64 k_begin, u64 k_end, u64 panel_begin, u64 panel_end,
                   double* dst) {
  if (g.b_cs != 1) return pack_b_panels_by_columns<L, NV, KC>(g, k_begin, k_end, panel_begin, panel_end, dst);
  constexpr u64 NR = static_cast<u64>(NV) * L::W;
  const u64 nF = g.n - g.n % static_cast<u64>(L::W);
  const u64 panels = panel_end - panel_begin;
  for (u64 pc = k_begin; pc < k_end; pc += KC) {
    const u64 kc = std::min<u64>(KC, k_end - pc);
    double* block = dst + (pc - k_begin) * panels * NR;
    // Row by row across the panels: each row of B is read as one run (a panel at a time would read 8 NR bytes
    // per row, a new page every time for wide B, and wait on every line).
    for (u64 p = 0; p < kc; ++p) {
      const double* src = g.b + static_cast<i64>(pc + p) * g.ldb;
      for (u64 jp = panel_begin; jp < panel_end; ++jp) {
        const u64 j0 = jp * NR;
        const u64 width = std::min<u64>(NR, nF - j0);
        double* row = block + (jp - panel_begin) * kc * NR + p * NR;
        if (width == NR) {
#pragma GCC unroll 4
          for (int v = 0; v < NV; ++v) L::store(row + v * L::W, L::load(src + j0 + v * L::W));
        } else {
          std::memcpy(row, src + j0, width * sizeof(double));
          for (u64 j = width; j < NR; ++j) row[j] = 0.0;
        }
      }
    }
  }
}

// A tile of C (rows x panels) for depths [k_begin, k_end) against located panels of B. Without `kept`, A's rows
// are packed a depth block at a time into `a_scratch` (kc * mc doubles); with it (at most MC rows), every depth
// block has a place of its own in kept->data, packed by the first tile that runs on them and read as they are by
// the later ones.
template <class L, int MR, int NV, u64 KC, u64 MC>
void row_update_packed_tile(const GemmRowUpdateArgs& g, const GemmPanelSource& source, u64 k_begin, u64 k_end,
                            u64 row_begin, u64 row_end, u64 panel_begin, u64 panel_end, double* a_scratch,
                            GemmPackedRows* kept = nullptr) {
  constexpr u64 W = L::W;
  constexpr u64 NR = static_cast<u64>(NV) * W;
  static_assert(MC % MR == 0);
  if (row_end <= row_begin || k_end <= k_begin) return;
  const u64 n = g.n;
  const u64 nF = n - n % W;
  const u64 npanels = packed_panel_count<L, NV>(n);

  if (panel_begin < panel_end) {
    if (kept != nullptr && row_end - row_begin > MC) orlix::invariant_failure("kept rows of A exceed one row block");
    std::optional<AlignedBlock> own;
    if (a_scratch == nullptr && kept == nullptr) {
      const u64 kc_max = std::min<u64>(KC, k_end - k_begin);
      const u64 mc_max = std::min<u64>(MC, (row_end - row_begin + MR - 1) / MR * MR);
      a_scratch = own.emplace(kc_max * mc_max).p;
    }
    bool has_zero[MC / MR];
    alignas(64) double tile[MR * NR];
    for (u64 ic = row_begin; ic < row_end; ic += MC) {
      const u64 mc = std::min<u64>(MC, row_end - ic);
      const u64 mpanels = (mc + MR - 1) / MR;
      for (u64 pc = k_begin; pc < k_end; pc += KC) {
        const u64 kc = std::min<u64>(KC, k_end - pc);
        const bool zero_start = g.c_zero && pc == k_begin;
        // This depth block's packed rows and their zero flags.
        double* ablock = a_scratch;
        unsigned char* kept_zero = nullptr;
        if (kept != nullptr) {
          ablock = kept->data + (pc - k_begin) * mpanels * MR;
          kept_zero = kept->zero + (pc - k_begin) / KC * mpanels;
        }
        if (kept == nullptr || !kept->packed) {
          for (u64 ip = 0; ip < mpanels; ++ip) {
            const u64 i0 = ic + ip * MR;
            const u64 rows = std::min<u64>(MR, row_end - i0);
            has_zero[ip] = pack_a_panel_rows<L, MR>(g, i0, rows, pc, kc, ablock + ip * kc * MR);
            if (kept_zero != nullptr) kept_zero[ip] = has_zero[ip] ? 1 : 0;
          }
        } else {
          for (u64 ip = 0; ip < mpanels; ++ip) has_zero[ip] = kept_zero[ip] != 0;
        }
        for (u64 jp = panel_begin; jp < panel_end; ++jp) {
          const u64 j0 = jp * NR;
          const u64 width = std::min<u64>(NR, nF - j0);
          const double* bp = source.locate(source.ctx, pc, jp);
          for (u64 ip = 0; ip < mpanels; ++ip) {
            const u64 i0 = ic + ip * MR;
            const u64 rows = std::min<u64>(MR, row_end - i0);
            const double* ap = ablock + ip * kc * MR;
            double* cp = g.c + static_cast<i64>(i0) * g.ldc + static_cast<i64>(j0);
            const double* next = next_tile_of_block<MR, NR>(g, ic, ip, mpanels, j0, jp + 1 < panel_end);
            row_update_tile<L, MR, NV>(kc, PackedA<MR>{ap}, PackedB<NV * L::W>{bp}, cp, g.ldc, rows, width,
                                       has_zero[ip], next, zero_start, tile);
          }
        }
      }
    }
    if (kept != nullptr) kept->packed = true;
  }

  // The last n mod W columns go with the tile that holds the last panel.
  if (nF < n && panel_end == npanels) row_update_tail_columns(g, nF, row_begin, row_end, k_begin, k_end, g.c_zero);
}

// ---------------------------------------------------------------------------------------------------------------
// Small products, matrix x vector and vector x matrix: the row-update product without packing. Every element
// still receives its terms one at a time in ascending p, exact zeros of A skipped, fused below n - n mod W and
// rounded twice after, so the bits are those of `gemm_row_update_reference` with W lanes.

// Matrix x vector (n = 1): the one column lies past the last whole lane group, so C(i, 0) is the two-rounding
// sequence c = b[p]*a + c over p ascending. The lanes of a vector hold neighbouring rows (independent outputs);
// A row-major is read a W x W block at a time and turned over in registers. Rows [row_begin, row_end).
template <class L>
void matvec_rows(const GemmRowUpdateArgs& g, u64 row_begin, u64 row_end) {
  using V = typename L::V;
  constexpr u64 W = L::W;
  constexpr u64 G = 4;  // groups of W rows in flight: four chains of dependent additions hide their latency
  const u64 k = g.k;
  auto c_at = [&](u64 i) -> double& { return g.c[static_cast<i64>(i) * g.ldc]; };
  auto a_at = [&](u64 i, u64 p) { return g.a[static_cast<i64>(i) * g.a_rs + static_cast<i64>(p) * g.a_cs]; };
  auto b_at = [&](u64 p) { return g.b[static_cast<i64>(p) * g.ldb]; };
  auto run = [&]<u64 NG>(u64 i0) {
    V acc[NG];
    alignas(64) double buf[W];
    for (u64 q = 0; q < NG; ++q) {
      if (g.c_zero) {
        acc[q] = L::zero();
      } else {
        for (u64 r = 0; r < W; ++r) buf[r] = c_at(i0 + q * W + r);
        acc[q] = L::load(buf);
      }
    }
    u64 p = 0;
    if (g.a_cs == 1) {
      // Row-major A: W depths of W rows, turned over so that vector t holds depth p + t of every row.
      for (; p + W <= k; p += W) {
        V bv[W];
        for (u64 t = 0; t < W; ++t) bv[t] = L::set1(b_at(p + t));
        for (u64 q = 0; q < NG; ++q) {
          const double* rows[W];
          for (u64 r = 0; r < W; ++r) rows[r] = g.a + static_cast<i64>(i0 + q * W + r) * g.a_rs + static_cast<i64>(p);
          V col[W];
          L::transpose(rows, col);
          for (u64 t = 0; t < W; ++t) acc[q] = L::add_skip_zero(col[t], L::mul(bv[t], col[t]), acc[q]);
        }
      }
    } else if (g.a_rs == 1) {
      // Column-major A (the transposed-A route): the rows of one depth are adjacent.
      for (; p < k; ++p) {
        const V bv = L::set1(b_at(p));
        for (u64 q = 0; q < NG; ++q) {
          const V col = L::load(g.a + static_cast<i64>(i0 + q * W) + static_cast<i64>(p) * g.a_cs);
          acc[q] = L::add_skip_zero(col, L::mul(bv, col), acc[q]);
        }
      }
    }
    for (; p < k; ++p) {
      const V bv = L::set1(b_at(p));
      for (u64 q = 0; q < NG; ++q) {
        for (u64 r = 0; r < W; ++r) buf[r] = a_at(i0 + q * W + r, p);
        const V col = L::load(buf);
        acc[q] = L::add_skip_zero(col, L::mul(bv, col), acc[q]);
      }
    }
    for (u64 q = 0; q < NG; ++q) {
      L::store(buf, acc[q]);
      for (u64 r = 0; r < W; ++r) c_at(i0 + q * W + r) = buf[r];
    }
  };
  u64 i = row_begin;
  if (g.a_rs == 1 && g.a_cs != 1) {
    // Column-major A: blocks of up to 2,048 rows (16 KiB of each column, read in order) with their running sums
    // in the first-level cache, several columns per pass over the sums, so the matrix streams at the speed memory
    // delivers it instead of a few lines per column. Per element the same steps as below. Blocks of 128 rows and
    // more take eight columns per pass (eight pieces of A in flight, a load and store of the sums per eight
    // steps: 4096 x 4096 on 8 threads, best 1.49-1.59 -> 1.36-1.46 ms), shorter ones four (eight pieces of 32
    // rows at once were a tenth slower: 1024 x 1024 in 32-row bands, best 56-64 against 64-71 us).
    constexpr u64 kBlockRows = 2048;
    alignas(64) double sums[kBlockRows];
    while (i + W <= row_end) {
      const u64 rows = std::min<u64>(kBlockRows, (row_end - i) / W * W);
      for (u64 r = 0; r < rows; ++r) sums[r] = g.c_zero ? 0.0 : c_at(i + r);
      u64 p = 0;
      // kPass columns per pass over the sums, each sum taking them in ascending order.
      auto passes = [&]<u64 kPass>() {
        for (; p + kPass <= k; p += kPass) {
          V bv[kPass];
          const double* col[kPass];
          for (u64 t = 0; t < kPass; ++t) {
            bv[t] = L::set1(b_at(p + t));
            col[t] = g.a + static_cast<i64>(i) + static_cast<i64>(p + t) * g.a_cs;
          }
          for (u64 r = 0; r < rows; r += W) {
            V acc = L::load(sums + r);
            for (u64 t = 0; t < kPass; ++t) {
              const V a = L::load(col[t] + r);
              acc = L::add_skip_zero(a, L::mul(bv[t], a), acc);
            }
            L::store(sums + r, acc);
          }
        }
      };
      if (rows >= 128) {
        passes.template operator()<8>();
      } else {
        passes.template operator()<4>();
      }
      for (; p < k; ++p) {
        const V bv = L::set1(b_at(p));
        const double* col = g.a + static_cast<i64>(i) + static_cast<i64>(p) * g.a_cs;
        for (u64 r = 0; r < rows; r += W) {
          const V a = L::load(col + r);
          L::store(sums + r, L::add_skip_zero(a, L::mul(bv, a), L::load(sums + r)));
        }
      }
      for (u64 r = 0; r < rows; ++r) c_at(i + r) = sums[r];
      i += rows;
    }
  }
  for (; i + G * W <= row_end; i += G * W) run.template operator()<G>(i);
  for (; i + W <= row_end; i += W) run.template operator()<1>(i);
  for (; i < row_end; ++i) {
    double c = g.c_zero ? 0.0 : c_at(i);
    for (u64 p = 0; p < k; ++p) {
      const double av = a_at(i, p);
      if (av == 0.0) continue;
      const double prod = b_at(p) * av;
      c = prod + c;
    }
    c_at(i) = c;
  }
}

// A product of R < 8 rows (m itself, or the last m mod MR rows of a direct product): for each depth p ascending
// whose A(i, p) is not 0, C row i += A(i, p) * B row p, all R rows from one pass over B row p. B is read once,
// row by row in storage order, the depths of a few rows at a time against a block of C's R rows that stays in
// the first-level cache; nothing is packed and no row is padded. Depths where every one of the R rows of A holds
// an exact zero are dropped (their rows of B are not read); a pass whose depths hold a zero in some row masks
// those steps (fma(0, b, c) is not c for b = inf/NaN or c = -0). The last n mod W columns take the product and
// the sum rounded apart, all R rows in one partial vector each. Per element the terms of the row updates, in
// ascending p. (2 x 400 x 500 on one thread, B in the second-level cache: 81 -> 28 us against 8-row tiles with
// 6 rows of padding; vector x matrix as before, 1 x 4096 x 4096 about 9.5 ms, the speed one core streams B.)
// A B that does not lie row by row (b_cs != 1) is turned over a block of 256 depths x 64 columns at a time into a
// scratch block of rows, element by element, so it is still read once; the passes then read the scratch rows.
// B lying column by column (x @ W.T) has a kernel of its own (below).
inline constexpr u64 kFewRows = 8;  // products of fewer rows than this run as few rows

// Depths [p0, p1) x columns [j0, j1) of B into rows of `stride` doubles: out[(p - p0) * stride + j - j0].
inline void turn_b_block(const GemmRowUpdateArgs& g, u64 p0, u64 p1, u64 j0, u64 j1, double* __restrict out,
                         u64 stride) {
  for (u64 p = p0; p < p1; ++p) {
    const double* brow = g.b + static_cast<i64>(p) * g.ldb;
    for (u64 j = j0; j < j1; ++j) out[(p - p0) * stride + (j - j0)] = brow[static_cast<i64>(j) * g.b_cs];
  }
}

// The same product with B lying column by column (ldb = 1, x @ W.T): per group of W columns, W depths at a time are
// loaded down the W columns and turned over in registers (the lane types' W x W transpose), and each of the R rows
// takes its W steps from them at once, so C's R rows of G groups stay in registers over a block of depths and B is
// read once, each column's depths in storage order. Blocks of W depths where some row of A holds a zero take the
// masked steps; the depths past the last whole W gather their W values one by one; the last n mod W columns are the
// row update's twice-rounded columns, read where B lies. The values of A and the zero flags of a block of 256
// depths are read once for all groups of columns. (One thread, against packing B for 8-row tiles: 2 x 400 x 500 123
// -> 38 us, 4 x 512 x 512 186 -> 72 us, 7 x 512 x 512 192 -> 86 us; the turned scratch block of the general case
// took 62, 105 and 158 us.)
template <class L, int R>
void row_update_few_rows_by_columns(const GemmRowUpdateArgs& g) {
  using V = typename L::V;
  constexpr u64 W = L::W;
  constexpr u64 G = W == 8 ? (R <= 2 ? 4 : R <= 4 ? 2 : 1) : (R <= 2 ? 2 : 1);  // groups held in registers
  constexpr u64 kDepths = 256;  // depths whose values of A are read once for every group of columns
  const u64 n = g.n, k = g.k, nF = n - n % W;
  auto col = [&](u64 j) { return g.b + static_cast<i64>(j) * g.b_cs; };
  double av[kDepths][R];
  bool zero[kDepths / W + 1];
  for (u64 p0 = 0; p0 < k; p0 += kDepths) {
    const u64 p1 = std::min(k, p0 + kDepths), kd = p1 - p0, kW = kd - kd % W;
    for (u64 q = 0; q < kd; q += W) zero[q / W] = false;
    for (u64 q = 0; q < kd; ++q)
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        av[q][r] = g.a[static_cast<i64>(r) * g.a_rs + static_cast<i64>(p0 + q) * g.a_cs];
        zero[q / W] |= av[q][r] == 0.0;
      }
    const bool from_zero = g.c_zero && p0 == 0;
    auto run = [&]<u64 NG>(u64 j0) {
      V acc[NG][R];
#pragma GCC unroll 4
      for (u64 q = 0; q < NG; ++q)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
          acc[q][r] = from_zero ? L::zero() : L::load(g.c + static_cast<i64>(r) * g.ldc + static_cast<i64>(j0 + q * W));
      for (u64 p = 0; p < kW; p += W) {
#pragma GCC unroll 4
        for (u64 q = 0; q < NG; ++q) {
          const double* cols[W];
          for (u64 l = 0; l < W; ++l) cols[l] = col(j0 + q * W + l) + (p0 + p);
          V rows[W];
          L::transpose(cols, rows);
          if (zero[p / W]) {
            for (u64 t = 0; t < W; ++t)
#pragma GCC unroll 8
              for (int r = 0; r < R; ++r) acc[q][r] = L::fma_skip_zero(L::set1(av[p + t][r]), rows[t], acc[q][r]);
          } else {
            for (u64 t = 0; t < W; ++t)
#pragma GCC unroll 8
              for (int r = 0; r < R; ++r) acc[q][r] = L::fma(L::set1(av[p + t][r]), rows[t], acc[q][r]);
          }
        }
      }
      for (u64 p = kW; p < kd; ++p) {
        alignas(64) double row[NG * W];
        for (u64 l = 0; l < NG * W; ++l) row[l] = col(j0 + l)[p0 + p];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          const V a = L::set1(av[p][r]);
#pragma GCC unroll 4
          for (u64 q = 0; q < NG; ++q) acc[q][r] = L::fma_skip_zero(a, L::load(row + q * W), acc[q][r]);
        }
      }
#pragma GCC unroll 4
      for (u64 q = 0; q < NG; ++q)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
          L::store(g.c + static_cast<i64>(r) * g.ldc + static_cast<i64>(j0 + q * W), acc[q][r]);
    };
    u64 j0 = 0;
    for (; j0 + G * W <= nF; j0 += G * W) run.template operator()<G>(j0);
    for (; j0 < nF; j0 += W) run.template operator()<1>(j0);
  }
  if (nF < n) row_update_tail_columns(g, nF, 0, static_cast<u64>(R), 0, k, g.c_zero);
}

template <class L, int R>
void row_update_few_rows(const GemmRowUpdateArgs& g) {
  static_assert(R >= 1 && R < 8, "few rows");
  using V = typename L::V;
  constexpr u64 W = L::W;
  constexpr u64 kDepths = 256;  // depths gathered per pass over C
  constexpr u64 kColumns = 4096 / static_cast<u64>(R) / W * W;  // C block: 32 KiB of its rows
  constexpr u64 kTurnedColumns = 64;                             // C block when B is turned over
  constexpr u64 D = 4;          // depths per pass over a C block (8: twice the time, registers run out)
  const u64 n = g.n, nF = n - n % W;
  const bool turned = g.b_cs != 1;
  const u64 block = turned ? kTurnedColumns : kColumns;
  constexpr u64 kStride = kTurnedColumns + W;  // a turned block's row: its columns and the last n mod W
  std::optional<AlignedBlock> scratch;
  if (turned) scratch.emplace(kDepths * kStride);
  double* c[R];
  for (int r = 0; r < R; ++r) {
    c[r] = g.c + static_cast<i64>(r) * g.ldc;
    if (g.c_zero) std::fill(c[r], c[r] + n, 0.0);
  }
  u64 idx[kDepths];
  double av[kDepths][R];
  bool zero[kDepths];
  for (u64 p0 = 0; p0 < g.k; p0 += kDepths) {
    const u64 p1 = std::min(g.k, p0 + kDepths);
    u64 count = 0;
    for (u64 p = p0; p < p1; ++p) {
      unsigned zeros = 0;
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const double a = g.a[static_cast<i64>(r) * g.a_rs + static_cast<i64>(p) * g.a_cs];
        av[count][r] = a;
        zeros += a == 0.0 ? 1u : 0u;
      }
      if (zeros == static_cast<unsigned>(R)) continue;
      idx[count] = p;
      zero[count++] = zeros != 0;
    }
    // Row of gathered depth t from column `jbase` on: B itself (jbase 0), or the turned block of columns.
    const double* rows = g.b;
    i64 ld = g.ldb;
    u64 jbase = 0;
    auto brow = [&](u64 t) { return rows + static_cast<i64>(idx[t] - (turned ? p0 : 0)) * ld; };
    // Depths t .. t + DN - 1 of the gathered list on columns [j0, j1) of every row.
    auto pass = [&]<u64 DN, bool kSkip>(u64 t, u64 j0, u64 j1) {
      const double* b[DN];
      V a[DN][R];
#pragma GCC unroll 4
      for (u64 d = 0; d < DN; ++d) {
        b[d] = brow(t + d);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) a[d][r] = L::set1(av[t + d][r]);
      }
      for (u64 j = j0; j < j1; j += W) {
        V bv[DN];
#pragma GCC unroll 4
        for (u64 d = 0; d < DN; ++d) bv[d] = L::load(b[d] + (j - jbase));
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          V x = L::load(c[r] + j);
#pragma GCC unroll 4
          for (u64 d = 0; d < DN; ++d) {
            if constexpr (kSkip) {
              x = L::fma_skip_zero(a[d][r], bv[d], x);
            } else {
              x = L::fma(a[d][r], bv[d], x);
            }
          }
          L::store(c[r] + j, x);
        }
      }
    };
    // Column blocks of whole lane groups; the last one also takes the last n mod W columns.
    u64 j0 = 0;
    do {
      const u64 j1 = std::min(nF, j0 + block), jt = j1 == nF ? n : j1;
      if (turned) {
        turn_b_block(g, p0, p1, j0, jt, scratch->p, kStride);
        rows = scratch->p;
        ld = static_cast<i64>(kStride);
        jbase = j0;
      }
      u64 t = 0;
      for (; t + D <= count; t += D) {
        bool skip = false;
        for (u64 d = 0; d < D; ++d) skip |= zero[t + d];
        if (skip) {
          pass.template operator()<D, true>(t, j0, j1);
        } else {
          pass.template operator()<D, false>(t, j0, j1);
        }
      }
      for (; t < count; ++t) {
        if (zero[t]) {
          pass.template operator()<1, true>(t, j0, j1);
        } else {
          pass.template operator()<1, false>(t, j0, j1);
        }
      }
      if (jt > j1) {
        const int active = static_cast<int>(jt - j1);
        V x[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) x[r] = L::load_partial(c[r] + nF, active);
        for (u64 u = 0; u < count; ++u) {
          const V bv = L::load_partial(brow(u) + (nF - jbase), active);
#pragma GCC unroll 8
          for (int r = 0; r < R; ++r) {
            const V a = L::set1(av[u][r]);
            x[r] = L::add_skip_zero(a, L::mul(bv, a), x[r]);
          }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) L::store_partial(c[r] + nF, x[r], active);
      }
      j0 = j1;
    } while (j0 < nF);
  }
}

// Rows [i0, m) of a product, fewer than kFewRows, through the instance for their count.
template <class L>
void row_update_few_rows_from(const GemmRowUpdateArgs& g, u64 i0) {
  GemmRowUpdateArgs rows = g;
  rows.a += static_cast<i64>(i0) * g.a_rs;
  rows.c += static_cast<i64>(i0) * g.ldc;
  rows.m = g.m - i0;
  [&]<int... R>(std::integer_sequence<int, R...>) {
    const bool by_columns = rows.b_cs != 1 && rows.ldb == 1;
    ((rows.m != static_cast<u64>(R + 1)  ? void()
      : by_columns                       ? row_update_few_rows_by_columns<L, R + 1>(rows)
                                         : row_update_few_rows<L, R + 1>(rows)),
     ...);
  }(std::make_integer_sequence<int, 7>{});
}

// Narrow products (gemm_narrow.hpp): W rows of one column of C per vector, so that every column takes W elements a
// step, the last n mod W too (a vector per row would hold only those few columns, and a scalar per element would
// wait for each sum before the next). A row-major A is read W depths of W rows at a time and turned over in
// registers; a column-major A gives the rows of a depth as they lie; other strides and the depths past the last
// whole W gather them one by one. B(p, j) is broadcast from memory: from B's rows where they lie one after the
// other (row-major B), else from a copy of B in blocks of W depths, each holding the W depths of column 0, then of
// column 1, ..., as vectors read down B's columns (no turning over: B lying column by column, x @ W.T, is copied
// a whole vector a step, and every value's place in a block is known to the compiler); a product of a few rows
// reads such a B where it lies (kNarrowDirectRows). A pass holds the columns
// of C in registers for a group of W rows over all depths; steps whose W values of A hold a zero are masked.
// (x @ W.T on one thread, C++: 100 x 256 x 10 70 -> 10.6 us, 100 x 256 x 3 62 -> 6.3 us, 8 x 256 x 10 7 -> 1.3 us.)

// Columns of C in one pass: with the W transposed depths they fill the registers (32 of AVX-512, 16 of AVX2).
template <class L>
inline constexpr u64 kNarrowPassColumns = L::W == 8 ? 15 : 8;

// Where a pass reads B(p, j0 + j): kRows, at rows[p * ldb + j] (B's rows, column stride 1); kBlocks, at
// rows[(p / W) * block + j * W + p % W] (the copy in blocks of W depths, `block` doubles apart); kColumns, at
// rows[p * ldb + j * cs] (B where it lies, any strides: a product of few rows, which would read a copy no more
// often than B itself).
enum class NarrowRead { kRows, kBlocks, kColumns };
struct NarrowB {
  const double* rows;
  i64 ldb;
  u64 block;
  i64 cs;
};

// A pass: G groups of W rows of C and A from g.c and g.a (the first `rows` of them, 0 < rows <= G * W; only a pass
// of one group is short: its missing rows read the last row again, and their lanes are never stored), columns
// [j0, j0 + F + T): F fused ones, then T whose product and sum are rounded apart (those past the last whole lane
// group of the product). A step whose W values of A hold a zero is masked (the zero test on the values turned over
// costs less than a pass over A beforehand).
// Flattened: the transposes and steps must be inlined for the accumulators to stay in registers, which GCC's size
// limits do not always grant on their own.
template <class L, int F, int T, int G, NarrowRead kRead>
[[gnu::flatten]] void narrow_pass(const GemmRowUpdateArgs& g, const NarrowB& nb, u64 rows, u64 j0) {
  using V = typename L::V;
  constexpr u64 W = L::W;
  constexpr int N = F + T;
  constexpr bool kBlocks = kRead == NarrowRead::kBlocks;
  // Doubles between B(p, j) and B(p, j + 1).
  const i64 jstep = kRead == NarrowRead::kBlocks ? static_cast<i64>(W) : kRead == NarrowRead::kRows ? 1 : nb.cs;
  const u64 k = g.k;
  auto c_at = [&](u64 r, int j) -> double& { return g.c[static_cast<i64>(r) * g.ldc + static_cast<i64>(j0) + j]; };
  const double* arow[G][W];
  for (int q = 0; q < G; ++q)
    for (u64 r = 0; r < W; ++r) arow[q][r] = g.a + static_cast<i64>(std::min(q * W + r, rows - 1)) * g.a_rs;
  auto a_at = [&](u64 r, u64 p) { return arow[r / W][r % W] + static_cast<i64>(p) * g.a_cs; };
  // B(p, j0) ...: for depth p, the element of column j0 + j lies jstep * j further.
  auto b_row = [&](u64 p) {
    if constexpr (kBlocks) {
      return nb.rows + (p / W) * nb.block + j0 * W + p % W;
    } else {
      return nb.rows + static_cast<i64>(p) * nb.ldb + static_cast<i64>(j0) * jstep;
    }
  };
  alignas(64) double buf[N][W];
  V acc[G][N];
  for (int q = 0; q < G; ++q) {
    if (g.c_zero) {
#pragma GCC unroll 16
      for (int j = 0; j < N; ++j) acc[q][j] = L::zero();
      continue;
    }
    for (u64 r = 0; r < W; ++r)
      for (int j = 0; j < N; ++j) buf[j][r] = q * W + r < rows ? c_at(q * W + r, j) : 0.0;
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) acc[q][j] = L::load(buf[j]);
  }
  // One depth of the W rows in `col` into the N columns of one group, B's values from `bp`.
  auto step = [&]<bool kSkip>(V (&a)[N], V col, const double* bp) {
#pragma GCC unroll 16
    for (int j = 0; j < F; ++j) {
      const V bv = L::set1(bp[j * jstep]);
      a[j] = kSkip ? L::fma_skip_zero(col, bv, a[j]) : L::fma(col, bv, a[j]);
    }
#pragma GCC unroll 16
    for (int j = F; j < N; ++j) {
      const V prod = L::mul(L::set1(bp[j * jstep]), col);
      a[j] = kSkip ? L::add_skip_zero(col, prod, a[j]) : L::add(prod, a[j]);
    }
  };
  // A depth on its own (column-major A, the depths past the last whole W, other strides).
  auto one_depth = [&](V (&a)[N], V col, u64 p) {
    if (L::zero_bits(col) == 0) {
      step.template operator()<false>(a, col, b_row(p));
    } else {
      step.template operator()<true>(a, col, b_row(p));
    }
  };
  u64 p = 0;
  if (g.a_cs == 1) {
    for (; p + W <= k; p += W) {
      const double* bp = b_row(p);
#pragma GCC unroll 4
      for (int q = 0; q < G; ++q) {
        const double* src[W];
        for (u64 r = 0; r < W; ++r) src[r] = a_at(q * W + r, p);
        V col[W];
        L::transpose(src, col);
        typename L::ZeroScan scan = L::zero_scan_start();
#pragma GCC unroll 8
        for (u64 t = 0; t < W; ++t) scan = L::zero_scan(scan, col[t]);
        const bool zero = L::zero_seen(scan);
        auto b_at = [&](u64 t) { return kBlocks ? bp + t : bp + static_cast<i64>(t) * nb.ldb; };
        if (!zero) {
#pragma GCC unroll 8
          for (u64 t = 0; t < W; ++t) step.template operator()<false>(acc[q], col[t], b_at(t));
        } else {
#pragma GCC unroll 8
          for (u64 t = 0; t < W; ++t) step.template operator()<true>(acc[q], col[t], b_at(t));
        }
      }
    }
  } else if (g.a_rs == 1) {
    // The rows of a depth lie side by side; a short group's are read alone.
    const int last = static_cast<int>(rows - (G - 1) * W);
    for (; p < k; ++p) {
#pragma GCC unroll 4
      for (int q = 0; q < G; ++q) {
        const double* src = a_at(q * W, p);
        one_depth(acc[q], q + 1 < G || last == static_cast<int>(W) ? L::load(src) : L::load_partial(src, last), p);
      }
    }
  }
  for (; p < k; ++p) {
    for (int q = 0; q < G; ++q) {
      alignas(64) double col[W];
      for (u64 r = 0; r < W; ++r) col[r] = *a_at(q * W + r, p);
      one_depth(acc[q], L::load(col), p);
    }
  }
  for (int q = 0; q < G; ++q) {
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) L::store(buf[j], acc[q][j]);
    for (u64 r = 0; r < W && q * W + r < rows; ++r)
      for (int j = 0; j < N; ++j) c_at(q * W + r, j) = buf[j][r];
  }
}

// A product of one row (vector x matrix): here the lanes hold neighbouring columns, since a lane per row would
// leave all but one idle. Columns [j0, j0 + F + T) as F / W fused vectors and one of the T
// others; each depth is one step of every vector, its whole step skipped where A(0, p) is 0 (fma_skip_zero,
// add_skip_zero), so only the chains of dependent sums bound the time. B's rows are read as vectors where they lie
// one after the other; a B lying column by column is turned over W depths at a time in registers (the last one
// or two columns, where the member can, by a permute per depth of their W depths); other layouts
// are gathered a depth at a time. B is read where it lies, any strides.
template <class L, int F, int T>
[[gnu::flatten]] void narrow_row(const GemmRowUpdateArgs& g, u64 j0) {
  using V = typename L::V;
  constexpr u64 W = L::W;
  constexpr int NF = F / static_cast<int>(W);  // fused vectors
  constexpr int NV = NF + (T > 0 ? 1 : 0);     // vectors of C
  const u64 k = g.k;
  double* c = g.c + j0;
  V acc[NV];
#pragma GCC unroll 4
  for (int v = 0; v < NV; ++v) {
    const int width = v < NF ? static_cast<int>(W) : T;
    acc[v] = g.c_zero ? L::zero() : width == static_cast<int>(W) ? L::load(c + v * W) : L::load_partial(c + v * W, width);
  }
  // Depth p: `row(v)` gives the values of B(p, j0 + v * W + l) in lane l of vector v.
  auto step = [&](double av, auto&& row) {
    const V a = L::set1(av);
#pragma GCC unroll 4
    for (int v = 0; v < NF; ++v) acc[v] = L::fma_skip_zero(a, row(v), acc[v]);
    if constexpr (T > 0) acc[NF] = L::add_skip_zero(a, L::mul(row(NF), a), acc[NF]);
  };
  auto a_at = [&](u64 p) { return g.a[static_cast<i64>(p) * g.a_cs]; };
  const double* b = g.b + static_cast<i64>(j0) * g.b_cs;
  u64 p = 0;
  if (g.b_cs == 1) {
    for (; p < k; ++p) {
      const double* bp = b + static_cast<i64>(p) * g.ldb;
      step(a_at(p), [&](int v) { return v < NF ? L::load(bp + v * W) : L::load_partial(bp + v * W, T); });
    }
  } else if (g.ldb == 1) {
    for (; p + W <= k; p += W) {
      V rows[NV][W];
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) {
        if constexpr (T <= 2 && requires(V x) { L::pair_lanes(x, x, 0); }) {
          // One or two columns: a permute per depth from the W depths of each, not a whole W x W turn.
          if (v == NF) {
            const double* c0 = b + static_cast<i64>(F) * g.b_cs + static_cast<i64>(p);
            const V x = L::load(c0), y = T == 2 ? L::load(c0 + g.b_cs) : x;
#pragma GCC unroll 8
            for (u64 t = 0; t < W; ++t) rows[v][t] = L::pair_lanes(x, y, static_cast<int>(t));
            continue;
          }
        }
        const u64 width = v < NF ? W : static_cast<u64>(T);
        const double* cols[W];
        for (u64 l = 0; l < W; ++l) cols[l] = b + static_cast<i64>(v * W + std::min(l, width - 1)) * g.b_cs + static_cast<i64>(p);
        L::transpose(cols, rows[v]);
      }
#pragma GCC unroll 8
      for (u64 t = 0; t < W; ++t) step(a_at(p + t), [&](int v) { return rows[v][t]; });
    }
  }
  for (; p < k; ++p) {
    alignas(64) double row[NV * W];
    for (u64 j = 0; j < static_cast<u64>(F + T); ++j) row[j] = b[static_cast<i64>(p) * g.ldb + static_cast<i64>(j) * g.b_cs];
    step(a_at(p), [&](int v) { return L::load(row + v * W); });
  }
#pragma GCC unroll 4
  for (int v = 0; v < NV; ++v) {
    if (v < NF) {
      L::store(c + v * W, acc[v]);
    } else {
      L::store_partial(c + v * W, acc[v], T);
    }
  }
}

// Columns [j0, j0 + F + T) of every row, a group of W rows at a time (two for a single column, whose sums would
// otherwise wait on each other: with more columns the transposes, not the sums, bound the time); a product of one
// row on its own.
template <class L, int F, int T, NarrowRead kRead>
void narrow_columns(const GemmRowUpdateArgs& g, const NarrowB& nb, u64 j0) {
  constexpr u64 W = L::W;
  constexpr int N = F + T;
  constexpr int G = N <= 1 ? 2 : 1;
  auto pass = [&]<int GG>(u64 rows, const GemmRowUpdateArgs& h) { narrow_pass<L, F, T, GG, kRead>(h, nb, rows, j0); };
  auto from_row = [&](u64 i) {
    GemmRowUpdateArgs h = g;
    h.a += static_cast<i64>(i) * g.a_rs;
    h.c += static_cast<i64>(i) * g.ldc;
    return h;
  };
  if (g.m == 1) return narrow_row<L, F, T>(g, j0);
  u64 i = 0;
  for (; i + G * W <= g.m; i += G * W) pass.template operator()<G>(G * W, from_row(i));
  for (; i < g.m; i += W) pass.template operator()<1>(std::min(W, g.m - i), from_row(i));
}

// B in blocks of W depths (NarrowB): out[(p / W) * n * W + j * W + p % W] = B(p, j), a block's missing depths 0.
// A B lying column by column is read a vector at a time down each column.
template <class L>
void narrow_b_blocks(const GemmRowUpdateArgs& g, double* __restrict out) {
  constexpr u64 W = L::W;
  const u64 n = g.n, k = g.k, kW = k - k % W, block = n * W;
  for (u64 j = 0; j < n; ++j) {
    const double* col = g.b + static_cast<i64>(j) * g.b_cs;
    double* dst = out + j * W;
    if (g.ldb == 1) {
      for (u64 p = 0; p < kW; p += W, dst += block) L::store(dst, L::load(col + p));
      if (kW < k) L::store(dst, L::load_partial(col + kW, static_cast<int>(k - kW)));
      continue;
    }
    for (u64 p = 0; p < k; ++p) dst[(p / W) * block + p % W] = col[static_cast<i64>(p) * g.ldb];
    for (u64 p = k; p % W != 0; ++p) dst[(p / W) * block + p % W] = 0.0;
  }
}

// Products of at most this many rows read a B that does not lie row by row where it lies (NarrowRead::kColumns):
// so few groups of rows would read the copy that its stores cost more than the passes lose to addressing B
// column by column. x @ W.T on one thread, C++, copied against
// read in place: AVX-512 8 x 256 x 10 1.18 against 0.97 us, 16 rows 2.00-2.06 against 1.94 us, 32 rows 3.59-3.62
// against 3.88-4.01 us; AVX2 4 rows 1.11 against 0.80 us, 8 rows 1.90 against 1.54 us, 16 rows 3.32 against
// 3.07 us. One row takes narrow_row, which reads B where it lies.
inline constexpr u64 kNarrowDirectRows = 16;

// Depths of B copied into blocks at a time (at most 480 KiB of copy): deeper products run slab after slab of
// depths, each slab's passes reading C as the last slab left it, so every element still takes its depths in
// ascending order.
inline constexpr u64 kNarrowSlabDepths = 4096;

// The narrow product: columns in passes of at most kNarrowPassColumns, each split into its fused columns (whole
// lane groups, F of them) and the rest (T < W).
template <class L>
void row_update_narrow(const GemmRowUpdateArgs& g) {
  constexpr u64 W = L::W;
  constexpr u64 kPass = kNarrowPassColumns<L>;
  const u64 n = g.n, nF = n - n % W;
  const bool copied = g.b_cs != 1 && g.m > kNarrowDirectRows;
  std::optional<AlignedBlock> blocks;
  if (copied) blocks.emplace((std::min(g.k, kNarrowSlabDepths) + W - 1) / W * W * n);
  for (u64 p0 = 0; p0 < g.k || p0 == 0; p0 += kNarrowSlabDepths) {
    GemmRowUpdateArgs slab = g;
    NarrowB nb{g.b, g.ldb, 0, g.b_cs};
    if (copied) {
      slab.a += static_cast<i64>(p0) * g.a_cs;
      slab.b += static_cast<i64>(p0) * g.ldb;
      slab.k = std::min(kNarrowSlabDepths, g.k - p0);
      slab.c_zero = g.c_zero && p0 == 0;
      narrow_b_blocks<L>(slab, blocks->p);
      nb = {blocks->p, 0, n * W, 0};
    }
    for (u64 j0 = 0; j0 < n;) {
      const u64 j1 = std::min(n, j0 + kPass);
      const u64 f = std::min(j1, nF) > j0 ? std::min(j1, nF) - j0 : 0;
      const u64 t = j1 - j0 - f;
      [&]<int... Q>(std::integer_sequence<int, Q...>) {
        // (F, T) = (Q / W * W, Q % W) for the combinations one pass can hold.
        ((f == static_cast<u64>(Q / W * W) && t == static_cast<u64>(Q % W)
              ? [&] {
                  if constexpr (Q > 0 && Q / W * W + Q % W <= static_cast<int>(kPass)) {
                    if (copied) {
                      narrow_columns<L, Q / W * W, Q % W, NarrowRead::kBlocks>(slab, nb, j0);
                    } else if (g.b_cs != 1) {
                      narrow_columns<L, Q / W * W, Q % W, NarrowRead::kColumns>(slab, nb, j0);
                    } else {
                      narrow_columns<L, Q / W * W, Q % W, NarrowRead::kRows>(slab, nb, j0);
                    }
                  }
                }()
              : void()),
         ...);
      }(std::make_integer_sequence<int, static_cast<int>(kPass / W + 1) * static_cast<int>(W)>{});
      j0 = j1;
    }
    if (!copied) break;
  }
}

// Whether the MR rows of `a` hold an exact zero (either sign; NaN is not one) among depths 0 .. k-1: W depths of
// every row per step, four scans side by side (a compare and a move out of the mask per run, or-ed into one flag,
// took a fifth of a 100 x 256 x 8 product; eight scans do not fit AVX-512's seven mask registers).
template <class L, int MR>
inline bool rows_hold_zero(const RowsA<MR>& a, u64 k) {
  constexpr u64 W = static_cast<u64>(L::W);
  constexpr int S = MR < 4 ? MR : 4;
  typename L::ZeroScan scan[S];
#pragma GCC unroll 16
  for (int s = 0; s < S; ++s) scan[s] = L::zero_scan_start();
  u64 p = 0;
  for (; p + W <= k; p += W) {
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) scan[r % S] = L::zero_scan(scan[r % S], L::load(a.row[r] + p));
  }
  bool zero = false;
  for (int s = 0; s < S; ++s) zero |= L::zero_seen(scan[s]);
  for (int r = 0; r < MR; ++r) {
    for (u64 q = p; q < k; ++q) zero |= a.row[r][q] == 0.0;
  }
  return zero;
}

// Panels of a column-major A that the direct tiles copy together (see row_update_direct).
inline constexpr u64 kColumnGroup = 4;

// Panels t < q of rows i0 + t MR of a column-major A (a_rs = 1), all depths, into dst + t k MR (the layout of
// pack_a_panel), read a depth at a time across the q panels; zero[t]: panel t holds an exact zero.
template <int MR>
inline void pack_a_column_group(const GemmRowUpdateArgs& g, u64 i0, u64 q, u64 k, double* __restrict dst,
                                bool* zero) {
  const double* base = g.a + static_cast<i64>(i0);
  for (u64 p = 0; p < k; ++p) {
    const double* src = base + static_cast<i64>(p) * g.a_cs;
    for (u64 t = 0; t < q; ++t) {
#pragma GCC unroll 16
      for (int r = 0; r < MR; ++r) dst[(t * k + p) * MR + static_cast<u64>(r)] = src[t * MR + static_cast<u64>(r)];
    }
  }
  for (u64 t = 0; t < q; ++t) {
    unsigned z = 0;
    const double* panel = dst + t * k * MR;
    for (u64 x = 0; x < k * MR; ++x) z |= panel[x] == 0.0 ? 1u : 0u;
    zero[t] = z != 0;
  }
}

// Any other small product: MR x NV*W register tiles straight on A and B (no packing, no scratch). A tile whose
// rows of A hold a zero runs the skipping kernel; the last columns of whole lane groups run the narrower
// kernel; the last n mod W columns, product and sum rounded apart, take the rows of C in the lanes (the narrow
// kernel, or the matrix x vector one for a single column: W elements a step where one at a time took as long as
// all the other columns, 100 x 256 x 17 on one thread 80 -> 14 us). Products of fewer than 8 rows, and the last
// m mod MR rows of the others, run as few rows (above).
// A's rows of a tile are copied an MR-tall panel at a time (pack_a_panel_rows, as the blocked kernel packs them,
// whatever A's strides) and the zero test runs on the copy: every tile of the row block then broadcasts its A
// values from one run of doubles at fixed offsets, with no address arithmetic per row and depth (read where A lies,
// the micro-tile spent about as many instructions on addresses as on multiply-adds). A column-major A whose
// columns lie kFarRows doubles apart or more (the transposed-A route of a weight gradient, G.T x X) gained most:
// a tile's A values of each depth sat in a page of their own, in the same few sets of the first-level cache
// (512 x 512 x 128 on one thread: 1.6 -> 0.9 ms); row-major A on one thread, Python, best, alternating builds:
// 512 x 128 x 128 236-239 -> 222 us, 512 x 128 x 512 (B rows far apart) 929-933 -> 869-883 us. A column-major A is
// copied kColumnGroup panels at a time, depth by depth (pack_a_column_group): a panel alone read one line of each
// of A's columns, a page or a quarter of one apart, which the hardware does not fetch ahead; a group reads four
// lines side by side (one thread, C++, A out of the caches first | left in them, us: 512 x 512 x 128 1104-1133 |
// 980-1014 -> 988-1000 | 942-944, 128 x 512 x 128 284-300 | 205 -> 257-260 | 215; Python, alternating builds,
// best: 512 x 512 x 128 998-1025 -> 913-923 us, 128 x 512 x 128 the same).
// Fewer whole lane groups than a tile holds (8 or 16 columns on AVX-512, 4 or 8 on AVX2) of a row-major A read A
// where it lies (RowsA: each multiply-add broadcasts A(i, p) from row i's address) and test a panel for zeros by
// vector compares over its rows: turning a panel over cost more than its one tile (on one thread, 100 x 256 x 8
// spent a third of its time packing). The last m mod MR rows, and products of 2 .. 7 such rows, run one more
// full-height tile whose missing rows repeat the last, on a copy of their rows of C: the few-rows kernel stores C
// every four depths and waits on it, and took 2.5 times a tile's time per row. (One thread, C++, best: 100 x 256
// x 8 10.1 -> 8.2 us, AVX2 12.3 -> 10.0 us; 100 x 256 x 16 15.1 -> 12.6 us; 512 x 256 x 8 49 -> 39 us, AVX2 64 ->
// 57 us; 13 x 256 x 8 2.1 -> 1.5 us; 4 x 256 x 8 1.17 -> 0.93 us, AVX2 1.36 -> 0.49 us.)
// kFar: see DirectB.
template <class L, int MR, int NV, bool kFar, void (*Narrow)(const GemmRowUpdateArgs&)>
void row_update_direct(const GemmRowUpdateArgs& g) {
  constexpr u64 W = L::W;
  constexpr u64 NR = static_cast<u64>(NV) * W;
  const u64 m = g.m, k = g.k, n = g.n;
  const u64 nF = n - n % W;
  if (m == 0 || n == 0) return;
  if (k == 0) {
    if (g.c_zero)
      for (u64 i = 0; i < m; ++i) std::fill_n(g.c + static_cast<i64>(i) * g.ldc, n, 0.0);
    return;
  }
  u64 i0 = 0;
  const bool by_columns = g.a_rs == 1;
  const bool in_place = !by_columns && g.a_cs == 1 && nF > 0 && nF < NR;
  if (m >= kFewRows || (in_place && m > 1)) {
    std::optional<AlignedBlock> panel;
    if (nF > 0 && !in_place) panel.emplace(static_cast<u64>(MR) * k * (by_columns ? kColumnGroup : 1));
    auto tiles = [&](const auto& a, bool has_zero, double* crow) {
      u64 j0 = 0;
      for (; j0 + NR <= nF; j0 += NR) {
        const DirectB<kFar> b{g.b + j0, g.ldb};
        if (has_zero) {
          row_update_micro<L, MR, NV, true>(k, a, b, crow + j0, g.ldc, nullptr, g.c_zero);
        } else {
          row_update_micro<L, MR, NV, false>(k, a, b, crow + j0, g.ldc, nullptr, g.c_zero);
        }
      }
      if (j0 < nF) {
        row_update_micro_narrow<L, MR, NV>((nF - j0) / W, has_zero, k, a, DirectB<kFar>{g.b + j0, g.ldb}, crow + j0,
                                           g.ldc, g.c_zero);
      }
    };
    if (nF == 0) {
      i0 = m - m % MR;
    } else if (by_columns) {
      bool zero[kColumnGroup];
      while (i0 + MR <= m) {
        const u64 q = std::min<u64>(kColumnGroup, (m - i0) / MR);
        pack_a_column_group<MR>(g, i0, q, k, panel->p, zero);
        for (u64 t = 0; t < q; ++t) {
          tiles(PackedA<MR>{panel->p + t * k * MR}, zero[t], g.c + static_cast<i64>(i0 + t * MR) * g.ldc);
        }
        i0 += q * MR;
      }
    } else if (in_place) {
      RowsA<MR> a;
      const DirectB<kFar> b{g.b, g.ldb};
      for (; i0 + MR <= m; i0 += MR) {
        for (int r = 0; r < MR; ++r) a.row[r] = g.a + static_cast<i64>(i0 + static_cast<u64>(r)) * g.a_rs;
        row_update_micro_narrow<L, MR, NV>(nF / W, rows_hold_zero<L, MR>(a, k), k, a, b,
                                           g.c + static_cast<i64>(i0) * g.ldc, g.ldc, g.c_zero);
      }
      if (i0 < m) {
        // The last m mod MR rows: a full-height tile whose missing rows repeat the last one, on a copy of C's rows.
        const u64 rows = m - i0;
        for (int r = 0; r < MR; ++r) {
          a.row[r] = g.a + static_cast<i64>(i0 + std::min(static_cast<u64>(r), rows - 1)) * g.a_rs;
        }
        alignas(64) double tile[MR * NR];
        for (u64 r = 0; r < static_cast<u64>(MR); ++r) {
          const double* crow = g.c + static_cast<i64>(i0 + r) * g.ldc;
          for (u64 j = 0; j < nF; ++j) tile[r * nF + j] = r < rows && !g.c_zero ? crow[j] : 0.0;
        }
        row_update_micro_narrow<L, MR, NV>(nF / W, rows_hold_zero<L, MR>(a, k), k, a, b, tile, static_cast<i64>(nF),
                                           false);
        for (u64 r = 0; r < rows; ++r) std::copy_n(tile + r * nF, nF, g.c + static_cast<i64>(i0 + r) * g.ldc);
        i0 = m;
      }
    } else {
      for (; i0 + MR <= m; i0 += MR) {
        const bool has_zero = pack_a_panel_rows<L, MR>(g, i0, MR, 0, k, panel->p);
        tiles(PackedA<MR>{panel->p}, has_zero, g.c + static_cast<i64>(i0) * g.ldc);
      }
    }
    if (nF < n) {
      GemmRowUpdateArgs tail = g;
      tail.b += nF;
      tail.c += nF;
      tail.m = i0;
      tail.n = n - nF;
      if (tail.n == 1) {
        matvec_rows<L>(tail, 0, i0);
      } else {
        Narrow(tail);
      }
    }
  }
  if (i0 < m) row_update_few_rows_from<L>(g, i0);
}

// Products for the narrow kernel (narrow_product): two rows or more (one row is the vector x matrix kernel's) and
// 2 .. 15 columns with some past the last whole lane group, which the other kernels take one row at a time.
// Whole lane groups alone run faster on the direct tiles, which need not turn A over.
template <class L>
inline bool takes_narrow(const GemmRowUpdateArgs& g) {
  return narrow_product(g.m, g.n, static_cast<unsigned>(L::W));
}

// The serial row-update product of a small or thin product: vector x matrix, matrix x vector, a narrow product
// (through `Narrow`, the member's instance of row_update_narrow, compiled apart), or direct tiles.
template <class L, int MR, int NV, void (*Narrow)(const GemmRowUpdateArgs&)>
void row_update_small(const GemmRowUpdateArgs& g) {
  if (takes_narrow<L>(g)) return Narrow(g);
  if (g.m == 1) return row_update_few_rows<L, 1>(g);
  if (g.n == 1) return matvec_rows<L>(g, 0, g.m);
  const u64 row_gap = g.ldb < 0 ? static_cast<u64>(0) - static_cast<u64>(g.ldb) : static_cast<u64>(g.ldb);
  if (row_gap >= static_cast<u64>(kFarRows) || g.k * row_gap > kFarB) {
    row_update_direct<L, MR, NV, true, Narrow>(g);
  } else {
    row_update_direct<L, MR, NV, false, Narrow>(g);
  }
}

// The blocked row-update members of one lane type and blocking: MR x NV*W micro-tiles, depth blocks of KC, row
// blocks of MC and (single-thread kernel) column blocks of NC; the split product uses the same micro-tile and
// blocks.
template <class L, int MR, int NV, u64 KC, u64 MC, u64 NC, void (*Narrow)(const GemmRowUpdateArgs&)>
struct BlockedRowUpdate {
  // Narrow products take the narrow kernel (reading C); fewer rows than kFewRows pack nothing (B is read once
  // anyway): the few-rows kernel, reading C.
  static void row_update(const GemmRowUpdateArgs& g) {
    GemmRowUpdateArgs rows = g;
    rows.c_zero = false;
    if (takes_narrow<L>(rows)) return Narrow(rows);
    if (g.m >= kFewRows) return gemm_row_update_blocked<L, MR, NV, KC, MC, NC>(g);
    if (g.m > 0 && g.n > 0) row_update_few_rows_from<L>(rows, 0);
  }
  static void row_update_small(const GemmRowUpdateArgs& g) { detail::row_update_small<L, MR, NV, Narrow>(g); }
  static void matvec(const GemmRowUpdateArgs& g, u64 row_begin, u64 row_end) { matvec_rows<L>(g, row_begin, row_end); }
  static GemmPackedGeometry geometry(u64 n) {
    return {MR, static_cast<u64>(NV) * L::W, KC, MC, packed_panel_count<L, NV>(n)};
  }
  static void pack_b(const GemmRowUpdateArgs& g, u64 k_begin, u64 k_end, u64 panel_begin, u64 panel_end,
                     double* packed) {
    pack_b_panels<L, NV, KC>(g, k_begin, k_end, panel_begin, panel_end, packed);
  }
  static void row_update_packed(const GemmRowUpdateArgs& g, const GemmPanelSource& source, u64 k_begin, u64 k_end,
                                u64 row_begin, u64 row_end, u64 panel_begin, u64 panel_end, double* a_scratch) {
    row_update_packed_tile<L, MR, NV, KC, MC>(g, source, k_begin, k_end, row_begin, row_end, panel_begin, panel_end,
                                              a_scratch);
  }
  static void row_update_packed_rows(const GemmRowUpdateArgs& g, const GemmPanelSource& source, u64 k_begin,
                                     u64 k_end, u64 row_begin, u64 row_end, u64 panel_begin, u64 panel_end,
                                     GemmPackedRows& rows) {
    row_update_packed_tile<L, MR, NV, KC, MC>(g, source, k_begin, k_end, row_begin, row_end, panel_begin, panel_end,
                                              nullptr, &rows);
  }
  static void turn_b(const GemmRowUpdateArgs& g, u64 k_begin, u64 k_end, double* out) {
    turn_b_rows<L>(g, k_begin, k_end, out);
  }
  // The table row of a member set: its named tile, panel and rank-one members and these.
  static constexpr GemmKernels row(decltype(GemmKernels::tile) tile, decltype(GemmKernels::panel) panel,
                                   decltype(GemmKernels::small) small) {
    return {tile,      panel,    small,   &row_update, &row_update_small, &matvec,
            &geometry, &pack_b, &row_update_packed, &row_update_packed_rows, &turn_b, static_cast<unsigned>(L::W)};
  }
};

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
