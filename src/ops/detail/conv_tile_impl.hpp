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

// Lane bits of one vector of output columns [col0, col0 + L) for one kernel column: the column is an output
// (col < out_w) and its tap (col + tap_shift) lies inside the input row. Signed arithmetic: the tap position may
// be negative.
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

template <int L>
inline unsigned lane_bits(const Conv2dTileContext& c, std::int64_t col0, std::int64_t tap_shift) {
  unsigned bits = 0;
  for (int j = 0; j < L; ++j) {
    const std::int64_t col = col0 + j;
    const std::int64_t ic = col + tap_shift;
    if (col < static_cast<std::int64_t>(c.out_w) && ic >= 0 && ic < static_cast<std::int64_t>(c.in_w)) bits |= 1u << j;
  }
  return bits;
}

// One tile: CB output channels by T vectors of output columns from ow0, over the kernel rows [kh_lo, kh_hi)
// that lie inside the input. Masked tiles skip, lane by lane, the taps outside the input row; unmasked tiles
// are those whose every tap lies inside.
template <class Ops, int CB, int T, bool Masked>
inline void tile(const Conv2dTileContext& c, const double* xn, std::int64_t ih_base, std::uint64_t kh_lo,
                 std::uint64_t kh_hi, const double* wp, double* yrow, std::uint64_t co0, std::int64_t ow0,
                 const typename Ops::M* masks, const typename Ops::M* store_masks) {
  using V = typename Ops::V;
  constexpr int L = Ops::L;
  V acc[CB][T];
  for (int b = 0; b < CB; ++b)
    for (int t = 0; t < T; ++t) acc[b][t] = Ops::zero();
  const std::uint64_t kw_n = c.k_w;
  const std::int64_t col_shift = ow0 + c.shift;
  for (std::uint64_t ci = 0; ci < c.cin; ++ci) {
    const double* xc = xn + ci * c.xs1;
    const double* wc = wp + ci * c.k_h * kw_n * CB;
    for (std::uint64_t kh = kh_lo; kh < kh_hi; ++kh) {
      const std::int64_t ih = ih_base + static_cast<std::int64_t>(kh) * c.step;
      const double* row = xc + static_cast<std::ptrdiff_t>(static_cast<std::uint64_t>(ih) * c.xs2) + col_shift;
      const double* wk = wc + kh * kw_n * CB;
      for (std::uint64_t kw = 0; kw < kw_n; ++kw) {
        const double* src = row + static_cast<std::int64_t>(kw) * c.step;
        V xv[T];
        for (int t = 0; t < T; ++t) {
          if constexpr (Masked)
            xv[t] = Ops::maskload(src + t * L, masks[kw * T + t]);
          else
            xv[t] = Ops::load(src + t * L);
        }
        for (int b = 0; b < CB; ++b) {
          const V wv = Ops::bcast(wk[kw * CB + b]);
          for (int t = 0; t < T; ++t) {
            const V p = Ops::mul(xv[t], wv);
            if constexpr (Masked)
              acc[b][t] = Ops::mask_add(acc[b][t], p, masks[kw * T + t]);
            else
              acc[b][t] = Ops::add(acc[b][t], p);
          }
        }
      }
    }
  }
  for (int b = 0; b < CB; ++b) {
    const std::uint64_t co = co0 + b;
    if (co >= c.cout) break;
    double* yo = yrow + b * c.ys1 + ow0;
    for (int t = 0; t < T; ++t) {
      V v = acc[b][t];
      if (c.accumulate)
        v = Ops::add(Ops::maskload(yo + t * L, store_masks[t]), v);
      else if (c.bias != nullptr)
        v = Ops::add(v, Ops::bcast(c.bias[co]));
      Ops::maskstore(yo + t * L, v, store_masks[t]);
    }
  }
}

