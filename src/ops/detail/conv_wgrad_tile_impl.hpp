// The register-tiled weight-gradient item, written once over a vector-operations type and the spatial rank and
// instantiated in conv_wgrad_tile_avx2.cpp and conv_wgrad_tile_avx512.cpp (each compiled for its own
// instruction set).
#pragma once

#include <algorithm>
#include <cstdint>

#include "ops/detail/conv_wgrad_tile.hpp"
#include "strided/kernels/elementwise/gather.hpp"

namespace orlix_ops::nn_detail::wgrad_tile {

// The output positions along one axis whose tap t lies inside the input: o·stride − pad + t·dil in [0, in).
struct Range {
  std::uint64_t lo, hi;
};

template <int S>
inline Range valid_outputs(const WgradTileContext<S>& c, int a, std::uint64_t t) {
  const std::int64_t shift = static_cast<std::int64_t>(t * c.dil) - static_cast<std::int64_t>(c.pad);
  const std::int64_t s = static_cast<std::int64_t>(c.stride);
  const std::uint64_t lo = shift >= 0 ? 0 : static_cast<std::uint64_t>((-shift + s - 1) / s);
  const std::int64_t room = static_cast<std::int64_t>(c.in[a]) - shift;  // positions with q < in
  const std::uint64_t hi =
      room <= 0 ? 0 : std::min<std::uint64_t>(c.out[a], static_cast<std::uint64_t>((room + s - 1) / s));
  return {lo, std::max(lo, hi)};
}

template <class Ops, int S, int ROWS, int BLOCKS>
void item(const WgradTileContext<S>& c, std::uint64_t i) {
  using V = typename Ops::V;
  constexpr int L = Ops::L;
  std::uint64_t taps = 1;
  for (int a = 0; a < S; ++a) taps *= c.k[a];
  const std::uint64_t tap = i % taps;
  const std::uint64_t tile = (i / taps) % c.ci_tiles;
  const std::uint64_t first_block = i / taps / c.ci_tiles * BLOCKS;
  // The item's blocks; blocks past the last repeat it (their sums are never stored).
  std::uint64_t block[BLOCKS];
  for (int b = 0; b < BLOCKS; ++b) block[b] = std::min<std::uint64_t>(first_block + b, c.blocks - 1);

  std::array<std::uint64_t, S> t{};
  for (std::uint64_t a = S, rest = tap; a-- > 0;) {
    t[a] = rest % c.k[a];
    rest /= c.k[a];
  }
  std::array<Range, S> box{};
  std::uint64_t outer_rows = 1;
  for (int a = 0; a < S; ++a) {
    box[a] = valid_outputs<S>(c, a, t[a]);
    if (a + 1 < S) outer_rows *= box[a].hi - box[a].lo;
  }
  // No position meets this tap: every sum stays 0.0 (still added, as the scalar kernel adds it).
  const std::uint64_t n_steps = box[S - 1].hi > box[S - 1].lo && outer_rows != 0 ? c.n : 0;
  // The tile's input channels; rows past C_in repeat the last channel (their sums are never stored).
  std::uint64_t ci[ROWS];
  for (int r = 0; r < ROWS; ++r) ci[r] = std::min<std::uint64_t>(tile * ROWS + r, c.cin - 1);

  V acc[BLOCKS][ROWS];
  for (int b = 0; b < BLOCKS; ++b)
    for (int r = 0; r < ROWS; ++r) acc[b][r] = Ops::zero();
  const std::uint64_t last_lo = box[S - 1].lo, last_hi = box[S - 1].hi;
  const std::uint64_t xs_last = c.x.st[S + 1] * c.stride;
  for (std::uint64_t n = 0; n < n_steps; ++n) {
    const double* gp[BLOCKS];
    for (int b = 0; b < BLOCKS; ++b) gp[b] = c.gopack + (block[b] * c.n + n) * c.out_count * L;
    // The outer output position of each row, row-major over the box, advanced as an odometer.
    std::array<std::uint64_t, S> o{};
    for (int a = 0; a + 1 < S; ++a) o[a] = box[a].lo;
    for (std::uint64_t row = 0; row < outer_rows; ++row) {
      if (row != 0) {
        for (int a = S - 2; a >= 0; --a) {
          if (++o[a] < box[a].hi) break;
          o[a] = box[a].lo;
        }
      }
      // The row's input row.
      std::uint64_t go_flat = 0, xo = c.x.off + n * c.x.st[0];
      for (int a = 0; a + 1 < S; ++a) {
        go_flat = go_flat * c.out[a] + o[a];
        xo += (o[a] * c.stride + t[a] * c.dil - c.pad) * c.x.st[2 + a];
      }
      go_flat = go_flat * c.out[S - 1] + last_lo;
      const double* xr[ROWS];
      const std::uint64_t q0 = last_lo * c.stride + t[S - 1] * c.dil - c.pad;
      for (int r = 0; r < ROWS; ++r) xr[r] = c.x.data + xo + ci[r] * c.x.st[1] + q0 * c.x.st[S + 1];
      const double* g[BLOCKS];
      for (int b = 0; b < BLOCKS; ++b) g[b] = gp[b] + go_flat * L;
      for (std::uint64_t ow = last_lo; ow < last_hi; ++ow) {
        for (int b = 0; b < BLOCKS; ++b) {
          const V gv = Ops::load(g[b]);
          for (int r = 0; r < ROWS; ++r) acc[b][r] = Ops::add(acc[b][r], Ops::mul(gv, Ops::bcast(*xr[r])));
          g[b] += L;
        }
        for (int r = 0; r < ROWS; ++r) xr[r] += xs_last;
      }
    }
  }
  for (int bl = 0; bl < BLOCKS; ++bl) {
    if (first_block + bl >= c.blocks) break;
    double lanes[ROWS][L];
    for (int r = 0; r < ROWS; ++r) Ops::store(lanes[r], acc[bl][r]);
    for (int b = 0; b < L; ++b) {
      const std::uint64_t co = block[bl] * L + static_cast<std::uint64_t>(b);
      if (co >= c.cout) break;
      for (int r = 0; r < ROWS; ++r) {
        const std::uint64_t channel = tile * ROWS + static_cast<std::uint64_t>(r);
        if (channel >= c.cin) break;
        std::uint64_t d = c.dest.off + co * c.dest.st[0] + channel * c.dest.st[1];
        for (int a = 0; a < S; ++a) d += t[a] * c.dest.st[2 + a];
        c.dest.data[d] += lanes[r][b];
      }
    }
  }
}

// The taps member (two axes): item (group · C_in + ci) holds the sums of every tap of input channel ci for
// BLOCKS blocks of output channels, TAPS at most. Output position (oh, ow) meets tap (kh, kw) inside the input
// when its row bit kh·k_w + kw is set for oh and its column bit for ow; it adds g · x to those taps' sums only.
// The output gradient (positions one dense run per image and channel) is regrouped channel-last a run of
// positions at a time into a small buffer, instead of a copy of the whole gradient.
template <class Ops, int TAPS, int BLOCKS>
void taps_item(const WgradTileContext<2>& c, std::uint64_t i) {
  using V = typename Ops::V;
  constexpr int L = Ops::L;
  constexpr std::uint64_t kRun = kWgradTapsRun;
  const std::uint64_t ci = i % c.cin;
  const std::uint64_t first_block = i / c.cin * BLOCKS;
  const std::uint64_t kw_n = c.k[1], taps = c.k[0] * kw_n;
  const std::uint64_t out_w = c.out[1];
  // The item's blocks; blocks past the last read nothing and hold zeros (their sums are never stored).
  std::uint64_t channels[BLOCKS];
  for (int b = 0; b < BLOCKS; ++b) {
    const std::uint64_t first = (first_block + b) * L;
    channels[b] = first < c.cout ? std::min<std::uint64_t>(L, c.cout - first) : 0;
  }
  alignas(64) double buf[BLOCKS][kRun * L];
  for (int b = 0; b < BLOCKS; ++b)
    if (channels[b] < static_cast<std::uint64_t>(L)) std::fill(buf[b], buf[b] + kRun * L, 0.0);

  // Per tap: its input offset from the window's corner; per output row and column: the taps inside the input.
  std::int64_t tap_off[TAPS] = {};
  for (std::uint64_t t = 0; t < taps; ++t)
    tap_off[t] = static_cast<std::int64_t>((t / kw_n) * c.dil * c.x.st[2] + (t % kw_n) * c.dil * c.x.st[3]);
  const auto inside = [&](int a, std::uint64_t o, std::uint64_t k) {
    const std::int64_t q = static_cast<std::int64_t>(o * c.stride + k * c.dil) - static_cast<std::int64_t>(c.pad);
    return q >= 0 && q < static_cast<std::int64_t>(c.in[a]);
  };
  std::uint32_t* row_bits = wgrad_taps_scratch(c.out[0] + out_w);
  std::uint32_t* col_bits = row_bits + c.out[0];
  for (std::uint64_t oh = 0; oh < c.out[0]; ++oh) {
    std::uint32_t bits = 0;
    for (std::uint64_t t = 0; t < taps; ++t)
      if (inside(0, oh, t / kw_n)) bits |= 1u << t;
    row_bits[oh] = bits;
  }
  for (std::uint64_t ow = 0; ow < out_w; ++ow) {
    std::uint32_t bits = 0;
    for (std::uint64_t t = 0; t < taps; ++t)
      if (inside(1, ow, t % kw_n)) bits |= 1u << t;
    col_bits[ow] = bits;
  }

  V acc[TAPS][BLOCKS];
#pragma GCC unroll 32
  for (int t = 0; t < TAPS; ++t)
#pragma GCC unroll 32
    for (int b = 0; b < BLOCKS; ++b) acc[t][b] = Ops::zero();
  const std::int64_t pad = static_cast<std::int64_t>(c.pad);
  const std::int64_t row_step = static_cast<std::int64_t>(c.stride * c.x.st[2]);
  const std::int64_t col_step = static_cast<std::int64_t>(c.stride * c.x.st[3]);
  for (std::uint64_t n = 0; n < c.n; ++n) {
    // Input offset of the window corner of output (0, 0).
    const std::int64_t xn = static_cast<std::int64_t>(c.x.off + n * c.x.st[0] + ci * c.x.st[1]) -
                            pad * static_cast<std::int64_t>(c.x.st[2] + c.x.st[3]);
    const double* gn = c.go.data + c.go.off + n * c.go.st[0];
    for (std::uint64_t p0 = 0; p0 < c.out_count; p0 += kRun) {
      const std::uint64_t run = std::min(kRun, c.out_count - p0);
      for (int b = 0; b < BLOCKS; ++b)
        if (channels[b] != 0)
          zuna::gather_block(gn + (first_block + b) * L * c.go.st[1] + p0, 1, static_cast<std::int64_t>(c.go.st[1]),
                             run, channels[b], buf[b], L);
      std::uint64_t oh = p0 / out_w, ow = p0 % out_w;
      std::int64_t xrow = xn + static_cast<std::int64_t>(oh) * row_step;
      for (std::uint64_t p = 0; p < run; ++p) {
        const std::uint32_t v = row_bits[oh] & col_bits[ow];
        if (v != 0) {
          const std::int64_t xo = xrow + static_cast<std::int64_t>(ow) * col_step;
          V gv[BLOCKS];
#pragma GCC unroll 32
          for (int b = 0; b < BLOCKS; ++b) gv[b] = Ops::load(buf[b] + p * L);
#pragma GCC unroll 32
          for (int t = 0; t < TAPS; ++t) {
            if (((v >> t) & 1u) == 0) continue;
            const V xv = Ops::bcast(c.x.data[xo + tap_off[t]]);
#pragma GCC unroll 32
            for (int b = 0; b < BLOCKS; ++b) acc[t][b] = Ops::add(acc[t][b], Ops::mul(gv[b], xv));
          }
        }
        if (++ow == out_w) {
          ow = 0;
          ++oh;
          xrow += row_step;
        }
      }
    }
  }
  for (int bl = 0; bl < BLOCKS; ++bl) {
    if (channels[bl] == 0) break;
    double lanes[TAPS][L];
#pragma GCC unroll 32
    for (int t = 0; t < TAPS; ++t) Ops::store(lanes[t], acc[t][bl]);
    for (std::uint64_t b = 0; b < channels[bl]; ++b) {
      const std::uint64_t co = (first_block + bl) * L + b;
      for (std::uint64_t t = 0; t < taps; ++t) {
        const std::uint64_t d = c.dest.off + co * c.dest.st[0] + ci * c.dest.st[1] + (t / kw_n) * c.dest.st[2] +
                                (t % kw_n) * c.dest.st[3];
        c.dest.data[d] += lanes[t][b];
      }
    }
  }
}

}  // namespace orlix_ops::nn_detail::wgrad_tile
