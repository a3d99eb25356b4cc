// Row-update tiles: the register micro-tile that every row-update family runs, written once over a lane type L
// (Avx2Lanes, Avx512Lanes), with the readers of its operands, the packing of A into MR-tall panels, the scratch
// block of packed operands and the twice-rounded columns past the last whole lane group.
//
// A micro-tile is MR rows x NV*W columns of C held in registers: it loads its C tile (or starts at +0.0), adds
// kc ascending depth steps and stores it back, so each element still sees p = 0, 1, ..., k-1 in order. A
// broadcast A value equal to zero must leave the accumulator untouched (fma(0, b, c) is not c for b = inf/NaN or
// c = -0), so panels that hold a zero run a kernel variant that masks those steps; panels without zeros run the
// plain fused kernel.
//
// Everything here has internal linkage so that code compiled with wider instruction sets can never be picked by
// the linker for a narrower member.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"
#include "simd/gemm.hpp"

namespace tavrel::detail {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// Scratch of packed operands, 64-byte aligned, given back on scope exit. Its size follows the product's, so a
// block that cannot be allocated fails the call (and unwinds the product's other scratch) instead of ending the
// process.
struct AlignedBlock {
  double* p = nullptr;
  std::size_t bytes = 0;
  explicit AlignedBlock(std::size_t n_doubles) : bytes(std::max<std::size_t>(64, n_doubles * sizeof(double))) {
    p = static_cast<double*>(dwellmire::LocalAllocator::alloc(bytes, 64));
    if (p == nullptr) orlix::buffer_allocation_failure(bytes);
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


}  // namespace
}  // namespace tavrel::detail
