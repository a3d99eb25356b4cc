#include "strided/kernels/matrix/matmul.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include "base/failure.hpp"
#include "strided/kernels/matrix/detail/column_dots.hpp"
#include "strided/kernels/matrix/detail/dot_block.hpp"
#include "strided/kernels/matrix/detail/owned_matrix.hpp"
#include "strided/kernels/matrix/detail/packed_split.hpp"
#include "strided/kernels/matrix/detail/parallel.hpp"
#include "strided/kernels/matrix/detail/scratch.hpp"
#include "runtime/palvar/thread_state.hpp"
#include "simd/gemm.hpp"
#include "strided/slice.hpp"

namespace zuna {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;
using detail::OwnedMatrix;

constexpr u64 kSplitMinRows = 64;
constexpr u64 kSplitMinWork = 262'144;
constexpr const char* kAliasText = "matmul output layout must not contain zero-stride aliasing";

// Row-major when, walking the axes in `order` and skipping extent-1 axes, every stride equals the product of
// the extents already walked (starting at 1). Extents or products beyond the signed range disqualify.
bool walk_is_dense(const ZunaLayout<2>& l, int first, int second) noexcept {
  i64 expected = 1;
  for (int axis : {first, second}) {
    const u64 ext = l.shape[axis];
    if (ext == 1) continue;
    if (ext > kI64Max) return false;
    if (l.strides[axis] != expected) return false;
    if (__builtin_mul_overflow(expected, static_cast<i64>(ext), &expected)) return false;
  }
  return true;
}

void zero_fill(double* c, const MatmulDims& d) {
  if (d.c_cs == 1 && d.c_rs == static_cast<i64>(d.n)) {
    std::fill_n(c + d.c_off, d.m * d.n, 0.0);
  } else if (d.c_cs == 1) {
    for (u64 i = 0; i < d.m; ++i) std::fill_n(c + static_cast<i64>(d.c_off) + static_cast<i64>(i) * d.c_rs, d.n, 0.0);
  } else {
    for (u64 i = 0; i < d.m; ++i) {
      for (u64 j = 0; j < d.n; ++j) {
        c[static_cast<i64>(d.c_off) + static_cast<i64>(i) * d.c_rs + static_cast<i64>(j) * d.c_cs] = 0.0;
      }
    }
  }
}

bool runs_split(const MatmulDims& d) {
  if (d.m < kSplitMinRows) return false;
  return d.m * d.k * d.n >= kSplitMinWork;  // unsigned 64-bit, as the size rule is defined
}

// Rows of A that one thread reads in a call from which they no longer stay in its second-level cache between
// calls (half of it), so the dot blocks fetch them ahead.
constexpr u64 kStreamedRowBytes = u64{1} << 20;
bool rows_stream(u64 rows, u64 k) { return detail::product_work(rows, k, sizeof(double)) > kStreamedRowBytes; }

// Rows [r_begin, r_end) by columns [c_begin, c_end) of the dot route; `fetch_ahead` when the thread's rows
// stream (rows_stream).
void dot_rect(const MatmulRowsContext& ctx, u64 r_begin, u64 r_end, u64 c_begin, u64 c_end, bool fetch_ahead) {
  if (r_begin >= r_end || c_begin >= c_end) return;
  if (const auto block = detail::kDotBlock.current().run) {
    // Same bits as one dot_slice per element, several elements at a time.
    block({ctx.a + ctx.a_off, ctx.b + ctx.b_off, ctx.c + ctx.c_off, ctx.n, ctx.k, r_begin, r_end, c_begin, c_end,
           ctx.accumulate, fetch_ahead});
    return;
  }
  for (u64 r = r_begin; r < r_end; ++r) {
    const double* arow = ctx.a + ctx.a_off + r * ctx.k;
    double* crow = ctx.c + ctx.c_off + r * ctx.n;
    for (u64 j = c_begin; j < c_end; ++j) {
      const double d = dot_slice({arow, ctx.k}, {ctx.b + ctx.b_off + j * ctx.k, ctx.k});
      crow[j] = ctx.accumulate ? crow[j] + d : d;
    }
  }
}

void dot_band(const MatmulRowsContext& ctx, u64 r_begin, u64 r_end) {
  dot_rect(ctx, r_begin, r_end, 0, ctx.n, r_end > r_begin && rows_stream(r_end - r_begin, ctx.k));
}

// The row-update product of rows [r_begin, r_end) of a dense axpy route: A row-major (or, transposed,
// column-major), B and C row-major.
tavrel::GemmRowUpdateArgs row_update_args(const MatmulRowsContext& ctx, bool a_col_major, u64 r_begin, u64 r_end) {
  tavrel::GemmRowUpdateArgs g;
  g.a_rs = a_col_major ? 1 : static_cast<i64>(ctx.k);
  g.a_cs = a_col_major ? static_cast<i64>(ctx.m) : 1;
  g.a = ctx.a + ctx.a_off + static_cast<i64>(r_begin) * g.a_rs;
  g.b = ctx.b + ctx.b_off;
  g.ldb = static_cast<i64>(ctx.n);
  g.c = ctx.c + ctx.c_off + r_begin * ctx.n;
  g.ldc = static_cast<i64>(ctx.n);
  g.m = r_end - r_begin;
  g.k = ctx.k;
  g.n = ctx.n;
  return g;
}

// Packing B pays when B is read by many row blocks and does not sit in the second-level cache; thin products
// (one row, one column) and products whose B fits that cache run the unpacked kernel. Up to 1.75 MiB of B the
// unpacked kernel is the faster one on one thread (fewer than 64 rows, so B is read eight times at most;
// 32 x 256 x 256: 95 -> 57 us, 63 x 1024 x 128: 450 -> 300 us; with 2 MiB, 63 x 4096 x 64 is a fifth slower
// unpacked). A split product of up to 512 rows too: every band reads B straight from the operand, while packed
// tiles read panels that other cores wrote (on 8 cores, best: 256^3 97 -> 81 us, 384^3 450 -> 300 us, 448^3
// 530 -> 400 us; 768 x 256 x 768 about even, 512^3 a third slower unpacked). With more rows the packed panels
// are read often enough to pay (1024 x 448 x 448, 4096 x 256 x 256: a tenth or more slower in bands), and a
// tall product stays on bands only with B up to 256 KiB.
constexpr u64 kUnpackedMaxB = u64{7} << 15;      // doubles of B (1.75 MiB)
constexpr u64 kUnpackedSplitRows = 512;          // ... for a split product of at most this many rows
constexpr u64 kUnpackedTallMaxB = u64{1} << 15;  // doubles of B of a taller split product (256 KiB)

// Fewer than 8 rows read B once whatever its size, row by row as it lies: packing it would only copy it first
// (4 x 512 x 512 on one thread: 155 -> 40 us).
constexpr u64 kUnpackedMaxRows = 7;

bool runs_unpacked(u64 rows, u64 k, u64 n) { return rows <= kUnpackedMaxRows || n == 1 || k * n <= kUnpackedMaxB; }
bool splits_unpacked(u64 rows, u64 k, u64 n) {
  return runs_unpacked(rows, k, n) && (rows <= kUnpackedSplitRows || n == 1 || k * n <= kUnpackedTallMaxB);
}

// Rows [r_begin, r_end) of an axpy route; with `zero_c` the rows of C are replaced (the unpacked kernels
// write them without reading them, the packed one after they are cleared).
void axpy_band(const MatmulRowsContext& ctx, bool a_col_major, u64 r_begin, u64 r_end, bool zero_c = false) {
  if (r_begin >= r_end) return;
  tavrel::GemmRowUpdateArgs g = row_update_args(ctx, a_col_major, r_begin, r_end);
  g.c_zero = zero_c;
  detail::run_axpy_job(g);
}

// Bands of a split matrix x vector product: whole groups of rows of the widest member's vector kernel.
constexpr u64 kMatvecRowUnit = 32;
// ... of at least this many multiply-adds (128 KiB of A, a few microseconds: a band costs its bytes of A, not
// its arithmetic). With the split products' 2^17, a 1024 x 1024 column-major A made 8 bands of 128 rows for 9
// parts, and a part that came late took over a whole band, whose columns were then in another core's cache:
// 32 bands of 32 rows, alternating at load 1-2, best 69-78 -> 61-64 us, median 134-153 -> 87-100 us. From 4.5
// million multiply-adds on (4096 x 4096) the bands are as before (four per part, 128 rows; thinner ones lost).
constexpr u64 kMinMatvecBandWork = u64{1} << 14;
// ... and, for a column-major A whose share per thread streams from memory (rows_stream), of up to 512 rows:
// each band then reads 4 KiB of every column, a whole page start to end on one core, where the hardware fetches
// ahead, instead of four bands on different cores reading a quarter of it each. 4096 x 4096 (8 bands instead of
// 32), alternating binaries at load 2-3: best 1.44-1.64 -> 0.86-1.42 ms, median 1.82-2.22 -> 1.40-1.71 ms; bands
// of 256 rows in between. The medians stay above the best because a call often has seven threads, not eight (a
// helper handed to the worker that shares the calling thread's processor), and one thread then runs two bands.
constexpr u64 kMatvecStreamRows = 512;
// Bands of a split small product: whole register blocks of rows of the widest member.
constexpr u64 kUnpackedRowUnit = 8;
constexpr u64 kMinBandWork = u64{1} << 17;
constexpr u64 kOneBandWork = u64{1} << 19;
// Bands per part wanted for a stack of products split on the unpacked kernel, all items together. Each band
// reads the whole of its item's B whatever its height, so short bands cost little, while the last bands taken
// decide when the call ends: with whole items as bands ([64, 128, 128]: 64 bands of about 80 us on nine parts)
// the parts that draw a last band end a band's time after the others. 32 per part keeps that tail to a band
// of 16-32 rows ([16, 256, 256] and [64, 128, 128] on 8 cores: the same best times, medians and quartiles 5-10%
// lower).
constexpr u64 kStackBandsPerPart = 32;
constexpr u64 kDotColumnUnit = 12;

// Rows of blocks of whole register blocks of rows for about `wanted` blocks of m rows, as even as that allows
// (256 rows in 3 blocks: 88, 88 and 80 rows, not 80, 80, 80 and 16).
u64 even_block_rows(u64 m, u64 wanted) {
  return std::max<u64>(kUnpackedRowUnit,
                       ((m + wanted - 1) / wanted + kUnpackedRowUnit - 1) / kUnpackedRowUnit * kUnpackedRowUnit);
}

// The same for a split whose tiles are `strips` per block of rows, taken by `threads` threads (one per worker: the
// processors the call runs on): of the heights (whole register blocks of rows) that give between wanted / 2 and
// 2 wanted blocks, the one whose tiles, dealt out in turns, leave the busiest thread the fewest rows; on a tie the
// fewer blocks (each block reads all of B). 512 rows on two processors, 12 wanted: 8 blocks of 64 rows, 4 per
// thread, not 11 of 48, of which one thread took 6 while the other waited (encoder-layer products on two
// processors, Python, alternating in one process, best: 512 x 128 x 128 111 -> 105-107 us, 512 x 512 x 128 459 ->
// 431 us, transposed A 530 -> 484-487 us, x @ W.T 532 -> 495-524 us). With wanted blocks for every thread already
// dealt out evenly (eight processors, 512 rows in 32 blocks) nothing changes.
u64 balanced_block_rows(u64 m, u64 wanted, u64 threads, u64 strips) {
  u64 best = even_block_rows(m, wanted);
  if (threads <= 1 || wanted <= 1 || m == 0) return best;
  const u64 units = (m + kUnpackedRowUnit - 1) / kUnpackedRowUnit;
  auto blocks_of = [&](u64 height) { return (m + height - 1) / height; };
  auto busiest = [&](u64 height) { return (blocks_of(height) * strips + threads - 1) / threads * height; };
  for (u64 b = (wanted + 1) / 2; b <= 2 * wanted && b <= units; ++b) {
    const u64 height = (units + b - 1) / b * kUnpackedRowUnit;
    const u64 blocks = blocks_of(height);
    if (2 * blocks < wanted || blocks > 2 * wanted) continue;
    const u64 load = busiest(height), best_load = busiest(best);
    if (load < best_load || (load == best_load && blocks < blocks_of(best))) best = height;
  }
  return best;
}

// x @ W.T (B lying column by column) where the product of B's row-major copy runs on the unpacked kernels: on a copy
// of B, or of a strip of its columns, that the thread turns over itself (the gemm member turn_b), which gives the
// bits of the product of the copy.
//
// Below the split size (and in nested calls) a product of 8 rows or more runs on this thread strip of columns by
// strip of columns (whole register tiles, as below, of at most kStripMaxDoubles of B each: all of B when it is
// small), each turned over into kept scratch and run on the copy's unpacked kernels for all the rows, instead of
// the blocked kernel packing B from its columns; where a strip's rows of A fit the second-level cache beside it
// (m k at most kStripRowsMaxDoubles, or all of B in one strip). x @ W.T on one thread, best us: 63 x 128 x 128
// 29-31 -> 23-26, 60 x 64 x 64 8.3-8.9 -> 6.0, 16 x 128 x 128 11.1 -> 9.7, 8 x 64 x 64 2.3 -> 1.7, 48 x 512 x 128
// 91 -> 87, 16 x 512 x 512 189-196 -> 155, 40 x 500 x 523 361-371 -> 314-324, 32 x 448 x 448 201-205 -> 182,
// 8 x 1024 x 1024 843-869 -> 528-553, 32 x 2048 x 2048 5.9 -> 4.8 ms, 16 x 4096 x 1024 4.3-4.5 -> 3.4-3.6 ms;
// 32 x 512 x 256 and 48 x 2048 x 512 the same; 60 x 4096 x 4096 (1.9 MiB of A read again for every strip) 41-43
// against 44-45 ms. Fewer rows take the few-rows kernel, which turns B over in registers.
constexpr u64 kTurnedMaxB = u64{1} << 16;
constexpr u64 kStripMaxDoubles = u64{1} << 15;
constexpr u64 kStripRowsMaxDoubles = u64{1} << 17;
bool turns_b_on_this_thread(u64 m, u64 k, u64 n) {
  if (m <= kUnpackedMaxRows || k == 0 || n == 0) return false;
  return detail::product_work(1, k, n) <= kTurnedMaxB || detail::product_work(1, m, k) <= kStripRowsMaxDoubles;
}
// Columns [j0, j0 + w) of `g`: that strip of B as it lies and those columns of C.
tavrel::GemmRowUpdateArgs column_strip(const tavrel::GemmRowUpdateArgs& g, u64 j0, u64 w) {
  tavrel::GemmRowUpdateArgs h = g;
  h.b = g.b + static_cast<i64>(j0) * g.b_cs;
  h.c = g.c + static_cast<i64>(j0);
  h.n = w;
  return h;
}

// `h` run on the copy's unpacked kernels, B read from `cols`, the copy of its columns that turn_b made.
void run_on_turned_copy(tavrel::GemmRowUpdateArgs h, const double* cols) {
  h.b = cols;
  h.ldb = static_cast<i64>(h.n);
  h.b_cs = 1;
  detail::run_axpy_job(h);
}

void run_on_turned_strips_here(const tavrel::GemmRowUpdateArgs& g) {
  const tavrel::GemmKernels& kernels = tavrel::gemm_kernels();
  const u64 unit = kernels.packed_geometry(g.n).nr;
  const u64 units = (g.n + unit - 1) / unit;
  const u64 strips = std::max<u64>(
      1, std::min(units, (detail::product_work(1, g.k, g.n) + kStripMaxDoubles - 1) / kStripMaxDoubles));
  const u64 width = (units + strips - 1) / strips * unit;
  detail::AlignedScratch copy(g.k * std::min(width, g.n));
  for (u64 j0 = 0; j0 < g.n; j0 += width) {
    const tavrel::GemmRowUpdateArgs h = column_strip(g, j0, std::min(g.n, j0 + width) - j0);
    kernels.turn_b(h, 0, g.k, copy.p);
    run_on_turned_copy(h, copy.p);
  }
}

// A split one runs where the copy's product splits unpacked (splits_unpacked), in tiles of rows by strips of
// columns: a tile turns over only its strip of B (columns that lie together in B's storage) into a copy of its
// thread's, kept for the thread's next tile of the same strip (the tiles of a strip are consecutive), and runs the
// copy's unpacked kernels on its rows and columns. Strips are whole numbers of the member's register tile width
// (the last one to the end), so they start on whole lane groups and every element takes the steps it takes in the
// product of the copy. Every tile reads its rows of A again, every thread turns over the strips it meets: about
// sqrt(threads n / m) strips balance the two (tall products take one: a copy of all of B per thread), and strips
// of at most kSplitStripMaxDoubles keep a strip's copy in the second-level cache beside its rows. x @ W.T on 8 cores,
// C++ repeat, alternating, best | median us, copies of all of B per thread (the first form of this route, or the
// packed tiles where that did not pay) -> strips: 128^3 13.3-14.3 | 15.3-17.2 -> 11.8-12.1 | 13.9-14.3, 96^3 8.6 |
// 10.4-11.1 -> 7.4-7.7 | 9.5-10.0, 64 x 128 x 256 19.7-20.3 | 32-34 -> 12.0-12.2 | 14.0-15.8, 256^3 64-67 | 70-75 ->
// 58-60 | 66, 64 x 512 x 256 64-103 | 114-147 -> 40-45 | 45-50, 128 x 128 x 1000 82-91 | 93-112 -> 56-58 | 59-71,
// 512 x 448 x 448 358-364 | 477-492 -> 343-349 | 418-430; 2048 x 128 x 128 and 700 x 45 x 83 the same (one strip).
// The strip limit is half a second-level cache of 2 MiB: with a quarter of one (256 KiB, the limit of the thread's
// own strips above), a product of a B of 256-512 KiB took two strips and read all of A twice, which cost more
// than the cache gained wherever fewer than about sqrt(threads n / m) strips were wanted anyway. Python, alternating
// in one process, best us, 256 KiB -> 1 MiB: 512 x 512 x 128 one processor 972 -> 880, two 532 -> 446, eight 143 ->
// 146; 384 x 384 x 192 765 -> 707, 443 -> 358, 129 -> 131; 512 x 448 x 448 (seven strips -> two or three) 2921 ->
// 2592, 1532 -> 1360, 451 -> 442; 768 x 256 x 768 and 256 x 1024 x 256 about the same; 512 x 128 x 512 on one
// processor (two strips -> one) 844 -> 880.
constexpr u64 kSplitStripMaxDoubles = u64{1} << 17;
struct TurnedStrip {
  std::optional<detail::AlignedScratch> cols;
  u64 strip = ~u64{0};
};
bool splits_turning_b(u64 m, u64 k, u64 n) {
  return splits_unpacked(m, k, n) && !palvar::on_worker_thread() && !palvar::IndexedRegion::inside();
}
void split_on_turned_strips(const tavrel::GemmRowUpdateArgs& g) {
  const tavrel::GemmKernels& kernels = tavrel::gemm_kernels();
  const u64 m = g.m, k = g.k, n = g.n;
  const u64 unit = kernels.packed_geometry(n).nr;
  const u64 workers = palvar::global_executor_core().worker_count();
  const u64 work = detail::product_work(m, k, n);
  const u64 wanted = std::max<u64>(1, std::min(detail::wanted_tiles(workers, work), work / kMinBandWork));
  const u64 units = (n + unit - 1) / unit;
  const double threads = static_cast<double>(palvar::part_count(workers, wanted));
  const u64 balanced =
      static_cast<u64>(std::lround(std::sqrt(threads * static_cast<double>(n) / static_cast<double>(m))));
  const u64 small_enough = (detail::product_work(1, k, n) + kSplitStripMaxDoubles - 1) / kSplitStripMaxDoubles;
  const u64 strips = std::max<u64>(1, std::min(units, std::max(small_enough, std::min(wanted, balanced))));
  const u64 width = (units + strips - 1) / strips * unit;
  const u64 col_strips = (n + width - 1) / width;
  const u64 height =
      balanced_block_rows(m, std::max<u64>(1, (wanted + col_strips - 1) / col_strips), workers, col_strips);
  const u64 blocks = (m + height - 1) / height;
  detail::for_each_claimed_tile_with(col_strips * blocks, work, [] { return TurnedStrip{}; },
                                     [&](u64 t, TurnedStrip& turned) {
    const u64 strip = t / blocks, r0 = (t % blocks) * height, r1 = std::min(m, r0 + height);
    const u64 j0 = strip * width;
    tavrel::GemmRowUpdateArgs h = column_strip(g, j0, std::min(n, j0 + width) - j0);
    if (turned.strip != strip) {
      if (!turned.cols) turned.cols.emplace(k * width);
      kernels.turn_b(h, 0, k, turned.cols->p);
      turned.strip = strip;
    }
    h.a += static_cast<i64>(r0) * g.a_rs;
    h.c += static_cast<i64>(r0) * g.ldc;
    h.m = r1 - r0;
    run_on_turned_copy(h, turned.cols->p);
  });
}

// The axpy routes split over the executor on packed panels of B (detail/packed_split.hpp). With `zero_c` each
// tile starts its part of C from +0.0 without reading it (no separate clearing). False (C untouched) when the
// member has no packed form or the call is nested.
bool axpy_split_packed(const MatmulRowsContext& ctx, bool a_col_major, bool zero_c) {
  tavrel::GemmRowUpdateArgs g = row_update_args(ctx, a_col_major, 0, ctx.m);
  g.c_zero = zero_c;
  return detail::run_packed_split(&g, 1);
}

// The dot route split over the executor: the parts take roughly square tiles of C (whole bands of four rows by
// a run of columns) from a shared counter, so a part that starts late or shares its core takes fewer tiles
// instead of holding up the call, and each tile reads about as much of A as of B. Every element is one dot in
// its fixed order, whichever part computes it.
void dot_split(const MatmulRowsContext& ctx) {
  if (ctx.m == 0 || ctx.n == 0) return;
  // Nested calls run every part on this thread anyway.
  if (palvar::on_worker_thread() || palvar::IndexedRegion::inside()) {
    dot_band(ctx, 0, ctx.m);
    return;
  }
  const u64 workers = palvar::global_executor_core().worker_count();
  const u64 work = detail::product_work(ctx.m, ctx.k, ctx.n);
  const u64 wanted = std::min(detail::kTilesPerPart * palvar::part_count(workers, ~u64{0} - 1),
                              std::max<u64>(1, work / detail::kMinTileWork));
  const detail::DotBlockKernels& kernels = detail::kDotBlock.current();
  const u64 panel_doubles = kernels.panel_doubles != nullptr ? kernels.panel_doubles(ctx.k, ctx.n) : 0;
  // Column runs in whole register blocks of both vector members (twelve columns), or in whole panels when the
  // member copies B's columns into panels of its own.
  const u64 unit = panel_doubles != 0 ? detail::kDotPanelColumns : kDotColumnUnit;
  const double side = std::sqrt(static_cast<double>(ctx.m) * static_cast<double>(ctx.n) / static_cast<double>(wanted));
  const u64 height = std::min((ctx.m + 3) / 4 * 4, std::max<u64>(4, (static_cast<u64>(side) + 3) / 4 * 4));
  const u64 row_tiles = (ctx.m + height - 1) / height;
  u64 col_tiles = std::max<u64>(1, std::min((wanted + row_tiles - 1) / row_tiles, ctx.n / unit));
  u64 width = (ctx.n + col_tiles - 1) / col_tiles;
  width = (width + unit - 1) / unit * unit;
  col_tiles = (ctx.n + width - 1) / width;
  if (panel_doubles == 0) {
    // Each part reads about its share of the rows. Rows that stream take one thread per worker (4096 x 4096 on
    // 8 cores, alternating in one process: median 0.88-0.90 -> 0.77-0.82 ms in three sittings of four, best the
    // same); rows that stay in the caches (1024 x 1024) keep the extra thread, which there was a little faster.
    const bool fetch_ahead = rows_stream(ctx.m / palvar::part_count(workers, row_tiles * col_tiles), ctx.k);
    detail::for_each_claimed_tile(row_tiles * col_tiles, work, [&](u64 t) {
      const u64 r0 = (t / col_tiles) * height;
      const u64 c0 = (t % col_tiles) * width;
      dot_rect(ctx, r0, std::min(ctx.m, r0 + height), c0, std::min(ctx.n, c0 + width), fetch_ahead);
    }, fetch_ahead);
    return;
  }
  // The panels are made once, in parallel, and read by every tile (a tile copying its own would copy each
  // column once per row of tiles).
  detail::AlignedScratch panels(panel_doubles);
  const detail::DotBlockArgs whole{ctx.a + ctx.a_off, ctx.b + ctx.b_off, ctx.c + ctx.c_off, ctx.n, ctx.k,
                                   0, ctx.m, 0, ctx.n, ctx.accumulate};
  detail::for_each_claimed_tile(panel_doubles / (detail::kDotPanelColumns * ctx.k), work,
                                [&](u64 p) { kernels.pack_panels(whole, p, p + 1, panels.p); });
  detail::for_each_claimed_tile(row_tiles * col_tiles, work, [&](u64 t) {
    detail::DotBlockArgs rect = whole;
    rect.row_begin = (t / col_tiles) * height;
    rect.row_end = std::min(ctx.m, rect.row_begin + height);
    rect.col_begin = (t % col_tiles) * width;
    rect.col_end = std::min(ctx.n, rect.col_begin + width);
    kernels.run_with_panels(rect, panels.p);
  });
}

// Matrix x vector (n = 1) split over the executor: `band(r_begin, r_end, streams)` over bands of the m rows of C
// taken from a shared counter, each streaming its rows of A (m x k, column-major with `a_col_major`) once;
// `streams` when a column-major A's share per thread streams from memory. Nested calls run one band of all rows.
// Every element is one sequence of steps whichever part computes it.
struct MatvecBands {
  u64 height, tiles, threads;
  bool streams;  // a column-major A whose share per thread streams from memory
};
MatvecBands matvec_bands(u64 m, u64 k, bool a_col_major) {
  const u64 workers = palvar::global_executor_core().worker_count();
  const u64 wanted = std::min(detail::kTilesPerPart * palvar::part_count(workers, ~u64{0} - 1),
                              std::max<u64>(1, detail::product_work(m, k, 1) / kMinMatvecBandWork));
  auto whole_units = [](u64 rows) { return (rows + kMatvecRowUnit - 1) / kMatvecRowUnit * kMatvecRowUnit; };
  u64 height = std::max<u64>(kMatvecRowUnit, whole_units(m / wanted));
  // A column-major A whose share per thread streams from memory: one thread per worker, and bands as wide as
  // kMatvecStreamRows allows while every thread still gets one.
  const u64 threads = detail::call_parts(workers, ~u64{0} - 1, true);
  const bool streams = a_col_major && rows_stream(m / threads, k);
  if (streams) height = std::max(height, std::min(kMatvecStreamRows, whole_units(m / threads)));
  const u64 tiles = (m + height - 1) / height;
  return {height, tiles, detail::call_parts(workers, tiles, streams), streams};
}

template <class Band>
void for_each_matvec_band(u64 m, u64 k, bool a_col_major, const Band& band) {
  if (palvar::on_worker_thread() || palvar::IndexedRegion::inside()) {
    band(u64{0}, m, a_col_major && rows_stream(m, k));
    return;
  }
  const MatvecBands b = matvec_bands(m, k, a_col_major);
  detail::for_each_claimed_tile(b.tiles, detail::product_work(m, k, 1),
                                [&](u64 t) { band(t * b.height, std::min(m, (t + 1) * b.height), b.streams); },
                                b.streams);
}

// Streaming bands of a column-major A are handed over between threads as they go when there are at most this
// many per thread (a thread that runs slowly, its core shared, would otherwise hold up the call by a whole band;
// more bands balance through their counters). The column dots' running sums then wait in memory shared by the
// call, 130 KiB per band.
constexpr u64 kHandedBandsPerThread = 2;

// The split bands of m x k, when they are handed over between threads (not nested).
std::optional<MatvecBands> handed_bands(u64 m, u64 k) {
  if (palvar::on_worker_thread() || palvar::IndexedRegion::inside()) return std::nullopt;
  const MatvecBands b = matvec_bands(m, k, true);
  if (!b.streams || b.tiles > kHandedBandsPerThread * b.threads) return std::nullopt;
  return b;
}

// The row-update matrix x vector product split by for_each_matvec_band, or handed over (column-major A); with
// `zero_c` the bands start from +0.0 without reading C.
void matvec_split(const MatmulRowsContext& ctx, bool a_col_major, bool zero_c) {
  tavrel::GemmRowUpdateArgs g = row_update_args(ctx, a_col_major, 0, ctx.m);
  g.c_zero = zero_c;
  if (a_col_major) {
    if (const auto b = handed_bands(ctx.m, ctx.k)) {
      detail::run_handed_matvec(g, b->height, b->threads, detail::product_work(ctx.m, ctx.k, 1));
      return;
    }
  }
  const auto matvec = tavrel::gemm_kernels().matvec;
  for_each_matvec_band(ctx.m, ctx.k, a_col_major, [&](u64 r_begin, u64 r_end, bool) { matvec(g, r_begin, r_end); });
}

// A x v with A column-major and not row-major (m and k at least 2), v one column of any strides and C
// row-major: on the row-major copies the dot route's C(i) = dot_slice(A row i, v), which the column dots compute
// reading A as it lies, row by row.
bool column_dots_case(const ZunaLayout<2>& a, const ZunaLayout<2>& b, const ZunaLayout<2>& c) noexcept {
  return b.shape[1] == 1 && a.shape[0] >= 2 && a.shape[1] >= 2 && is_row_major(c) && is_col_major(a) &&
         !is_row_major(a);
}

// The column dots on the calling thread, or split by the bands of the transposed-A matrix x vector product
// (same thresholds, bands and threads: the same rows of A read in the same order).
void column_dots(const MatmulDims& d, const double* a, const double* b, double* c) {
  detail::ColumnDotsArgs args{a + d.a_off, d.a_cs, b + d.b_off, d.b_rs, c + d.c_off, d.k};
  const auto run = detail::kColumnDots.current().run;
  if (!runs_split(d)) {
    args.fetch_ahead = rows_stream(d.m, d.k);
    run(args, 0, d.m);
    return;
  }
  if (const auto bands = handed_bands(d.m, d.k)) {
    args.fetch_ahead = true;
    detail::column_dots_split(args, d.m, bands->height, bands->threads, detail::product_work(d.m, d.k, 1));
    return;
  }
  for_each_matvec_band(d.m, d.k, true, [&](u64 r_begin, u64 r_end, bool streams) {
    detail::ColumnDotsArgs band = args;
    band.fetch_ahead = streams;
    run(band, r_begin, r_end);
  });
}

inline u64 band_end(u64 t, u64 m) { return std::min(4 * t + 4, m); }

// A B that lies column by column (column-major and not row-major: two rows and two columns at least) under a
// row-major or column-major A, into a row-major C. The product of B's row-major copy takes an
// axpy route (A's copy row-major, or A itself on the transposed-A route: the same terms in the same order), whose
// kernels all give the bits of the blocked row-update kernel, and that kernel and the packed split read B only
// through its packing, which takes a column-major B into the same panels. So such products run packed, on this
// thread below the split size (and nested), else split, with no copy of B; except where the copy's product runs
// on the unpacked kernels and a thread's own copy of B, or of strips of its columns, pays (turns_b_on_this_thread,
// splits_turning_b). Packing from the columns beats the caller's copy even where the copy's product would run
// unpacked (C++-side packing against the tensor copy plus the unpacked kernels, Python, 8 workers, best: 128^3
// 33 -> 25-29 us, 256^3 151-168 -> 108 us, 64 x 512 x 256 164 -> 76-83 us, 2 x 400 x 500 300-387 -> 129 us,
// 32 x 256 x 256 84 -> 73 us). Fewer than 8 rows, one row included, pack nothing: the blocked
// kernel hands them to the few-rows kernel, which turns B's columns over in registers and gives the bits of the
// vector x matrix kernel and the direct kernels on the copy (one row, Python, best, the copy and its product
// against B read where it lies: 1 x 512 x 512 0.19 -> 0.05 ms, 1 x 1024 x 1024 0.78 -> 0.32 ms, 1 x 4096 x 4096
// 22-24 -> 11.8 ms). A member without a packed form is left to the caller's copy.
bool packs_b_by_columns(const ZunaLayout<2>& a, const ZunaLayout<2>& b, const ZunaLayout<2>& c) noexcept {
  if (!is_row_major(c) || is_row_major(b) || !is_col_major(b)) return false;
  if (!is_row_major(a) && !is_col_major(a)) return false;
  return a.shape[0] >= 1 && tavrel::gemm_kernels().row_update_packed != nullptr;
}

// Such a product (C := A x B): split on turned strips or on packed tiles, or on this thread on a turned copy or the
// blocked kernel, B read through its column stride.
Result<void> matmul_packing_b_by_columns(const MatView& a, const MatView& b, const MatViewMut& c) {
  auto dims_r = validate_matmul_layouts(a, b, c);
  if (!dims_r) return std::move(dims_r).error();
  const MatmulDims d = *dims_r;
  const MatmulRowsContext rows{a.data, b.data, c.data, d.m, d.k, d.n, d.a_off, d.b_off, d.c_off, false};
  tavrel::GemmRowUpdateArgs g = row_update_args(rows, !is_row_major(a.layout), 0, d.m);
  g.ldb = d.b_rs;
  g.b_cs = d.b_cs;
  g.c_zero = true;
  if (runs_split(d)) {
    if (splits_turning_b(d.m, d.k, d.n)) {
      split_on_turned_strips(g);
      return {};
    }
    if (detail::run_packed_split(&g, 1)) return {};
  }
  // A narrow product's kernel turns B over itself, into rows of whole lane groups.
  if (tavrel::narrow_product(d.m, d.n, tavrel::gemm_kernels().lanes)) {
    tavrel::gemm_kernels().row_update_small(g);
    return {};
  }
  if (turns_b_on_this_thread(d.m, d.k, d.n)) {
    run_on_turned_strips_here(g);
    return {};
  }
  zero_fill(c.data, d);
  g.c_zero = false;
  if (d.m > 0 && d.k > 0 && d.n > 0) tavrel::gemm_kernels().row_update(g);
  return {};
}

}  // namespace

