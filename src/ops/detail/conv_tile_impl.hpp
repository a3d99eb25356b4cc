// The register-tiled conv2d element kernel, written once over a vector-operations type and instantiated in
// conv2d_tile_avx2.cpp and conv2d_tile_avx512.cpp (each compiled for its own instruction set). Everything here
// is a template over that type, so the two instantiations never share a symbol.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "ops/detail/conv_tile.hpp"

namespace orlix_ops::nn_detail::conv_tile {

// The taps kh in [0, k) whose position base + kh·step lies in [0, extent), as [lo, hi) (empty: lo == hi).
inline std::pair<std::uint64_t, std::uint64_t> tap_range(std::int64_t base, std::int64_t step, std::int64_t extent,
                                                          std::uint64_t k) {
  if (k == 0) return {0, 0};
  std::int64_t lo = 0, hi = static_cast<std::int64_t>(k);
  if (step == 0) {
    if (base < 0 || base >= extent) return {0, 0};
  } else if (step > 0) {
    if (base < 0) lo = (-base + step - 1) / step;
    hi = base >= extent ? 0 : std::min<std::int64_t>(hi, (extent - base + step - 1) / step);
  } else {
    const std::int64_t d = -step;
    if (base >= extent) lo = (base - extent + d) / d;               // base − kh·d ≤ extent − 1
    hi = base < 0 ? 0 : std::min<std::int64_t>(hi, base / d + 1);  // base − kh·d ≥ 0
  }
  lo = std::min(lo, hi);
  return {static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)};
}

// Rows side by side in a tile of T vectors: R1 rows for one vector, fewer for wider tiles (at least one).
template <int R1, int T>
inline constexpr int kRowsOf = R1 / T > 0 ? R1 / T : 1;

// One tile: CB output channels by R rows (of which the first `nr` are stored; the others repeat the last one) by
// T vectors of output columns from ow0, over the kernel rows [kh_lo, kh_hi) that lie inside the input for every
// row of the tile. Row j reads its input from element offset xoff[j] (image and input row of kernel row 0, which
// may lie outside the input) and writes from yrow[j] (image, first channel of the block, output row). Masked
// tiles skip, lane by lane, the taps outside the input row; unmasked tiles are those whose every tap lies inside.
template <class Ops, int CB, int R, int T, bool Masked>
inline void tile(const Conv2dTileContext& c, const std::int64_t* xoff, double* const* yrow, int nr,
                 std::uint64_t kh_lo, std::uint64_t kh_hi, const double* wp, std::uint64_t co0, std::int64_t ow0,
                 const typename Ops::M* masks, const typename Ops::M* store_masks) {
  using V = typename Ops::V;
  constexpr int L = Ops::L;
  V acc[CB][R][T];
  #pragma GCC unroll 32
  for (int b = 0; b < CB; ++b)
    #pragma GCC unroll 32
    for (int j = 0; j < R; ++j)
      #pragma GCC unroll 32
      for (int t = 0; t < T; ++t) acc[b][j][t] = Ops::zero();
  const std::uint64_t kw_n = c.k_w;
  const std::int64_t col_shift = ow0 + c.shift;
  const std::int64_t row_step = c.step * static_cast<std::int64_t>(c.xs2);
  // The rows' input offsets, read once into locals (the address of each load is formed from them, so no array
  // of row pointers is updated step by step).
  std::int64_t row_off[R];
  #pragma GCC unroll 32
  for (int j = 0; j < R; ++j) row_off[j] = xoff[j];
  for (std::uint64_t ci = 0; ci < c.cin; ++ci) {
    const std::int64_t xc = static_cast<std::int64_t>(ci * c.xs1) + col_shift;
    const double* wc = wp + ci * c.k_h * kw_n * CB;
    for (std::uint64_t kh = kh_lo; kh < kh_hi; ++kh) {
      const std::int64_t xk = xc + static_cast<std::int64_t>(kh) * row_step;
      const double* wk = wc + kh * kw_n * CB;
      for (std::uint64_t kw = 0; kw < kw_n; ++kw) {
        const std::int64_t at = xk + static_cast<std::int64_t>(kw) * c.step;
        V xv[R][T];
        #pragma GCC unroll 32
        for (int j = 0; j < R; ++j)
          #pragma GCC unroll 32
          for (int t = 0; t < T; ++t) {
            if constexpr (Masked)
              xv[j][t] = Ops::maskload(c.x + (at + row_off[j] + t * L), masks[kw * T + t]);
            else
              xv[j][t] = Ops::load(c.x + (at + row_off[j] + t * L));
          }
        #pragma GCC unroll 32
        for (int b = 0; b < CB; ++b) {
          const V wv = Ops::bcast(wk[kw * CB + b]);
          #pragma GCC unroll 32
          for (int j = 0; j < R; ++j)
            #pragma GCC unroll 32
            for (int t = 0; t < T; ++t) {
              const V p = Ops::mul(xv[j][t], wv);
              if constexpr (Masked)
                acc[b][j][t] = Ops::mask_add(acc[b][j][t], p, masks[kw * T + t]);
              else
                acc[b][j][t] = Ops::add(acc[b][j][t], p);
            }
        }
      }
    }
  }
  #pragma GCC unroll 32
  for (int j = 0; j < R; ++j) {
    if (j >= nr) break;
    #pragma GCC unroll 32
    for (int b = 0; b < CB; ++b) {
      const std::uint64_t co = co0 + b;
      if (co >= c.cout) break;
      double* yo = yrow[j] + b * c.ys1 + ow0;
      #pragma GCC unroll 32
      for (int t = 0; t < T; ++t) {
        V v = acc[b][j][t];
        if (c.accumulate)
          v = Ops::add(Ops::maskload(yo + t * L, store_masks[t]), v);
        else if (c.bias != nullptr)
          v = Ops::add(v, Ops::bcast(c.bias[co]));
        Ops::maskstore(yo + t * L, v, store_masks[t]);
      }
    }
  }
}

