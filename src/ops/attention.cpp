// The attention kernels: attention_forward_chunk (a block of query rows: probabilities and output rows),
// attention_backward_chunk_a (a block of query rows: score gradients and dq) and attention_backward_chunk_b (a
// block of key rows: dk and dv). A block holds up to kRowBlock rows of one batch item. The backward runs every
// chunk_a before any chunk_b of the same batch item, either phase by phase over all items (score gradients in one
// [B, Lq, Lk] buffer) or item by item (each item's score gradients in a buffer of the thread's own).
//
// Summation orders are fixed per element: scores and dP by Float::dot_slice (the dot member's own steps, in
// register tiles of several rows by several keys), the softmax sum over keys in order, and every output, dq, dk
// and dv element as acc = product + acc over the key (or query) index in order. The four products of that form
// run through the sequential-depth product (attention_kernels.hpp), which keeps a tile of a block's sums in
// registers and shares each row load between the rows of the block; neither changes any element's order of terms.
#include "ops/attention.hpp"

#include "alloc/dwellmire.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/dtype.hpp"
#include "ops/detail/conv_common.hpp"
#include "ops/detail/attention_kernels.hpp"
#include "ops/detail/index_util.hpp"
#include "simd/slice.hpp"

namespace orlix_ops {

namespace {

using nn_detail::fail;
using nn_detail::require_eq;
using nn_detail::require_fits;
using nn_detail::require_rank;
using nn_detail::require_shape;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Where the rows of batch item b of an operand lie: item b is head b % heads of sequence b / heads, its first row
// at (b / heads) · outer + (b % heads) · inner and its rows `row` elements apart. A dense [B, L, D] operand is one
// head per item (outer L·D, row D); the heads of a [B, L, H·D] projection are H items of D columns each (outer
// L·H·D, inner D, row H·D).
struct ItemRows {
  std::uint64_t heads = 1, outer = 0, inner = 0, row = 0;
  std::uint64_t base(std::uint64_t b) const { return (b / heads) * outer + (b % heads) * inner; }
  // `heads` items of `cols` columns side by side in every row of `rows`-row sequences.
  static ItemRows heads_of(std::uint64_t heads, std::uint64_t rows, std::uint64_t cols) {
    return {heads, rows * heads * cols, cols, heads * cols};
  }
};

struct AttentionForwardContext {
  const double* q;
  const double* k;
  const double* v;
  double* out;
  ItemRows qi, ki, vi, oi;
  double* p;  // the [B, Lq, Lk] probabilities, or null when the call keeps none (each block then uses scratch)
  std::uint64_t lq, lk, d, dv;
  double scale;
  bool causal;
  // mask
  const double* mask = nullptr;
  bool mask_per_batch = false;
  std::uint64_t mask_group = 1;  // B / F
  std::uint64_t mask_off = 0, mask_st0 = 0, mask_st1 = 0;
  void (*scale_row)(std::span<double> row, double alpha) noexcept;  // the scale member of the slice kernels
  const nn_detail::AttentionKernels* kern;                            // the members of the process's set
};

// Rows per work item; blocks never cross a batch item.
constexpr std::uint64_t kRowBlock = 16;

// The backward shares out whole batch items from this many on, when one item's score gradients fit a per-thread
// buffer of kItemScoresMax elements.
constexpr std::uint64_t kItemsForWholeItems = 32;
constexpr std::uint64_t kItemScoresMax = std::uint64_t{1} << 18;

std::uint64_t blocks_per_batch(std::uint64_t rows) { return (rows + kRowBlock - 1) / kRowBlock; }

// Block `item` of the rows of every batch entry: its entry b, its first row within the entry and overall, and
// its row count.
struct RowBlock {
  std::uint64_t b, first, r0, rows;
};

RowBlock row_block(std::uint64_t lq, std::uint64_t item) {
  const std::uint64_t per_batch = blocks_per_batch(lq);
  const std::uint64_t b = item / per_batch;
  const std::uint64_t i0 = (item % per_batch) * kRowBlock;
  return {b, i0, b * lq + i0, std::min(kRowBlock, lq - i0)};
}

// The keys the causal rule leaves to query row i (all of them without it).
std::uint64_t kept_keys(const AttentionForwardContext& c, std::uint64_t i) {
  return c.causal ? std::min(i + 1, c.lk) : c.lk;
}

// Exclusions, scale, softmax and probability row r, over `prow`, which holds the dot products of row r with
// (at least) the keys the causal rule leaves it.
void attention_forward_row(const AttentionForwardContext& c, std::uint64_t r, double* prow) {
  const std::uint64_t b = r / c.lq;
  const std::uint64_t count = kept_keys(c, r % c.lq);
  if (c.mask == nullptr) {
    for (std::uint64_t j = 0; j < count; ++j) prow[j] = prow[j] * c.scale;
    for (std::uint64_t j = count; j < c.lk; ++j) prow[j] = kNegInf;
  } else {
    for (std::uint64_t j = 0; j < c.lk; ++j) {
      if (j >= count) {
        prow[j] = kNegInf;
      } else if (c.mask[c.mask_off + (c.mask_per_batch ? (b / c.mask_group) * c.mask_st0 + j * c.mask_st1
                                                       : j * c.mask_st0)] == 0.0) {
        prow[j] = kNegInf;
      } else {
        prow[j] = prow[j] * c.scale;
      }
    }
  }
  // The largest score (NaN never is), eight lanes at a time and then across them. Equal scores are the same
  // value except for the sign of a zero, and m is read only as prow[j] - m, whose exponential is 1 for every
  // zero difference; so the probabilities do not depend on which of them is found first.
  double lanes[8] = {kNegInf, kNegInf, kNegInf, kNegInf, kNegInf, kNegInf, kNegInf, kNegInf};
  std::uint64_t j8 = 0;
  for (; j8 + 8 <= c.lk; j8 += 8)
    for (std::uint64_t l = 0; l < 8; ++l) lanes[l] = prow[j8 + l] > lanes[l] ? prow[j8 + l] : lanes[l];
  double m = kNegInf;
  for (double v : lanes)
    if (v > m) m = v;
  for (std::uint64_t j = j8; j < c.lk; ++j)
    if (prow[j] > m) m = prow[j];
  double sum = 0.0;
  // The keys past the causal count hold -inf: with a finite largest score their exponential is exactly +0.0, which
  // leaves the sum as it is, so they take +0.0 without the call.
  const std::uint64_t called = std::isfinite(m) ? count : c.lk;
  for (std::uint64_t j = 0; j < called; ++j) {
    const double e = std::exp(prow[j] - m);
    prow[j] = e;
    sum += e;
  }
  for (std::uint64_t j = called; j < c.lk; ++j) prow[j] = 0.0;
  const double inv = 1.0 / sum;
  c.scale_row(std::span<double>(prow, c.lk), inv);
}

double* scratch(std::uint64_t n);

// Block `item` of query rows: their scores (for the keys any row of the block keeps), probability rows, then
// output = P · V over the block.
void attention_forward_chunk(const AttentionForwardContext& c, std::uint64_t item) {
  const auto [b, i0, r0, rows] = row_block(c.lq, item);
  double* const block = c.p != nullptr ? c.p + r0 * c.lk : scratch(kRowBlock * c.lk);
  c.kern->score_block(c.q + c.qi.base(b) + i0 * c.qi.row, c.qi.row, rows, c.k + c.ki.base(b), c.ki.row,
                      kept_keys(c, i0 + rows - 1), c.d, block, c.lk);
  for (std::uint64_t r = 0; r < rows; ++r) attention_forward_row(c, r0 + r, block + r * c.lk);
  nn_detail::SeqGemmArgs g;
  g.m = rows;
  g.n = c.dv;
  g.k = c.lk;
  g.a = block;
  g.a_rs = c.lk;
  g.a_cs = 1;
  g.b = c.v + c.vi.base(b);
  g.ldb = c.vi.row;
  g.c = c.out + c.oi.base(b) + i0 * c.oi.row;
  g.ldc = c.oi.row;
  c.kern->seq_gemm(g);
}

struct AttentionBackwardContext {
  const double* g;
  const double* q;
  const double* k;
  const double* v;
  const double* p;
  // Where each batch item's rows of g, q, k and v lie, and those of dq, dk and dv (laid out as q, k and v).
  ItemRows gi, qi, ki, vi;
  double* ds;                         // the score gradients: batch item b's rows from ds + b · ds_batch_stride
  std::uint64_t ds_batch_stride = 0;  // lq · lk for one buffer of every item; 0 for one item's own rows
  double* dq = nullptr;
  double* dk = nullptr;
  double* dv = nullptr;
  std::uint64_t lq, lk, d, dvn;
  double scale;
  bool write = false;  // targets are written (new tensors) instead of added into
  const nn_detail::AttentionKernels* kern;
};

// Per-thread scratch rows; every element used is written before it is read. Their size follows the operands, so a
// refusal fails the call ("memory allocation of <bytes> bytes failed") and leaves the rows as they were.
using ScratchRows = std::vector<double, dwellmire::BufferStdAllocator<double>>;
thread_local ScratchRows tls_scratch;

double* scratch(std::uint64_t n) {
  if (tls_scratch.size() < n) tls_scratch.resize(n);
  return tls_scratch.data();
}

// Block `item` of query rows: dP over the block (written where dS goes), then per row its sum against P and dS
// in place, then t = dS · K over the block, dq += t · scale.
void attention_backward_chunk_a(const AttentionBackwardContext& c, std::uint64_t item) {
  const auto [b, i0, r0, rows] = row_block(c.lq, item);
  double* t = scratch(kRowBlock * c.d);
  double* const ds = c.ds + b * c.ds_batch_stride + i0 * c.lk;
  c.kern->score_block(c.g + c.gi.base(b) + i0 * c.gi.row, c.gi.row, rows, c.v + c.vi.base(b), c.vi.row, c.lk, c.dvn,
                      ds, c.lk);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const double* prow = c.p + (r0 + r) * c.lk;
    double* dsrow = ds + r * c.lk;
    double gsum;
    c.kern->dots(prow, dsrow, 0, 1, c.lk, &gsum);
    for (std::uint64_t j = 0; j < c.lk; ++j) dsrow[j] = (dsrow[j] - gsum) * prow[j];
  }
  if (c.dq == nullptr) return;
  nn_detail::SeqGemmArgs g;
  g.m = rows;
  g.n = c.d;
  g.k = c.lk;
  g.a = ds;
  g.a_rs = c.lk;
  g.a_cs = 1;
  g.b = c.k + c.ki.base(b);
  g.ldb = c.ki.row;
  g.c = t;
  g.ldc = c.d;
  c.kern->seq_gemm(g);
  for (std::uint64_t r = 0; r < rows; ++r) {
    double* dqrow = c.dq + c.qi.base(b) + (i0 + r) * c.qi.row;
    const double* trow = t + r * c.d;
    if (c.write) {
      for (std::uint64_t e = 0; e < c.d; ++e) dqrow[e] = trow[e] * c.scale;
    } else {
      for (std::uint64_t e = 0; e < c.d; ++e) dqrow[e] += trow[e] * c.scale;
    }
  }
}

// Block `item` of key rows: h = dSᵀ · Q and w = Pᵀ · G over the block (sums over the query rows of the batch
// item in order), dk += h · scale and dv += w.
void attention_backward_chunk_b(const AttentionBackwardContext& c, std::uint64_t item) {
  const auto [b, j0, s0, rows] = row_block(c.lk, item);
  double* acc = scratch(kRowBlock * (c.d > c.dvn ? c.d : c.dvn));
  nn_detail::SeqGemmArgs g;
  g.m = rows;
  g.k = c.lq;
  g.a_rs = 1;
  g.a_cs = c.lk;
  g.c = acc;
  if (c.dk != nullptr && c.d > 0) {
    g.n = c.d;
    g.a = c.ds + b * c.ds_batch_stride + j0;
    g.b = c.q + c.qi.base(b);
    g.ldb = c.qi.row;
    g.ldc = c.d;
    c.kern->seq_gemm(g);
    for (std::uint64_t r = 0; r < rows; ++r) {
      double* dkrow = c.dk + c.ki.base(b) + (j0 + r) * c.ki.row;
      const double* hrow = acc + r * c.d;
      if (c.write) {
        for (std::uint64_t e = 0; e < c.d; ++e) dkrow[e] = hrow[e] * c.scale;
      } else {
        for (std::uint64_t e = 0; e < c.d; ++e) dkrow[e] += hrow[e] * c.scale;
      }
    }
  }
  if (c.dv != nullptr && c.dvn > 0) {
    g.n = c.dvn;
    g.a = c.p + b * c.lq * c.lk + j0;
    g.b = c.g + c.gi.base(b);
    g.ldb = c.gi.row;
    g.ldc = c.dvn;
    c.kern->seq_gemm(g);
    for (std::uint64_t r = 0; r < rows; ++r) {
      double* dvrow = c.dv + c.vi.base(b) + (j0 + r) * c.vi.row;
      const double* wrow = acc + r * c.dvn;
      if (c.write) {
        for (std::uint64_t e = 0; e < c.dvn; ++e) dvrow[e] = wrow[e];
      } else {
        for (std::uint64_t e = 0; e < c.dvn; ++e) dvrow[e] += wrow[e];
      }
    }
  }
}

// Per-thread rows of one batch item's score gradients (apart from `scratch`, which the phases use meanwhile).
thread_local ScratchRows tls_item_scores;

// Batch item `b` whole: phase A over its query blocks into the thread's own score-gradient rows, then phase B
// over its key blocks, each with the steps of the split phases.
void attention_backward_item(const AttentionBackwardContext& c, std::uint64_t b) {
  if (tls_item_scores.size() < c.lq * c.lk) tls_item_scores.resize(c.lq * c.lk);
  AttentionBackwardContext mine = c;
  mine.ds = tls_item_scores.data();
  mine.ds_batch_stride = 0;
  const std::uint64_t qblocks = blocks_per_batch(c.lq), kblocks = blocks_per_batch(c.lk);
  for (std::uint64_t x = 0; x < qblocks; ++x) attention_backward_chunk_a(mine, b * qblocks + x);
  for (std::uint64_t x = 0; x < kblocks; ++x) attention_backward_chunk_b(mine, b * kblocks + x);
}

// Runs `Kernel` over the blocks of `batches` batch items of `rows_per_batch` rows each: on the calling thread
// below 4,096 rows in all, else shared out block by block over the workers.
template <auto Kernel, class Ctx>
void run_blocks(std::uint64_t batches, std::uint64_t rows_per_batch, const Ctx& ctx) {
  const std::uint64_t items = batches * blocks_per_batch(rows_per_batch);
  if (items == 0) return;
  if (batches * rows_per_batch < nn_detail::kIndexParallelThreshold) {
    for (std::uint64_t i = 0; i < items; ++i) Kernel(ctx, i);
    return;
  }
  // Blocks are claimed one at a time by the calling thread and the workers that join it: a worker that starts
  // late or shares its core takes fewer blocks instead of holding the call up with a fixed share.
  detail::for_each_claimed_chunk(items, [&ctx](std::uint64_t i) { Kernel(ctx, i); });
}

const double* dense_data(const TensorData& t) { return t.storage.as_f64().data() + t.offset(); }

// A target the kernels add into: written in place when dense, else through a dense working copy that is
// written back through the target's layout afterwards.
class GradTarget {
 public:
  explicit GradTarget(TensorData* t) : target_(t) {
    if (t == nullptr) return;
    if (t->layout.is_dense_row_major()) {
      data_ = t->storage.make_mut().data() + t->offset();
    } else {
      work_ = t->contiguous();
      data_ = work_.storage.make_mut().data();
    }
  }
  double* data() const { return data_; }
  void finish() {
    if (target_ == nullptr || target_->layout.is_dense_row_major()) return;
    double* dst = target_->storage.make_mut().data();
    const auto& sh = target_->shape();
    const auto& st = target_->strides();
    std::uint64_t i = 0;
    for (std::uint64_t a = 0; a < sh[0]; ++a)
      for (std::uint64_t b = 0; b < sh[1]; ++b)
        for (std::uint64_t c = 0; c < sh[2]; ++c)
          dst[target_->offset() + a * st[0] + b * st[1] + c * st[2]] = data_[i++];
  }