bool is_row_major(const ZunaLayout<2>& l) noexcept { return walk_is_dense(l, 1, 0); }
bool is_col_major(const ZunaLayout<2>& l) noexcept { return walk_is_dense(l, 0, 1); }

// The dot row of the route table is the only one that does not start from zeros; a C that is not row-major
// takes the same row for Bᵀ × Aᵀ (or fills a zeroed temporary through it), so only A and B decide.
bool sums_into_zeros(const ZunaLayout<2>& a, const ZunaLayout<2>& b) noexcept {
  return !(is_row_major(a) && is_col_major(b));
}

ZunaLayout<2> transpose(const ZunaLayout<2>& l) noexcept {
  ZunaLayout<2> t = l;
  std::swap(t.shape[0], t.shape[1]);
  std::swap(t.strides[0], t.strides[1]);
  return t;
}

Result<MatmulDims> validate_matmul_layouts(const MatView& a, const MatView& b, const MatViewMut& c) {
  const auto& al = a.layout;
  const auto& bl = b.layout;
  const auto& cl = c.layout;
  if (al.shape[1] != bl.shape[0] || al.shape[0] != cl.shape[0] || bl.shape[1] != cl.shape[1]) {
    return ZunaError::shape_mismatch(al.shape_vec(), bl.shape_vec());
  }
  if (auto r = al.check_storage_len(a.len); !r) return std::move(r).error();
  if (auto r = bl.check_storage_len(b.len); !r) return std::move(r).error();
  if (auto r = cl.check_storage_len(c.len); !r) return std::move(r).error();
  if (has_zero_stride_alias(cl)) return ZunaError::storage_error(kAliasText);
  MatmulDims d;
  d.m = al.shape[0];
  d.k = al.shape[1];
  d.n = bl.shape[1];
  d.a_rs = al.strides[0];
  d.a_cs = al.strides[1];
  d.b_rs = bl.strides[0];
  d.b_cs = bl.strides[1];
  d.c_rs = cl.strides[0];
  d.c_cs = cl.strides[1];
  d.a_off = al.offset;
  d.b_off = bl.offset;
  d.c_off = cl.offset;
  return d;
}

