// Matrix-vector rows: the row-update product of a product with one column (n = 1), written once over a lane type
// L and instantiated per vector instruction set in gemm_matvec_<isa>.cpp (internal linkage, as every family body).
//
// Like the other unpacked families (in-place tiles, few-row and narrow products) it packs nothing: every element
// still receives its terms one at a time in ascending p, exact zeros of A skipped, fused below n - n mod W and
// rounded twice after, so the bits are those of `gemm_row_update_reference` with W lanes.
#pragma once

#include <algorithm>
#include <cstdint>

#include "simd/gemm.hpp"

namespace tavrel::detail {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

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

}  // namespace
}  // namespace tavrel::detail