 private:
  TensorData* target_;
  TensorData work_;
  double* data_ = nullptr;
};

// The extents of q (B, Lq, D), k (B, Lk, D) and v (B, Lk, Dv), after checking that they agree.
struct QkvExtents {
  std::uint64_t batch, lq, d, lk, dv;
};

// The same checks on the [B, L, D] extents of three operands of rank 3.
QkvExtents check_qkv_extents(const std::string& op, std::span<const std::uint64_t> q, std::span<const std::uint64_t> k,
                             std::span<const std::uint64_t> v) {
  const QkvExtents e{q[0], q[1], q[2], k[1], v[2]};
  require_eq(op + ": k batch extent must equal q's", k[0], e.batch);
  require_eq(op + ": k feature extent must equal q's", k[2], e.d);
  require_eq(op + ": v batch extent must equal q's", v[0], e.batch);
  require_eq(op + ": v key extent must equal k's", v[1], e.lk);
  return e;
}

QkvExtents check_qkv(const std::string& op, const TensorData& q, const TensorData& k, const TensorData& v) {
  require_rank(op, "q", q, 3);
  require_rank(op, "k", k, 3);
  require_rank(op, "v", v, 3);
  return check_qkv_extents(op, q.shape().span(), k.shape().span(), v.shape().span());
}

}  // namespace