void matmul_dot_rows4(const MatmulRowsContext& ctx, u64 t) { dot_band(ctx, 4 * t, band_end(t, ctx.m)); }
void matmul_axpy_rows4(const MatmulRowsContext& ctx, u64 t) { axpy_band(ctx, false, 4 * t, band_end(t, ctx.m)); }
void matmul_axpy_rows4_at(const MatmulRowsContext& ctx, u64 t) { axpy_band(ctx, true, 4 * t, band_end(t, ctx.m)); }

void matmul_axpy_rows4_range(const MatmulRowsContext& ctx, bool a_col_major, u64 first, u64 end) {
  if (first >= end) return;
  axpy_band(ctx, a_col_major, 4 * first, std::min(4 * end, ctx.m));
}

void matmul_axpy_row_strided(const MatmulGeneralContext& ctx, u64 t) {
  const MatmulDims& d = ctx.dims;
  const u64 r = t;
  if (d.k == 0) return;
  const i64 a_row = static_cast<i64>(d.a_off) + static_cast<i64>(r) * d.a_rs;
  const i64 c_row = static_cast<i64>(d.c_off) + static_cast<i64>(r) * d.c_rs;
  if (d.b_cs == 1 && d.c_cs == 1) {
    for (u64 p = 0; p < d.k; ++p) {
      const double a = ctx.a[a_row + static_cast<i64>(p) * d.a_cs];
      if (a == 0.0) continue;
      axpy_slice(a, {ctx.b + static_cast<i64>(d.b_off) + static_cast<i64>(p) * d.b_rs, d.n}, {ctx.c + c_row, d.n});
    }
    return;
  }
  if (d.n == 0) return;
  for (u64 p = 0; p < d.k; ++p) {
    const double a = ctx.a[a_row + static_cast<i64>(p) * d.a_cs];
    if (a == 0.0) continue;
    const i64 b_row = static_cast<i64>(d.b_off) + static_cast<i64>(p) * d.b_rs;
    for (u64 j = 0; j < d.n; ++j) {
      double& cij = ctx.c[c_row + static_cast<i64>(j) * d.c_cs];
      const double prod = ctx.b[b_row + static_cast<i64>(j) * d.b_cs] * a;
      cij = prod + cij;
    }
  }
}