template <class Ops, int CB, int R1, int T, int TMAX>
inline void tile_of_width(int nv, bool masked, const Conv2dTileContext& c, const std::int64_t* xoff,
                          double* const* yrow, int nr, std::uint64_t kh_lo, std::uint64_t kh_hi, const double* wp,
                          std::uint64_t co0, std::int64_t ow0, const typename Ops::M* masks,
                          const typename Ops::M* store_masks) {
  if constexpr (T <= TMAX) {
    if (nv != T) {
      tile_of_width<Ops, CB, R1, T + 1, TMAX>(nv, masked, c, xoff, yrow, nr, kh_lo, kh_hi, wp, co0, ow0, masks,
                                              store_masks);
      return;
    }
    constexpr int R = kRowsOf<R1, T>;
    if (masked)
      tile<Ops, CB, R, T, true>(c, xoff, yrow, nr, kh_lo, kh_hi, wp, co0, ow0, masks, store_masks);
    else
      tile<Ops, CB, R, T, false>(c, xoff, yrow, nr, kh_lo, kh_hi, wp, co0, ow0, masks, store_masks);
  }
}

// One work item: the rows [r0, r1) of (oh, n), batch fastest, for the channel block `block`, each row cut into
// the context's column tiles; rows that share their kernel rows go through a tile together.
template <class Ops, int CB, int TMAX, int R1>
void item(const Conv2dTileContext& c, std::uint64_t i) {
  using M = typename Ops::M;
  constexpr int RMAX = kRowsOf<R1, 1>;
  const std::uint64_t block = i % c.blocks;
  const std::uint64_t r0 = i / c.blocks * c.rows_per_item;
  const std::uint64_t r1 = std::min(c.n * c.out_h, r0 + c.rows_per_item);
  const double* wp = c.wpack + block * c.cin * c.k_h * c.k_w * CB;
  const std::uint64_t co0 = block * CB;
  double* yblock = c.y + co0 * c.ys1;

  M masks[kConv2dTileMaxKw * TMAX];
  M store_masks[TMAX];
  for (std::uint64_t col = 0; col < c.col_count; ++col) {
    const Conv2dColumnTile& ct = c.cols[col];
    const int nv = static_cast<int>(ct.nv);
    for (int t = 0; t < nv; ++t) store_masks[t] = Ops::mask_of(ct.store_bits[t]);
    if (ct.masked)
      for (std::uint64_t k = 0; k < c.k_w * ct.nv; ++k) masks[k] = Ops::mask_of(ct.tap_bits[k]);
    const int rows_max = std::max(1, R1 / nv);
    std::uint64_t oh = r0 / c.n, img = r0 % c.n;
    std::uint64_t range_oh = ~std::uint64_t{0};
    std::pair<std::uint64_t, std::uint64_t> range{0, 0};
    for (std::uint64_t r = r0; r < r1;) {
      std::int64_t xoff[RMAX];
      double* yrow[RMAX];
      std::pair<std::uint64_t, std::uint64_t> first{0, 0};
      int nr = 0;
      while (nr < rows_max && r < r1) {
        if (oh != range_oh) {
          range = tap_range(static_cast<std::int64_t>(oh) + c.shift, c.step, static_cast<std::int64_t>(c.in_h), c.k_h);
          range_oh = oh;
        }
        if (nr == 0) {
          first = range;
        } else if (range != first) {
          break;
        }
        xoff[nr] = static_cast<std::int64_t>(img * c.xs0) +
                   (static_cast<std::int64_t>(oh) + c.shift) * static_cast<std::int64_t>(c.xs2);
        yrow[nr] = yblock + img * c.ys0 + oh * c.ys2;
        ++nr;
        ++r;
        if (++img == c.n) {
          img = 0;
          ++oh;
        }
      }
      for (int j = nr; j < RMAX; ++j) {
        xoff[j] = xoff[nr - 1];
        yrow[j] = yrow[nr - 1];
      }
      tile_of_width<Ops, CB, R1, 1, TMAX>(nv, ct.masked, c, xoff, yrow, nr, first.first, first.second, wp, co0,
                                          ct.ow0, masks, store_masks);
    }
  }
}

}  // namespace orlix_ops::nn_detail::conv_tile