namespace {

// The mask's checks, in their order, for B batch items of lk keys, and its fields of the context.
void set_mask(const std::string& op, const TensorData* mask, std::uint64_t B, std::uint64_t lk,
              AttentionForwardContext& c) {
  if (mask == nullptr) return;
  if (mask->rank() == 0) fail(op + ": mask must have at least one axis");
  require_fits(op, "mask", *mask);
  const auto& ms = mask->shape();
  c.mask_off = mask->offset();
  c.mask_st0 = mask->strides()[0];
  if (mask->rank() == 1) {
    require_eq(op + ": mask key extent must equal the key count", ms[0], lk);
  } else {
    require_eq(op + ": mask key extent must equal the key count", ms[1], lk);
    const std::uint64_t f = ms[0];
    if (f == 0 || f > B || B % f != 0)
      fail(op + ": mask batch extent " + std::to_string(f) + " must divide the batch extent " + std::to_string(B));
    c.mask_per_batch = true;
    c.mask_group = B / f;
    c.mask_st1 = mask->strides()[1];
  }
  c.mask = mask->storage.as_f64().data();
}

// The heads of a rank-3 operand [B, L, H·D] as its [B·H, L, D] extents; an operand of another rank, or whose last
// extent H does not divide, is a caller's fault.
std::array<std::uint64_t, 3> head_items(const TensorData& t, std::uint64_t heads) {
  const auto& s = t.shape();
  if (t.rank() != 3 || heads == 0 || s[2] % heads != 0)
    orlix::invariant_failure("sdp_attention_output_heads: operand of shape " + orlix::format_list(s) +
                             " is not [B, L, H·D] for H = " + std::to_string(heads));
  return {s[0] * heads, s[1], s[2] / heads};
}

// An operand as the kernels read it: in place when every row of its last axis is one run (stride 1), each batch
// entry's `heads` items then at their strides; else a dense copy.
struct ReadOperand {
  TensorData held;
  const double* data;
  ItemRows rows;
};

ReadOperand read_operand(const TensorData& t, std::uint64_t heads) {
  const auto& sh = t.shape();
  const auto& st = t.strides();
  const std::uint64_t w = sh[2] / heads;
  if (sh[2] <= 1 || st[2] == 1)  // (the stride of an axis of extent 1 is never read)
    return {t, t.storage.as_f64().data() + t.offset(), {heads, sh[0] > 1 ? st[0] : 0, w, sh[1] > 1 ? st[1] : 0}};
  TensorData dense = t.contiguous();
  const double* data = dense_data(dense);
  return {std::move(dense), data, ItemRows::heads_of(heads, sh[1], w)};
}

// The output [B, Lq, H·Dv] of q [B, Lq, H·D], k [B, Lk, H·D] and v [B, Lk, H·Dv] read as B·H items (one head of
// one sequence each; H = 1 is plain attention over [B, L, D] operands, checked as such), and the probabilities
// [B·H, Lq, Lk] when `keep_probabilities` (else an empty tensor: each block of rows keeps its own in per-thread
// scratch only until its output rows are made, with the same steps).
std::pair<TensorData, TensorData> attention_forward(const TensorData& q, const TensorData& k, const TensorData& v,
                                                    std::uint64_t heads, const TensorData* mask, bool causal,
                                                    double scale, bool keep_probabilities) {
  const std::string op = "sdp_attention";
  const QkvExtents e = heads == 1 ? check_qkv(op, q, k, v)
                                  : check_qkv_extents(op, head_items(q, heads), head_items(k, heads),
                                                      head_items(v, heads));
  const auto [B, lq, d, lk, dv] = e;
  require_fits(op, "q", q);
  require_fits(op, "k", k);
  require_fits(op, "v", v);

  AttentionForwardContext c{};
  set_mask(op, mask, B, lk, c);

  TensorData out = TensorData::uninit_3d({B / heads, lq, heads * dv});
  TensorData probs = keep_probabilities ? TensorData::uninit_3d({B, lq, lk}) : TensorData();
  const std::uint64_t rows = B * lq;
  if (rows == 0) return {std::move(out), std::move(probs)};

  const ReadOperand qr = read_operand(q, heads), kr = read_operand(k, heads), vr = read_operand(v, heads);
  c.q = qr.data;
  c.k = kr.data;
  c.v = vr.data;
  c.qi = qr.rows;
  c.ki = kr.rows;
  c.vi = vr.rows;
  c.out = out.storage.make_mut().data();
  c.oi = ItemRows::heads_of(heads, lq, dv);
  c.p = keep_probabilities ? probs.storage.make_mut().data() : nullptr;
  c.lq = lq;
  c.lk = lk;
  c.d = d;
  c.dv = dv;
  c.scale = scale;
  c.causal = causal;
  c.scale_row = tavrel::slice_kernels().scale;
  c.kern = &nn_detail::kAttentionKernels.current();
  run_blocks<&attention_forward_chunk>(B, lq, c);
  return {std::move(out), std::move(probs)};
}

}  // namespace