Result<void> route_matmul(const MatView& a, const MatView& b, const MatViewMut& c, bool accumulate) {
  auto dims_r = validate_matmul_layouts(a, b, c);
  if (!dims_r) return std::move(dims_r).error();
  const MatmulDims d = *dims_r;
  const bool a_rm = is_row_major(a.layout), a_cm = is_col_major(a.layout);
  const bool b_rm = is_row_major(b.layout), b_cm = is_col_major(b.layout);
  const bool c_rm = is_row_major(c.layout);
  const bool split = runs_split(d);

  MatmulRowsContext rows{a.data, b.data, c.data, d.m, d.k, d.n, d.a_off, d.b_off, d.c_off, accumulate};

  if (a_rm && b_cm && c_rm) {
    if (!split) {
      dot_band(rows, 0, d.m);
    } else {
      dot_split(rows);
    }
    return {};
  }
  if ((a_cm && b_rm && c_rm) || (a_rm && b_rm && c_rm)) {
    // The transposed-A row of the route table is tested before the plain axpy row.
    const bool a_col = a_cm && b_rm && c_rm;
    if (split && d.n == 1) {
      matvec_split(rows, a_col, !accumulate);
    } else if (split && splits_unpacked(d.m, d.k, d.n)) {
      tavrel::GemmRowUpdateArgs g = row_update_args(rows, a_col, 0, d.m);
      g.c_zero = !accumulate;
      detail::run_unpacked_split(&g, 1);
    } else if (!split) {
      axpy_band(rows, a_col, 0, d.m, !accumulate);
    } else if (!axpy_split_packed(rows, a_col, !accumulate)) {
      if (!accumulate) zero_fill(c.data, d);
      const u64 items = (d.m + 3) / 4;
      detail::for_each_item_range(items, [&](u64 first, u64 end) { matmul_axpy_rows4_range(rows, a_col, first, end); });
    }
    return {};
  }

  // General route: row-major operands (copies when needed), then the blocked kernel.
  OwnedMatrix a_copy, b_copy;
  MatView ap = a, bp = b;
  if (!a_rm) {
    a_copy.copy_of(a.data, a.layout);
    ap = a_copy.view();
  }
  if (!b_rm) {
    b_copy.copy_of(b.data, b.layout);
    bp = b_copy.view();
  }
  auto d2_r = validate_matmul_layouts(ap, bp, c);
  if (!d2_r) return std::move(d2_r).error();
  const MatmulDims d2 = *d2_r;
  if (!accumulate) zero_fill(c.data, d2);
  MatmulGeneralContext gctx{d2, ap.data, bp.data, c.data};
  const bool unit_cols = d2.b_cs == 1 && d2.c_cs == 1;
  if (!split) {
    if (d2.m >= 2 && d2.k > 0 && d2.n > 0 && unit_cols) {
      gemm_blocked(gctx.a, gctx.b, gctx.c, 0, d2.m, d2);
    } else if (d2.m == 0 || d2.k == 0) {
      // nothing to add
    } else {
      for (u64 r = 0; r < d2.m; ++r) matmul_axpy_row_strided(gctx, r);
    }
  } else if (d2.n > 0 && d2.k > 0 && unit_cols) {
    const u64 items = (d2.m + 31) / 32;
    detail::for_each_item_range(items, [&](u64 first, u64 end) {
      for (u64 t = first; t < end; ++t) gemm_blocked(gctx.a, gctx.b, gctx.c, 32 * t, std::min(32 * t + 32, d2.m), d2);
    });
  } else {
    detail::for_each_item_range(d2.m, [&](u64 first, u64 end) {
      for (u64 t = first; t < end; ++t) matmul_axpy_row_strided(gctx, t);
    });
  }
  return {};
}