template <class Ops, int CB, int T, int TMAX>
inline void tile_of_width(int nv, bool masked, const Conv2dTileContext& c, const double* xn, std::int64_t ih_base,
                          std::uint64_t kh_lo, std::uint64_t kh_hi, const double* wp, double* yrow, std::uint64_t co0,
                          std::int64_t ow0, const typename Ops::M* masks, const typename Ops::M* store_masks) {
  if constexpr (T <= TMAX) {
    if (nv != T) {
      tile_of_width<Ops, CB, T + 1, TMAX>(nv, masked, c, xn, ih_base, kh_lo, kh_hi, wp, yrow, co0, ow0, masks,
                                          store_masks);
      return;
    }
    if (masked)
      tile<Ops, CB, T, true>(c, xn, ih_base, kh_lo, kh_hi, wp, yrow, co0, ow0, masks, store_masks);
    else
      tile<Ops, CB, T, false>(c, xn, ih_base, kh_lo, kh_hi, wp, yrow, co0, ow0, masks, store_masks);
  }
}

// One work item: output row oh of image n for the channel block `block`, cut into column tiles of up to TMAX
// vectors. The tiles are cut at the edges of the columns whose taps all lie inside, so only the border tiles
// pay for masks (a blend per add on AVX2, mask-register reloads on AVX-512).
template <class Ops, int CB, int TMAX>
void item(const Conv2dTileContext& c, std::uint64_t i) {
  using M = typename Ops::M;
  constexpr int L = Ops::L;
  const std::uint64_t block = i % c.blocks;
  std::uint64_t r = i / c.blocks;
  const std::uint64_t oh = r % c.out_h;
  const std::uint64_t n = r / c.out_h;

  // Kernel rows whose input row ih_base + kh * step lies in [0, in_h): one run of rows for either sign of step.
  const std::int64_t ih_base = static_cast<std::int64_t>(oh) + c.shift;
  const auto [kh_lo, kh_hi] = tap_range(ih_base, c.step, static_cast<std::int64_t>(c.in_h), c.k_h);

  const double* xn = c.x + n * c.xs0;
  const double* wp = c.wpack + block * c.cin * c.k_h * c.k_w * CB;
  const std::uint64_t co0 = block * CB;
  double* yrow = c.y + n * c.ys0 + co0 * c.ys1 + oh * c.ys2;

  // Output columns whose every kernel column lies inside the input row: [in_lo, in_hi).
  const std::int64_t out_w = static_cast<std::int64_t>(c.out_w);
  const std::int64_t last_tap = static_cast<std::int64_t>(c.k_w - (c.k_w > 0)) * c.step;
  const std::int64_t in_lo = -c.shift - std::min<std::int64_t>(0, last_tap);
  const std::int64_t in_hi =
      std::min<std::int64_t>(out_w, static_cast<std::int64_t>(c.in_w) - c.shift - std::max<std::int64_t>(0, last_tap));

  M masks[kConv2dTileMaxKw * TMAX];
  M store_masks[TMAX];
  for (std::int64_t ow0 = 0; ow0 < out_w;) {
    int nv = static_cast<int>(std::min<std::int64_t>(TMAX, (out_w - ow0 + L - 1) / L));
    if (ow0 < in_lo) {
      nv = std::min<int>(nv, static_cast<int>((in_lo - ow0 + L - 1) / L));
    } else if (ow0 + nv * L > in_hi && ow0 + L <= in_hi) {
      nv = static_cast<int>((in_hi - ow0) / L);
    }
    const bool masked = !(ow0 >= in_lo && ow0 + nv * L <= in_hi);
    // Stores reach the columns below out_w.
    for (int t = 0; t < nv; ++t) {
      const std::int64_t left = out_w - (ow0 + t * L);
      store_masks[t] = Ops::mask_of(left >= L ? (1u << L) - 1 : (1u << left) - 1);
    }
    if (masked) {
      for (std::uint64_t kw = 0; kw < c.k_w; ++kw)
        for (int t = 0; t < nv; ++t)
          masks[kw * nv + t] =
              Ops::mask_of(lane_bits<L>(c, ow0 + t * L, static_cast<std::int64_t>(kw) * c.step + c.shift));
    }
    tile_of_width<Ops, CB, 1, TMAX>(nv, masked, c, xn, ih_base, kh_lo, kh_hi, wp, yrow, co0, ow0, masks, store_masks);
    ow0 += nv * L;
  }
}

}  // namespace orlix_ops::nn_detail::conv_tile
