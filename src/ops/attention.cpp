// The attention row kernels: attention_forward_chunk (one query row), attention_backward_chunk_a (one query
// row of the score gradients and dq) and attention_backward_chunk_b (one key row of dk and dv).
//
// Summation orders are fixed per element: scores by Float::dot_slice, the softmax sum over keys in order, and
// every output, dq, dk and dv element as acc = product + acc over the key (or query) index in order. The loops
// run with the feature index innermost so that they stream over rows; that changes no element's order.
#include "ops/attention.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/dtype.hpp"
#include "ops/detail/conv_common.hpp"
#include "simd/slice.hpp"

namespace orlix_ops {

namespace {

using nn_detail::fail;
using nn_detail::require_eq;
using nn_detail::require_fits;
using nn_detail::require_rank;
using nn_detail::require_shape;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

struct AttentionForwardContext {
  const double* q;
  const double* k;
  const double* v;
  double* out;
  double* p;
  std::uint64_t lq, lk, d, dv;
  double scale;
  bool causal;
  // mask
  const double* mask = nullptr;
  bool mask_per_batch = false;
  std::uint64_t mask_group = 1;  // B / F
  std::uint64_t mask_off = 0, mask_st0 = 0, mask_st1 = 0;
  void (*scale_row)(std::span<double> row, double alpha) noexcept;  // the scale member of the slice kernels
};

void attention_forward_chunk(const AttentionForwardContext& c, std::uint64_t r) {
  const std::uint64_t b = r / c.lq;
  const std::uint64_t i = r % c.lq;
  double* prow = c.p + r * c.lk;
  const std::span<const double> qrow(c.q + r * c.d, c.d);
  for (std::uint64_t j = 0; j < c.lk; ++j) {
    double s;
    if (c.causal && j > i) {
      s = kNegInf;
    } else if (c.mask != nullptr &&
               c.mask[c.mask_off + (c.mask_per_batch ? (b / c.mask_group) * c.mask_st0 + j * c.mask_st1
                                                     : j * c.mask_st0)] == 0.0) {
      s = kNegInf;
    } else {
      s = orlix::Float::dot_slice(qrow, std::span<const double>(c.k + (b * c.lk + j) * c.d, c.d)) * c.scale;
    }
    prow[j] = s;
  }
  double m = kNegInf;
  for (std::uint64_t j = 0; j < c.lk; ++j)
    if (prow[j] > m) m = prow[j];
  double sum = 0.0;
  for (std::uint64_t j = 0; j < c.lk; ++j) {
    const double e = std::exp(prow[j] - m);
    prow[j] = e;
    sum += e;
  }
  const double inv = 1.0 / sum;
  c.scale_row(std::span<double>(prow, c.lk), inv);
  double* orow = c.out + r * c.dv;
  for (std::uint64_t e = 0; e < c.dv; ++e) orow[e] = 0.0;
  for (std::uint64_t j = 0; j < c.lk; ++j) {
    const double pj = prow[j];
    const double* vrow = c.v + (b * c.lk + j) * c.dv;
    for (std::uint64_t e = 0; e < c.dv; ++e) orow[e] = pj * vrow[e] + orow[e];
  }
}

struct AttentionBackwardContext {
  const double* g;
  const double* q;
  const double* k;
  const double* v;
  const double* p;
  double* ds;
  double* dq = nullptr;
  double* dk = nullptr;
  double* dv = nullptr;
  std::uint64_t lq, lk, d, dvn;
  double scale;
};

// Per-thread scratch rows; every element used is written before it is read.
thread_local std::vector<double> tls_scratch;

double* scratch(std::uint64_t n) {
  if (tls_scratch.size() < n) tls_scratch.resize(n);
  return tls_scratch.data();
}

void attention_backward_chunk_a(const AttentionBackwardContext& c, std::uint64_t r) {
  const std::uint64_t b = r / c.lq;
  double* dp = scratch(c.lk + c.d);
  double* t = dp + c.lk;
  const std::span<const double> grow(c.g + r * c.dvn, c.dvn);
  for (std::uint64_t j = 0; j < c.lk; ++j)
    dp[j] = orlix::Float::dot_slice(grow, std::span<const double>(c.v + (b * c.lk + j) * c.dvn, c.dvn));
  const double* prow = c.p + r * c.lk;
  const double gsum = orlix::Float::dot_slice(std::span<const double>(prow, c.lk), std::span<const double>(dp, c.lk));
  double* dsrow = c.ds + r * c.lk;
  for (std::uint64_t j = 0; j < c.lk; ++j) dsrow[j] = (dp[j] - gsum) * prow[j];
  if (c.dq == nullptr) return;
  for (std::uint64_t e = 0; e < c.d; ++e) t[e] = 0.0;
  for (std::uint64_t j = 0; j < c.lk; ++j) {
    const double s = dsrow[j];
    const double* krow = c.k + (b * c.lk + j) * c.d;
    for (std::uint64_t e = 0; e < c.d; ++e) t[e] = s * krow[e] + t[e];
  }
  double* dqrow = c.dq + r * c.d;
  for (std::uint64_t e = 0; e < c.d; ++e) dqrow[e] += t[e] * c.scale;
}

void attention_backward_chunk_b(const AttentionBackwardContext& c, std::uint64_t s) {
  const std::uint64_t b = s / c.lk;
  const std::uint64_t j = s % c.lk;
  double* acc = scratch(c.d > c.dvn ? c.d : c.dvn);
  if (c.dk != nullptr && c.d > 0) {
    for (std::uint64_t e = 0; e < c.d; ++e) acc[e] = 0.0;
    for (std::uint64_t i = 0; i < c.lq; ++i) {
      const std::uint64_t row = b * c.lq + i;
      const double w = c.ds[row * c.lk + j];
      const double* qrow = c.q + row * c.d;
      for (std::uint64_t e = 0; e < c.d; ++e) acc[e] = w * qrow[e] + acc[e];
    }
    double* dkrow = c.dk + s * c.d;
    for (std::uint64_t e = 0; e < c.d; ++e) dkrow[e] += acc[e] * c.scale;
  }
  if (c.dv != nullptr && c.dvn > 0) {
    for (std::uint64_t e = 0; e < c.dvn; ++e) acc[e] = 0.0;
    for (std::uint64_t i = 0; i < c.lq; ++i) {
      const std::uint64_t row = b * c.lq + i;
      const double w = c.p[row * c.lk + j];
      const double* grow = c.g + row * c.dvn;
      for (std::uint64_t e = 0; e < c.dvn; ++e) acc[e] = w * grow[e] + acc[e];
    }
    double* dvrow = c.dv + s * c.dvn;
    for (std::uint64_t e = 0; e < c.dvn; ++e) dvrow[e] += acc[e];
  }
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

QkvExtents check_qkv(const std::string& op, const TensorData& q, const TensorData& k, const TensorData& v) {
  require_rank(op, "q", q, 3);
  require_rank(op, "k", k, 3);
  require_rank(op, "v", v, 3);
  const QkvExtents e{q.shape()[0], q.shape()[1], q.shape()[2], k.shape()[1], v.shape()[2]};
  require_eq(op + ": k batch extent must equal q's", k.shape()[0], e.batch);
  require_eq(op + ": k feature extent must equal q's", k.shape()[2], e.d);
  require_eq(op + ": v batch extent must equal q's", v.shape()[0], e.batch);
  require_eq(op + ": v key extent must equal k's", v.shape()[1], e.lk);
  return e;
}

}  // namespace

std::pair<TensorData, TensorData> sdp_attention(const TensorData& q, const TensorData& k, const TensorData& v,
                                                const TensorData* mask, bool causal, double scale) {
  const std::string op = "sdp_attention";
  const auto [B, lq, d, lk, dv] = check_qkv(op, q, k, v);
  require_fits(op, "q", q);
  require_fits(op, "k", k);
  require_fits(op, "v", v);

  AttentionForwardContext c{};
  if (mask != nullptr) {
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
  }

  TensorData out = TensorData::uninit_3d({B, lq, dv});
  TensorData probs = TensorData::uninit_3d({B, lq, lk});
  const std::uint64_t rows = B * lq;
  if (rows == 0) return {std::move(out), std::move(probs)};

  const TensorData qc = q.contiguous(), kc = k.contiguous(), vc = v.contiguous();
  c.q = dense_data(qc);
  c.k = dense_data(kc);
  c.v = dense_data(vc);
  c.out = out.storage.make_mut().data();
  c.p = probs.storage.make_mut().data();
  c.lq = lq;
  c.lk = lk;
  c.d = d;
  c.dv = dv;
  c.scale = scale;
  c.causal = causal;
  c.mask = mask != nullptr ? mask->storage.as_f64().data() : nullptr;
  c.scale_row = tavrel::slice_kernels().scale;
  nn_detail::run_indexed<&attention_forward_chunk>(rows, c);
  return {std::move(out), std::move(probs)};
}

void sdp_attention_backward(const TensorData& grad_output, const TensorData& q, const TensorData& k,
                            const TensorData& v, const TensorData& probabilities, double scale, TensorData* dq,
                            TensorData* dk, TensorData* dv) {
  if (dq == nullptr && dk == nullptr && dv == nullptr) return;
  const std::string op = "sdp_attention_backward";
  const auto [B, lq, d, lk, dvn] = check_qkv(op, q, k, v);
  const std::uint64_t gshape[3] = {B, lq, dvn};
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
  TensorData ds = TensorData::zeros_1d(B * lq * lk);

  AttentionBackwardContext c{};
  c.g = dense_data(gc);
  c.q = dense_data(qc);
  c.k = dense_data(kc);
  c.v = dense_data(vc);
  c.p = dense_data(pc);
  c.ds = ds.storage.make_mut().data();
  c.dq = tq.data();
  c.dk = tk.data();
  c.dv = tv.data();
  c.lq = lq;
  c.lk = lk;
  c.d = d;
  c.dvn = dvn;
  c.scale = scale;
  // Phase 2 reads every score gradient of phase 1, so the first call has joined before the second starts.
  nn_detail::run_indexed<&attention_backward_chunk_a>(B * lq, c);
  nn_detail::run_indexed<&attention_backward_chunk_b>(B * lk, c);
  tq.finish();
  tk.finish();
  tv.finish();
}

}  // namespace orlix_ops