namespace detail {

AxpyJobOf axpy_job_of(const MatView& a, const MatView& b, const MatViewMut& c) {
  if (!is_row_major(c.layout)) return {};
  auto dims = validate_matmul_layouts(a, b, c);
  if (!dims) return {std::nullopt, false, std::move(dims).error()};
  const MatmulDims& d = *dims;
  const bool a_rm = is_row_major(a.layout), a_cm = is_col_major(a.layout);
  const bool b_rm = is_row_major(b.layout), b_cm = is_col_major(b.layout);
  if ((a_rm && b_cm) || !b_rm || !(a_rm || a_cm)) return {};  // the dot route, or the general one
  const bool split = runs_split(d);
  if (split && d.n == 1) return {};
  const MatmulRowsContext rows{a.data, b.data, c.data, d.m, d.k, d.n, d.a_off, d.b_off, d.c_off, false};
  tavrel::GemmRowUpdateArgs g = row_update_args(rows, !a_rm, 0, d.m);
  g.c_zero = true;
  return {g, split, std::nullopt};
}

bool splits_unpacked(const tavrel::GemmRowUpdateArgs& job) { return zuna::splits_unpacked(job.m, job.k, job.n); }

void run_unpacked_split(const tavrel::GemmRowUpdateArgs* jobs, u64 count) {
  if (count == 0) return;
  if (palvar::on_worker_thread() || palvar::IndexedRegion::inside()) {
    for (u64 j = 0; j < count; ++j) run_axpy_job(jobs[j]);
    return;
  }
  const u64 m = jobs[0].m;
  const u64 workers = palvar::global_executor_core().worker_count();
  // A band is worth a part of its own from about 2^17 multiply-adds on (a few microseconds; the calling thread
  // takes the bands no helper has started): 96^3 best 10.6-11.1 -> 8.6-8.8 us and median 15-17 -> 12 us, 128^3
  // best 16.1 -> 14.1 us against bands of 2^18, load 3. Products below 2^19 (the smallest that split) take one
  // band on the calling thread: two bands of 64^3 gained 1.4 us at best but lost 3 us at the 90th percentile
  // (a helper that has started the second band late holds the call).
  const u64 work = product_work(m, jobs[0].k, jobs[0].n);
  u64 wanted = work < kOneBandWork ? 1 : std::max<u64>(1, std::min(wanted_tiles(workers, work), work / kMinBandWork));
  if (count > 1) {
    const u64 parts = palvar::part_count(workers, ~u64{0} - 1);
    wanted = std::max<u64>(1, std::min(wanted, (kStackBandsPerPart * parts + count - 1) / count));
  }
  const u64 height = count == 1 ? balanced_block_rows(m, wanted, workers, 1) : even_block_rows(m, wanted);
  const u64 bands = (m + height - 1) / height;
  u64 all_work = 0;
  if (__builtin_mul_overflow(work, count, &all_work)) all_work = ~u64{0};
  for_each_claimed_tile(bands * count, all_work, [&](u64 t) {
    tavrel::GemmRowUpdateArgs g = jobs[t / bands];
    const u64 r0 = (t % bands) * height, r1 = std::min(m, r0 + height);
    g.a += static_cast<i64>(r0) * g.a_rs;
    g.c += static_cast<i64>(r0) * g.ldc;
    g.m = r1 - r0;
    run_axpy_job(g);
  });
}

void run_axpy_job(const tavrel::GemmRowUpdateArgs& job) {
  const tavrel::GemmKernels& kernels = tavrel::gemm_kernels();
  if (zuna::runs_unpacked(job.m, job.k, job.n)) {
    kernels.row_update_small(job);
    return;
  }
  tavrel::GemmRowUpdateArgs g = job;
  if (g.c_zero)
    for (u64 i = 0; i < g.m; ++i) std::fill_n(g.c + static_cast<i64>(i) * g.ldc, g.n, 0.0);
  g.c_zero = false;
  if (g.k > 0) kernels.row_update(g);
}

}  // namespace detail