TensorData sdp_attention_output_heads(const TensorData& q, const TensorData& k, const TensorData& v,
                                      std::uint64_t heads, const TensorData* mask, bool causal, double scale) {
  return attention_forward(q, k, v, heads, mask, causal, scale, false).first;
}

std::pair<TensorData, TensorData> sdp_attention(const TensorData& q, const TensorData& k, const TensorData& v,
                                                const TensorData* mask, bool causal, double scale) {
  return attention_forward(q, k, v, 1, mask, causal, scale, true);
}

std::pair<TensorData, TensorData> sdp_attention_heads(const TensorData& q, const TensorData& k, const TensorData& v,
                                                      std::uint64_t heads, const TensorData* mask, bool causal,
                                                      double scale) {
  return attention_forward(q, k, v, heads, mask, causal, scale, true);
}

TensorData sdp_attention_output(const TensorData& q, const TensorData& k, const TensorData& v, const TensorData* mask,
                                bool causal, double scale) {
  return attention_forward(q, k, v, 1, mask, causal, scale, false).first;
}

namespace {

void attention_backward(const TensorData& grad_output, const TensorData& q, const TensorData& k, const TensorData& v,
                        const TensorData& probabilities, std::uint64_t heads, double scale, TensorData* dq,
                        TensorData* dk, TensorData* dv, bool write) {
  if (dq == nullptr && dk == nullptr && dv == nullptr) return;
  const std::string op = "sdp_attention_backward";
  if (heads > 1) {
    // The operands' heads as [B·H, L, D] items: the output gradient is [B, Lq, H·Dv] like the forward's output.
    for (const TensorData* t : {&grad_output, &q, &k, &v}) head_items(*t, heads);
  }
  const auto [B, lq, d, lk, dvn] =
      heads == 1 ? check_qkv(op, q, k, v)
                 : check_qkv_extents(op, head_items(q, heads), head_items(k, heads), head_items(v, heads));
  const std::uint64_t gshape[3] = {B / heads, lq, heads * dvn};
  const std::uint64_t pshape[3] = {B, lq, lk};
  require_shape(op + ": output gradient shape", grad_output.shape().span(), gshape);
  require_shape(op + ": probabilities shape", probabilities.shape().span(), pshape);
  if (dq != nullptr) require_shape(op + ": dq shape", dq->shape().span(), q.shape().span());
  if (dk != nullptr) require_shape(op + ": dk shape", dk->shape().span(), k.shape().span());
  if (dv != nullptr) require_shape(op + ": dv shape", dv->shape().span(), v.shape().span());
  for (const TensorData* t : {&grad_output, &q, &k, &v, &probabilities, static_cast<const TensorData*>(dq),
                              static_cast<const TensorData*>(dk), static_cast<const TensorData*>(dv)})
    if (t != nullptr) require_fits(op, "operand", *t);

  const TensorData gc = grad_output.contiguous(), qc = q.contiguous(), kc = k.contiguous(), vc = v.contiguous(),
                   pc = probabilities.contiguous();
  GradTarget tq(dq), tk(dk), tv(dv);

  AttentionBackwardContext c{};
  c.g = dense_data(gc);
  c.q = dense_data(qc);
  c.k = dense_data(kc);
  c.v = dense_data(vc);
  c.p = dense_data(pc);
  c.dq = tq.data();
  c.dk = tk.data();
  c.dv = tv.data();
  // Dense operands (and targets of their shapes): each item's rows one after the other, or with heads, each
  // sequence's heads side by side in its rows.
  c.gi = ItemRows::heads_of(heads, lq, dvn);
  c.qi = ItemRows::heads_of(heads, lq, d);
  c.ki = ItemRows::heads_of(heads, lk, d);
  c.vi = ItemRows::heads_of(heads, lk, dvn);
  c.lq = lq;
  c.lk = lk;
  c.d = d;
  c.dvn = dvn;
  c.scale = scale;
  c.write = write;
  c.kern = &nn_detail::kAttentionKernels.current();
  if (B >= kItemsForWholeItems && lq * lk <= kItemScoresMax &&
      B * std::max(lq, lk) >= nn_detail::kIndexParallelThreshold) {
    // Enough batch items to share out whole: each runs both phases on its own score gradients, which stay in the
    // cache between them, and no [B, Lq, Lk] buffer is made.
    detail::for_each_claimed_chunk(B, [&c](std::uint64_t b) { attention_backward_item(c, b); });
  } else {
    // Phase 2 reads every score gradient of phase 1, so the first call has joined before the second starts; phase
    // 1 writes every score gradient before phase 2 reads any, so the buffer needs no zero fill.
    TensorData ds = TensorData::uninit(orlix::ShapeVec{B * lq * lk});
    c.ds = ds.storage.make_mut().data();
    c.ds_batch_stride = lq * lk;
    run_blocks<&attention_backward_chunk_a>(B, lq, c);
    run_blocks<&attention_backward_chunk_b>(B, lk, c);
  }
  tq.finish();
  tk.finish();
  tv.finish();
}

}  // namespace

