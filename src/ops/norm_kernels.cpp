#include "ops/norm_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "runtime/palvar/parallel_for.hpp"
#include "strided/slice.hpp"

namespace orlix_ops {

using orlix::ShapeVec;
using orlix::TensorData;
using u64 = std::uint64_t;

namespace {
std::atomic<bool> g_fused_passes{true};
}  // namespace

bool fused_norm_passes_enabled() noexcept { return g_fused_passes.load(std::memory_order_relaxed); }
void set_fused_norm_passes(bool enabled) noexcept { g_fused_passes.store(enabled, std::memory_order_relaxed); }

namespace {

// Below this many elements a pass runs on the calling thread.
constexpr u64 kParallelElements = 1 << 16;
// Columns whose folds one work item carries side by side.
constexpr u64 kColumnBlock = 64;
// Row passes that need a scratch row work on at most this many blocks of consecutive rows, one scratch row each.
constexpr u64 kRowBlocks = 256;
// Rows ahead of the one being folded whose segments a column pass asks the caches for.
constexpr u64 kAheadRows = 6;
// Channels one item of the per-channel folds carries at most.
constexpr u64 kChannelBlock = 16;
// Values of the channel rows one item of those folds keeps at most (they stay in the core's own caches).
constexpr u64 kBlockScratch = 32'768;
// Elements per item of the flat passes.
constexpr u64 kCopyChunk = 32'768;

// f(i) for every item, in parallel when the pass is large enough.
template <class F>
void for_items(u64 items, u64 elements, const F& f) {
  if (items < 2 || elements < kParallelElements) {
    for (u64 i = 0; i < items; ++i) f(i);
    return;
  }
  palvar::for_each_index_with(items, [&](u64 i) { f(i); });
}

double* out_of(TensorData& t) { return t.mut_elements().data(); }

// Doubles between the first touches of a new buffer: one per page of the smallest size the system maps.
constexpr u64 kPageDoubles = 4096 / sizeof(double);
// Doubles per item of the first-touch pass: a 2 MiB run, one large page where the system gives them.
constexpr u64 kTouchRun = (2u << 20) / sizeof(double);

// Touches every page of a new buffer, consecutive runs per worker, so the system provides (and clears) its pages
// in parallel, each page on one thread, before a pass whose workers each write all over the buffer. The values
// written are overwritten by that pass.
void first_touch(std::span<double> target) {
  const u64 n = target.size();
  if (n < kParallelElements) return;
  double* t = target.data();
  for_items((n + kTouchRun - 1) / kTouchRun, n, [&](u64 k) {
    const u64 end = std::min(n, (k + 1) * kTouchRun);
    for (u64 i = k * kTouchRun; i < end; i += kPageDoubles) t[i] = 0.0;
  });
}

// The bits by which adding 0.0 changes v (none unless v is -0.0 or a signalling NaN).
inline std::uint64_t zero_add_change(double v) noexcept {
  return std::bit_cast<std::uint64_t>(0.0 + v) ^ std::bit_cast<std::uint64_t>(v);
}

}  // namespace

// ---- rows --------------------------------------------------------------------------------------------------------

namespace {

// The statistics of every row of a dense [R, W] matrix: mean = sum_slice(row) / W, c = x − mean,
// var = sum_slice(c · c) / W, inv_std = 1 / sqrt(var + eps). `scratch(r)` is a row of W writable values the pass
// may use (it holds c · c afterwards); finish(r, mean, inv_std) then writes the row's results.
template <class Scratch, class Finish>
void row_statistics(std::span<const double> x, u64 rows, u64 width, double eps, const Scratch& scratch,
                    const Finish& finish) {
  const double w_count = static_cast<double>(width);
  for_items(rows, rows * width, [&](u64 r) {
    const double* xr = x.data() + r * width;
    double* sq = scratch(r);
    const double mean = zuna::sum_slice({xr, width}) / w_count;
    for (u64 j = 0; j < width; ++j) {
      const double c = xr[j] - mean;
      sq[j] = c * c;
    }
    const double var = zuna::sum_slice({sq, width}) / w_count;
    finish(r, xr, mean, 1.0 / std::sqrt(var + eps));
  });
}

}  // namespace

RowNormPasses layer_norm_rows(std::span<const double> x, u64 rows, u64 width, double eps,
                              std::span<const double> weight, std::span<const double> bias) {
  RowNormPasses out{TensorData::uninit(ShapeVec{rows, width}), TensorData::uninit(ShapeVec{rows, 1}),
                    TensorData::uninit(ShapeVec{rows, 1})};
  double* y = out_of(out.y);
  double* mu = out_of(out.mean);
  double* inv = out_of(out.inv_std);
  row_statistics(x, rows, width, eps, [&](u64 r) { return y + r * width; },
                 [&](u64 r, const double* xr, double mean, double r_std) {
                   mu[r] = mean;
                   inv[r] = r_std;
                   double* yr = y + r * width;
                   for (u64 j = 0; j < width; ++j) yr[j] = ((xr[j] - mean) * r_std) * weight[j] + bias[j];
                 });
  return out;
}

namespace {

// The rows of a group or instance normalisation (see group_affine_rows), per row: out, and with `Recorded` also the
// statistics. The row of out is the scratch row of the statistics until its values are written.
template <bool Recorded>
void group_rows(std::span<const double> x, u64 rows, u64 width, double eps, u64 groups, u64 positions,
                std::span<const double> weight, std::span<const double> bias, double* mu, double* inv, double* out) {
  const u64 per_group = width / positions;  // channels in one row
  row_statistics(x, rows, width, eps, [&](u64 r) { return out + r * width; },
                 [&](u64 r, const double* xr, double mean, double r_std) {
                   if constexpr (Recorded) {
                     mu[r] = mean;
                     inv[r] = r_std;
                   }
                   double* orow = out + r * width;
                   const u64 c0 = (r % groups) * per_group;
                   for (u64 k = 0; k < per_group; ++k) {
                     const double w = weight[c0 + k], b = bias[c0 + k];
                     for (u64 i = k * positions; i < (k + 1) * positions; ++i) {
                       const double unit = ((xr[i] - mean) * r_std) * 1.0 + 0.0;
                       orow[i] = unit * w + b;
                     }
                   }
                 });
}

}  // namespace

TensorData group_affine_rows(std::span<const double> x, u64 rows, u64 width, double eps, u64 groups, u64 positions,
                             std::span<const double> weight, std::span<const double> bias) {
  TensorData out = TensorData::uninit(ShapeVec{rows, width});
  group_rows<false>(x, rows, width, eps, groups, positions, weight, bias, nullptr, nullptr, out_of(out));
  return out;
}

GroupRowPasses group_affine_rows_recorded(std::span<const double> x, u64 rows, u64 width, double eps, u64 groups,
                                          u64 positions, std::span<const double> weight,
                                          std::span<const double> bias) {
  const ShapeVec column{rows, 1};
  GroupRowPasses p{TensorData::uninit(column), TensorData::uninit(column), TensorData::uninit(ShapeVec{rows, width})};
  group_rows<true>(x, rows, width, eps, groups, positions, weight, bias, out_of(p.mean), out_of(p.inv_std),
                   out_of(p.out));
  return p;
}

TensorData group_unit_rows(std::span<const double> x, std::span<const double> mean, std::span<const double> inv_std,
                           u64 rows, u64 width) {
  TensorData y = TensorData::uninit(ShapeVec{rows, width});
  double* out = out_of(y);
  for_items(rows, rows * width, [&](u64 r) {
    const double* xr = x.data() + r * width;
    double* yr = out + r * width;
    const double mu = mean[r], rs = inv_std[r];
    for (u64 j = 0; j < width; ++j) yr[j] = ((xr[j] - mu) * rs) * 1.0 + 0.0;
  });
  return y;
}

namespace {

// The input gradient of one row of a layer normalisation (see layer_norm_rows_input_grad), upstream gr and input xr
// of `width` values, stored into dr as `how` says; sr is a scratch row of width values.
void row_input_grad(const double* gr, const double* xr, const double* weight, u64 width, double mu, double rs,
                    double count, double* sr, double* dr, GradStore how) {
  const bool accumulate = how == GradStore::add;
  for (u64 j = 0; j < width; ++j) sr[j] = gr[j] * weight[j];
  const double a = zuna::sum_slice({sr, width});
  for (u64 j = 0; j < width; ++j) sr[j] = sr[j] * ((xr[j] - mu) * rs);
  const double q = zuna::sum_slice({sr, width});
  for (u64 j = 0; j < width; ++j) {
    const double s = gr[j] * weight[j];
    const double h = (xr[j] - mu) * rs;
    const double v = ((s * count - (h * q + a)) * rs) / count;
    dr[j] = (accumulate ? dr[j] : 0.0) + v;
  }
}

}  // namespace

void layer_norm_rows_input_grad(std::span<const double> g, std::span<const double> x, std::span<const double> mean,
                                std::span<const double> inv_std, std::span<const double> weight, u64 rows, u64 width,
                                double count, std::span<double> target, GradStore how) {
  // The rows of s = g · w and of s · x_hat pass through a scratch row of their block for their sums; s and x_hat
  // are formed again for the result (the same products, the same bits).
  const u64 blocks = std::min(rows, kRowBlocks);
  TensorData scratch = TensorData::uninit(ShapeVec{blocks, width});
  double* rows_scratch = out_of(scratch);
  double* d = target.data();
  for_items(blocks, rows * width, [&](u64 blk) {
    double* sr = rows_scratch + blk * width;
    for (u64 r = blk * rows / blocks; r < (blk + 1) * rows / blocks; ++r) {
      const double* gr = g.data() + r * width;
      const double* xr = x.data() + r * width;
      double* dr = d + r * width;
      row_input_grad(gr, xr, weight.data(), width, mean[r], inv_std[r], count, sr, dr, how);
    }
  });
}

RowParamGrads layer_norm_param_grads(std::span<const double> g, std::span<const double> x,
                                     std::span<const double> mean, std::span<const double> inv_std, u64 rows,
                                     u64 width, bool weight, bool bias) {
  RowParamGrads out;
  if (weight) out.weight = TensorData::uninit(ShapeVec{width});
  if (bias) out.bias = TensorData::uninit(ShapeVec{width});
  double* dw = weight ? out_of(out.weight) : nullptr;
  double* db = bias ? out_of(out.bias) : nullptr;
  const u64 blocks = (width + kColumnBlock - 1) / kColumnBlock;
  for_items(blocks, rows * width, [&](u64 blk) {
    const u64 j0 = blk * kColumnBlock;
    const u64 w = std::min(kColumnBlock, width - j0);
    double aw[kColumnBlock], ab[kColumnBlock];
    for (u64 k = 0; k < w; ++k) {
      aw[k] = g[j0 + k] * ((x[j0 + k] - mean[0]) * inv_std[0]);
      ab[k] = g[j0 + k];
    }
    for (u64 r = 1; r < rows; ++r) {
      const double* gr = g.data() + r * width + j0;
      const double* xr = x.data() + r * width + j0;
      // The block's segments a few rows ahead (rows lie a whole width apart, beyond the hardware's stride
      // prediction when the width is large).
      if (r + kAheadRows < rows) {
        for (u64 k = 0; k < w; k += 8) {
          __builtin_prefetch(gr + kAheadRows * width + k);
          __builtin_prefetch(xr + kAheadRows * width + k);
        }
      }
      const double mu = mean[r], rs = inv_std[r];
      for (u64 k = 0; k < w; ++k) {
        aw[k] = aw[k] + gr[k] * ((xr[k] - mu) * rs);
        ab[k] = ab[k] + gr[k];
      }
    }
    if (dw != nullptr) std::copy(aw, aw + w, dw + j0);
    if (db != nullptr) std::copy(ab, ab + w, db + j0);
  });
  return out;
}

// ---- channels ----------------------------------------------------------------------------------------------------

namespace {

// Folds channel `ch` of a dense [N, C, S] value over the rows (n, i) of the channels-last matrix, in row order:
// the lane holds term(p) for the element positions p = (n · C + ch) · S + i; acc starts with the first term.
// `Lanes` independent folds of one element each run side by side (every term() returns them all).
template <class Term>
void fold_channel(u64 n, u64 c, u64 s, u64 ch, const Term& term, double* acc) {
  term(ch * s, acc, true);
  for (u64 b = 0; b < n; ++b) {
    const u64 line = (b * c + ch) * s;
    for (u64 i = (b == 0 ? 1 : 0); i < s; ++i) term(line + i, acc, false);
  }
}

// y = ((x − mean[c]) · inv_std[c]) · weight[c] + bias[c] over the channel-first lines of S values.
void normalize_lines(const double* x, u64 n, u64 c, u64 s, const double* mean, const double* inv_std,
                     std::span<const double> weight, std::span<const double> bias, double* y) {
  for_items(n * c, n * c * s, [&](u64 line) {
    const u64 ch = line % c;
    const double mu = mean[ch], r = inv_std[ch], w = weight[ch], b = bias[ch];
    const double* xl = x + line * s;
    double* yl = y + line * s;
    for (u64 i = 0; i < s; ++i) yl[i] = ((xl[i] - mu) * r) * w + b;
  });
}

}  // namespace

BatchNormTrainPasses batch_norm_train(std::span<const double> x, u64 n, u64 c, u64 s, double eps,
                                      std::span<const double> weight, std::span<const double> bias) {
  const u64 m = n * s;
  BatchNormTrainPasses out{TensorData::uninit(ShapeVec{n, c, s}), TensorData::uninit(ShapeVec{1, c}),
                           TensorData::uninit(ShapeVec{1, c}), TensorData::uninit(ShapeVec{1, c})};
  double* mean = out_of(out.mean);
  double* var = out_of(out.var);
  double* inv = out_of(out.inv_std);
  double* y = out_of(out.output);
  const double rows = static_cast<double>(m);
  // Statistics, one channel per item: the mean fold, then the fold of the squared centred values.
  for_items(c, m * c, [&](u64 ch) {
    double acc = 0.0;
    fold_channel(n, c, s, ch, [&](u64 p, double* a, bool first) { *a = first ? x[p] : *a + x[p]; }, &acc);
    const double mu = acc / rows;
    fold_channel(n, c, s, ch, [&](u64 p, double* a, bool first) {
      const double d = x[p] - mu;
      *a = first ? d * d : *a + d * d;
    }, &acc);
    const double v = acc / rows;
    mean[ch] = mu;
    var[ch] = v;
    inv[ch] = 1.0 / std::sqrt(v + eps);
  });
  // The output: x_hat = (x − mean) · inv_std, then the affine step.
  normalize_lines(x.data(), n, c, s, mean, inv, weight, bias, y);
  return out;
}

TensorData batch_norm_eval(std::span<const double> x, u64 n, u64 c, u64 s, std::span<const double> mean,
                           std::span<const double> inv_std, std::span<const double> weight,
                           std::span<const double> bias) {
  TensorData out = TensorData::uninit(ShapeVec{n, c, s});
  normalize_lines(x.data(), n, c, s, mean.data(), inv_std.data(), weight, bias, out_of(out));
  return out;
}

BatchNormGradSums batch_norm_grad_sums(std::span<const double> g, std::span<const double> x,
                                       std::span<const double> mean, std::span<const double> inv_std,
                                       std::span<const double> weight, u64 n, u64 c, u64 s) {
  BatchNormGradSums out{TensorData::uninit(ShapeVec{c}), TensorData::uninit(ShapeVec{c}),
                        TensorData::uninit(ShapeVec{c}), TensorData::uninit(ShapeVec{c})};
  double* sg = out_of(out.g);
  double* sgx = out_of(out.g_x_hat);
  double* sgh = out_of(out.gh);
  double* sghc = out_of(out.gh_centred);
  for_items(c, n * s * c, [&](u64 ch) {
    const double mu = mean[ch], r = inv_std[ch], w = weight[ch];
    double acc[4];
    fold_channel(n, c, s, ch, [&](u64 p, double* a, bool first) {
      const double gv = g[p];
      const double ce = x[p] - mu;
      const double gx = gv * (ce * r);
      const double gh = gv * w;
      const double ghc = gh * ce;
      if (first) {
        a[0] = gv, a[1] = gx, a[2] = gh, a[3] = ghc;
      } else {
        a[0] = a[0] + gv, a[1] = a[1] + gx, a[2] = a[2] + gh, a[3] = a[3] + ghc;
      }
    }, acc);
    sg[ch] = acc[0];
    sgx[ch] = acc[1];
    sgh[ch] = acc[2];
    sghc[ch] = acc[3];
  });
  return out;
}

void batch_norm_input_grad(std::span<const double> g, std::span<const double> x, std::span<const double> mean,
                           std::span<const double> weight, std::span<const double> inv_std,
                           std::span<const double> k1, std::span<const double> k2, u64 n, u64 c, u64 s,
                           std::span<double> target, GradStore how) {
  double* dx = target.data();
  for_items(n * c, n * c * s, [&](u64 line) {
    const u64 ch = line % c;
    const double mu = mean[ch], w = weight[ch], r = inv_std[ch], a = k1[ch], b = k2[ch];
    const double* gl = g.data() + line * s;
    const double* xl = x.data() + line * s;
    double* dl = dx + line * s;
    if (how == GradStore::add) {
      for (u64 i = 0; i < s; ++i) dl[i] = dl[i] + (((gl[i] * w) * r + (xl[i] - mu) * b) - a);
    } else {
      for (u64 i = 0; i < s; ++i) dl[i] = 0.0 + (((gl[i] * w) * r + (xl[i] - mu) * b) - a);
    }
  });
}

// ---- per-channel scale and shift -------------------------------------------------------------------------------

void channel_affine(std::span<const double> x, u64 n, u64 c, u64 s, std::span<const double> weight,
                    std::span<const double> bias, std::span<double> scaled, std::span<double> out) {
  for_items(n * c, n * c * s, [&](u64 line) {
    const u64 ch = line % c;
    const double w = weight[ch], b = bias[ch];
    const double* xl = x.data() + line * s;
    double* sl = scaled.data() + line * s;
    double* ol = out.data() + line * s;
    for (u64 i = 0; i < s; ++i) {
      const double v = xl[i] * w;
      sl[i] = v;
      ol[i] = v + b;
    }
  });
}

void copy_into(std::span<const double> g, std::span<double> target, GradStore how) {
  const u64 n = g.size();
  const u64 chunks = (n + kCopyChunk - 1) / kCopyChunk;
  for_items(chunks, n, [&](u64 k) {
    const u64 start = k * kCopyChunk, end = std::min(n, start + kCopyChunk);
    const double* gl = g.data();
    double* tl = target.data();
    if (how == GradStore::add) {
      for (u64 i = start; i < end; ++i) tl[i] = tl[i] + gl[i];
    } else {
      for (u64 i = start; i < end; ++i) tl[i] = 0.0 + gl[i];
    }
  });
}

namespace {

// g · w (or g itself, without w) over one line of `s` values, stored into tl as `how` says.
void scale_line(const double* gl, const double* w, u64 s, double* tl, GradStore how) {
  if (w == nullptr) {
    if (how == GradStore::add) {
      for (u64 i = 0; i < s; ++i) tl[i] = tl[i] + gl[i];
    } else {
      for (u64 i = 0; i < s; ++i) tl[i] = 0.0 + gl[i];
    }
    return;
  }
  const double wv = *w;
  if (how == GradStore::add) {
    for (u64 i = 0; i < s; ++i) tl[i] = tl[i] + gl[i] * wv;
  } else {
    for (u64 i = 0; i < s; ++i) tl[i] = 0.0 + gl[i] * wv;
  }
}

}  // namespace

void channel_scale_into(std::span<const double> g, std::span<const double> weight, u64 n, u64 c, u64 s,
                        std::span<double> target, GradStore how) {
  double* t = target.data();
  for_items(n * c, n * c * s, [&](u64 line) {
    scale_line(g.data() + line * s, weight.empty() ? nullptr : &weight[line % c], s, t + line * s, how);
  });
}

namespace {

// The spatial folds of one channel's row t of S values (the batch fold done): each axis of extent above 1 in order,
// the sequential fold of its lanes, or one slice sum where the lane is contiguous; the result goes to `sum`.
void fold_spatial(double* t, u64 s, std::span<const u64> spatial, double& sum) {
  u64 inner = s;  // the product of the extents after the axis being summed
  for (u64 e : spatial) {
    inner /= e;
    if (e <= 1) continue;
    if (inner == 1) {
      t[0] = zuna::sum_slice({t, e});
      continue;
    }
    for (u64 i0 = 0; i0 < inner; i0 += kColumnBlock) {
      const u64 w = std::min(kColumnBlock, inner - i0);
      double acc[kColumnBlock];
      std::copy(t + i0, t + i0 + w, acc);
      for (u64 l = 1; l < e; ++l) {
        const double* lane = t + l * inner + i0;
        for (u64 k = 0; k < w; ++k) acc[k] = acc[k] + lane[k];
      }
      std::copy(acc, acc + w, t + i0);
    }
  }
  sum = t[0];
}

}  // namespace

TensorData channel_sums(std::span<const double> g, std::span<const double> x, u64 n, u64 c,
                        std::span<const u64> spatial, bool* g_changed_by_zero, const ChannelScaleInto* scale_into,
                        TensorData* g_sums) {
  u64 s = 1;
  for (u64 e : spatial) s *= e;
  TensorData out = TensorData::uninit(ShapeVec{c});
  double* sums = out_of(out);
  const bool with_x = !x.empty();
  // The plain sums of g beside those of g · x.
  double* plain = nullptr;
  if (with_x && g_sums != nullptr) {
    *g_sums = TensorData::uninit(ShapeVec{c});
    plain = out_of(*g_sums);
  }
  // The scale of channel ch for the stored gradient, or null for g itself.
  const auto weight_of = [&](u64 ch) -> const double* {
    return scale_into == nullptr || scale_into->weight.empty() ? nullptr : &scale_into->weight[ch];
  };
  // The batch axis is a contiguous lane only with one channel of one position: its N terms are gathered for one
  // slice sum.
  if (n > 1 && c * s == 1) {
    TensorData terms = TensorData::uninit(ShapeVec{plain != nullptr ? 2 * n : n});
    double* t = out_of(terms);
    std::uint64_t change = 0;
    for (u64 b = 0; b < n; ++b) {
      t[b] = with_x ? g[b] * x[b] : g[b];
      if (plain != nullptr) t[n + b] = g[b];
      change |= zero_add_change(g[b]);
      if (scale_into != nullptr) scale_line(&g[b], weight_of(0), 1, &scale_into->target[b], scale_into->how);
    }
    sums[0] = zuna::sum_slice({t, n});
    if (plain != nullptr) plain[0] = zuna::sum_slice({t + n, n});
    if (g_changed_by_zero != nullptr) *g_changed_by_zero = change != 0;
    return out;
  }
  // One row of S values per channel (two with the plain sums): the batch fold, then the spatial folds in place
  // (each output is written at or before the first position its own lane reads, and after every later lane's
  // reads of it). An item folds a block of neighbouring channels sample by sample, so it reads one contiguous run
  // per sample; there are at least eight items when there are as many channels.
  TensorData scratch = TensorData::uninit(ShapeVec{plain != nullptr ? 2 * c : c, s});
  double* rows = out_of(scratch);
  double* plain_rows = plain != nullptr ? rows + c * s : nullptr;
  const u64 block = std::max<u64>(1, std::min({kChannelBlock, (c + 7) / 8, kBlockScratch / s}));
  const bool scan = g_changed_by_zero != nullptr;
  std::atomic<bool> changed{false};
  if (scale_into != nullptr && scale_into->how == GradStore::first) first_touch(scale_into->target);
  for_items((c + block - 1) / block, n * c * s, [&](u64 item) {
    const u64 c0 = item * block, c1 = std::min(c, c0 + block);
    std::uint64_t change = 0;
    for (u64 b = 0; b < n; ++b) {
      for (u64 ch = c0; ch < c1; ++ch) {
        double* t = rows + ch * s;
        const u64 offset = (b * c + ch) * s;
        const double* gb = g.data() + offset;
        const double* xb = with_x ? x.data() + offset : nullptr;
        if (b == 0) {
          if (with_x) {
            for (u64 i = 0; i < s; ++i) t[i] = gb[i] * xb[i];
          } else {
            std::copy(gb, gb + s, t);
          }
        } else if (with_x) {
          for (u64 i = 0; i < s; ++i) t[i] = t[i] + gb[i] * xb[i];
        } else {
          for (u64 i = 0; i < s; ++i) t[i] = t[i] + gb[i];
        }
        if (plain_rows != nullptr) {
          double* p = plain_rows + ch * s;
          if (b == 0) {
            std::copy(gb, gb + s, p);
          } else {
            for (u64 i = 0; i < s; ++i) p[i] = p[i] + gb[i];
          }
        }
        if (scan) {
          for (u64 i = 0; i < s; ++i) change |= zero_add_change(gb[i]);
        }
        if (scale_into != nullptr)
          scale_line(gb, weight_of(ch), s, scale_into->target.data() + offset, scale_into->how);
      }
    }
    for (u64 ch = c0; ch < c1; ++ch) {
      fold_spatial(rows + ch * s, s, spatial, sums[ch]);
      if (plain_rows != nullptr) fold_spatial(plain_rows + ch * s, s, spatial, plain[ch]);
    }
    if (change != 0) changed.store(true, std::memory_order_relaxed);
  });
  if (g_changed_by_zero != nullptr) *g_changed_by_zero = changed.load(std::memory_order_relaxed);
  return out;
}

GroupNormGrads group_norm_grads(std::span<const double> g, std::span<const double> x, std::span<const double> mean,
                                std::span<const double> inv_std, std::span<const double> scale,
                                std::span<const double> row_weight, u64 n, u64 c, std::span<const u64> spatial,
                                u64 groups, double count) {
  u64 s = 1;
  for (u64 e : spatial) s *= e;
  const u64 per_group = c / groups, width = per_group * s;
  const ShapeVec values{n, c, s};
  GroupNormGrads out{TensorData::uninit(ShapeVec{c}), TensorData::uninit(ShapeVec{c}), TensorData::uninit(values),
                     TensorData::uninit(values)};
  double* plain = out_of(out.shift_sums);
  double* sums = out_of(out.scale_sums);
  double* d1 = out_of(out.d1);
  double* d2 = out_of(out.d2);
  // Per channel the folds of g · y and of g over the batch (then the spatial folds in place, as channel_sums does);
  // per group a row of width values for the row sums.
  TensorData scratch = TensorData::uninit(ShapeVec{2 * c * s + groups * width});
  double* rows = out_of(scratch);
  double* plain_rows = rows + c * s;
  double* row_scratch = plain_rows + c * s;
  // Both outputs are written group by group within every sample: their pages are touched first in runs per worker.
  first_touch(out.d1.mut_elements());
  first_touch(out.d2.mut_elements());
  std::atomic<bool> changed{false};
  // One item per group: its channels sample by sample, then the sample's row of the group.
  for_items(groups, n * c * s, [&](u64 k) {
    std::uint64_t change = 0;
    double* sr = row_scratch + k * width;
    for (u64 b = 0; b < n; ++b) {
      const u64 r = b * groups + k;
      const double mu = mean[r], rs = inv_std[r];
      const u64 row_start = (b * c + k * per_group) * s;
      for (u64 ch = k * per_group; ch < (k + 1) * per_group; ++ch) {
        const u64 offset = (b * c + ch) * s;
        const double* gl = g.data() + offset;
        const double* xl = x.data() + offset;
        double* t = rows + ch * s;
        double* p = plain_rows + ch * s;
        double* dl = d1 + offset;
        const double w = scale[ch];
        if (b == 0) {
          for (u64 i = 0; i < s; ++i) {
            t[i] = gl[i] * (((xl[i] - mu) * rs) * 1.0 + 0.0);
            p[i] = gl[i];
          }
        } else {
          for (u64 i = 0; i < s; ++i) {
            t[i] = t[i] + gl[i] * (((xl[i] - mu) * rs) * 1.0 + 0.0);
            p[i] = p[i] + gl[i];
          }
        }
        for (u64 i = 0; i < s; ++i) {
          change |= zero_add_change(gl[i]);
          dl[i] = 0.0 + gl[i] * w;
        }
      }
      // The row's input gradient over the values of d1 just stored.
      row_input_grad(d1 + row_start, x.data() + row_start, row_weight.data(), width, mu, rs, count, sr,
                     d2 + row_start, GradStore::first);
    }
    for (u64 ch = k * per_group; ch < (k + 1) * per_group; ++ch) {
      fold_spatial(rows + ch * s, s, spatial, sums[ch]);
      fold_spatial(plain_rows + ch * s, s, spatial, plain[ch]);
    }
    if (change != 0) changed.store(true, std::memory_order_relaxed);
  });
  out.g_changed_by_zero = changed.load(std::memory_order_relaxed);
  return out;
}

}  // namespace orlix_ops