Result<void> matmul_into(const MatView& a, const MatView& b, const MatViewMut& c) {
  if (is_row_major(c.layout)) return route_matmul(a, b, c, false);
  if (is_col_major(c.layout)) {
    const MatView bt{b.data, b.len, transpose(b.layout)};
    const MatView at{a.data, a.len, transpose(a.layout)};
    const MatViewMut ct{c.data, c.len, transpose(c.layout)};
    return route_matmul(bt, at, ct, false);
  }
  OwnedMatrix tmp;
  tmp.allocate_zeroed(c.layout.shape[0], c.layout.shape[1]);
  if (auto r = route_matmul(a, b, tmp.view_mut(), false); !r) return r;
  // The temporary fits by construction; C itself must fit its storage and may not alias before anything is
  // copied into it.
  if (auto r = c.layout.check_storage_len(c.len); !r) return r;
  if (has_zero_stride_alias(c.layout)) return ZunaError::storage_error(kAliasText);
  detail::copy_back(tmp, c);
  return {};
}

bool reads_as_row_major_copies(const ZunaLayout<2>& a, const ZunaLayout<2>& b, const ZunaLayout<2>& c) noexcept {
  if (packs_b_by_columns(a, b, c)) return true;
  if (column_dots_case(a, b, c)) return true;
  if (!is_row_major(c) || !is_row_major(b)) return false;
  if (is_row_major(a)) return true;
  // A column-major A with a B that is not column-major as well: the transposed-A axpy route adds the same terms
  // in the same order as the axpy route on A's copy (a B that is both, one row or one column, would send the
  // copy down the dot route).
  return is_col_major(a) && !is_col_major(b);
}

Result<void> matmul_into_as_row_major_copies(const MatView& a, const MatView& b, const MatViewMut& c) {
  if (packs_b_by_columns(a.layout, b.layout, c.layout)) return matmul_packing_b_by_columns(a, b, c);
  if (column_dots_case(a.layout, b.layout, c.layout)) {
    auto dims = validate_matmul_layouts(a, b, c);
    if (!dims) return std::move(dims).error();
    column_dots(*dims, a.data, b.data, c.data);
    return {};
  }
  return route_matmul(a, b, c, false);
}

}  // namespace zuna