void sdp_attention_backward(const TensorData& grad_output, const TensorData& q, const TensorData& k,
                            const TensorData& v, const TensorData& probabilities, double scale, TensorData* dq,
                            TensorData* dk, TensorData* dv) {
  attention_backward(grad_output, q, k, v, probabilities, 1, scale, dq, dk, dv, false);
}

void sdp_attention_heads_backward(const TensorData& grad_output, const TensorData& q, const TensorData& k,
                                  const TensorData& v, const TensorData& probabilities, std::uint64_t heads,
                                  double scale, TensorData* dq, TensorData* dk, TensorData* dv) {
  attention_backward(grad_output, q, k, v, probabilities, heads, scale, dq, dk, dv, false);
}

AttentionGrads sdp_attention_gradients(const TensorData& grad_output, const TensorData& q, const TensorData& k,
                                       const TensorData& v, const TensorData& probabilities, double scale,
                                       bool want_q, bool want_k, bool want_v) {
  AttentionGrads g;
  if (want_q) g.dq = TensorData::uninit(q.shape());
  if (want_k) g.dk = TensorData::uninit(k.shape());
  if (want_v) g.dv = TensorData::uninit(v.shape());
  attention_backward(grad_output, q, k, v, probabilities, 1, scale, g.dq ? &*g.dq : nullptr,
                     g.dk ? &*g.dk : nullptr, g.dv ? &*g.dv : nullptr, true);
  return g;
}

AttentionGrads sdp_attention_heads_gradients(const TensorData& grad_output, const TensorData& q, const TensorData& k,
                                             const TensorData& v, const TensorData& probabilities, std::uint64_t heads,
                                             double scale, bool want_q, bool want_k, bool want_v) {
  AttentionGrads g;
  if (want_q) g.dq = TensorData::uninit(q.shape());
  if (want_k) g.dk = TensorData::uninit(k.shape());
  if (want_v) g.dv = TensorData::uninit(v.shape());
  attention_backward(grad_output, q, k, v, probabilities, heads, scale, g.dq ? &*g.dq : nullptr,
                     g.dk ? &*g.dk : nullptr, g.dv ? &*g.dv : nullptr, true);
  return g;
}

}  // namespace orlix_ops
