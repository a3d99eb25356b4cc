// The optimiser update formulas (one table row per optimiser: its state count and its element expression),
// the strided step kernels and the checking, copy-on-write and parallel driver shared by all five.
#include "ops/optim_kernels.hpp"

#include <cmath>
#include <string>

#include "base/failure.hpp"
#include "ops/detail/conv_common.hpp"
#include "runtime/palvar/global.hpp"
#include "runtime/palvar/parallel_for.hpp"

namespace orlix_ops {

namespace {

inline constexpr std::uint64_t kOptimParallelThreshold = 65536;

template <class H>
struct Rule;

template <>
struct Rule<SgdHyper> {
  static constexpr int kStates = 1;
  static void apply(const SgdHyper& h, double& p, double g, double& v, double&) noexcept {
    const double nv = (v * h.momentum) + g;
    v = nv;
    p = p - (nv * h.lr);
  }
};

template <>
struct Rule<AdagradHyper> {
  static constexpr int kStates = 1;
  static void apply(const AdagradHyper& h, double& p, double g, double& s, double&) noexcept {
    const double ns = (g * g) + s;
    s = ns;
    p = p - ((g * h.lr) / (std::sqrt(ns) + h.eps));
  }
};

template <>
struct Rule<RmspropHyper> {
  static constexpr int kStates = 1;
  static void apply(const RmspropHyper& h, double& p, double g, double& s, double&) noexcept {
    const double ns = (((1.0 - h.alpha) * g) * g) + (s * h.alpha);
    s = ns;
    p = p - ((g * h.lr) / (std::sqrt(ns) + h.eps));
  }
};

template <>
struct Rule<AdamHyper> {
  static constexpr int kStates = 2;
  static void apply(const AdamHyper& h, double& p, double g, double& m, double& v) noexcept {
    const double nm = ((1.0 - h.beta1) * g) + (m * h.beta1);
    const double nv = (((1.0 - h.beta2) * g) * g) + (v * h.beta2);
    m = nm;
    v = nv;
    p = p - (((nm / h.bc1) * h.lr) / (std::sqrt(nv / h.bc2) + h.eps));
  }
};

template <>
struct Rule<AdamwHyper> {
  static constexpr int kStates = 2;
  static void apply(const AdamwHyper& h, double& p, double g, double& m, double& v) noexcept {
    const double nm = (g * h.one_minus_beta1) + (m * h.beta1);
    const double nv = ((g * h.one_minus_beta2) * g) + (v * h.beta2);
    m = nm;
    v = nv;
    const double p0 = p;
    p = (p0 - (((nm / h.bc1) * h.lr) / (std::sqrt(nv / h.bc2) + h.eps))) - ((h.lr * h.weight_decay) * p0);
  }
};

// Position of element i (row-major over the operand's own shape) in the operand's storage. With the
// parameter's shape this is the element at the parameter's coordinates; an operand of another shape (equal
// element count) is walked in its own row-major order, so no coordinate can pass its extents.
inline std::uint64_t position(const orlix::Layout& l, std::uint64_t i) noexcept {
  std::uint64_t pos = l.offset;
  for (std::size_t a = l.rank(); a-- > 0;) {
    const std::uint64_t e = l.shape[a];
    const std::uint64_t c = i % e;
    i /= e;
    if (e > 1) pos += c * l.strides[a];
  }
  return pos;
}

template <class H>
inline void step_kernel(const OptimStepContext<H>& c, std::uint64_t i) noexcept {
  i += c.base;
  double scratch = 0.0;
  double& p = c.param.data[position(*c.param.layout, i)];
  const double g = c.grad.data[position(*c.grad.layout, i)];
  double& s0 = c.state0.data[position(*c.state0.layout, i)];
  double& s1 = Rule<H>::kStates == 2 ? c.state1.data[position(*c.state1.layout, i)] : scratch;
  Rule<H>::apply(c.hyper, p, g, s0, s1);
}

// Flat path: every operand dense row-major, element k at offset + k.
template <class H>
struct FlatBody {
  H hyper;
  double* p;
  const double* g;
  double* s0;
  double* s1;
  void operator()(std::uint64_t k) const noexcept {
    double scratch = 0.0;
    Rule<H>::apply(hyper, p[k], g[k], s0[k], Rule<H>::kStates == 2 ? s1[k] : scratch);
  }
};

template <class H>
struct StridedBody {
  const OptimStepContext<H>* ctx;
  void operator()(std::uint64_t i) const noexcept { step_kernel(*ctx, i); }
};

template <class Body>
void run_elements(std::uint64_t n, const Body& body) {
  if (n <= kOptimParallelThreshold) {
    for (std::uint64_t i = 0; i < n; ++i) body(i);
    return;
  }
  palvar::for_each_index_with(n, body);
}

[[noreturn]] void count_mismatch(std::uint64_t left, std::uint64_t right) {
  orlix::invariant_failure("assertion `left == right` failed\n  left: " + std::to_string(left) +
                           "\n right: " + std::to_string(right));
}

template <class H>
void update_all(const char* op, std::span<const OptimParam> params, const H& hyper) {
  constexpr int kStates = Rule<H>::kStates;
  // 1. Check everything before anything is written.
  bool needs_executor = false;
  for (const OptimParam& e : params) {
    if (e.grad == nullptr) continue;
    if (e.param == nullptr || e.state0 == nullptr || (kStates == 2 && e.state1 == nullptr))
      nn_detail::fail(std::string(op) + ": a parameter with a gradient needs its parameter and state tensors");
    const std::uint64_t n = e.param->numel();
    if (e.grad->numel() != n) count_mismatch(n, e.grad->numel());
    if (e.state0->numel() != n) count_mismatch(n, e.state0->numel());
    if (kStates == 2 && e.state1->numel() != n) count_mismatch(n, e.state1->numel());
    nn_detail::require_fits(op, "parameter", *e.param);
    nn_detail::require_fits(op, "gradient", *e.grad);
    nn_detail::require_fits(op, "state", *e.state0);
    if (kStates == 2) nn_detail::require_fits(op, "state", *e.state1);
    needs_executor = needs_executor || n > kOptimParallelThreshold;
  }
  if (needs_executor && palvar::global_executor_core().is_shut_down())
    orlix::expectation_failure(palvar::kForEachIndexWith,
                               palvar::ExecutorError::of(palvar::ExecutorError::Kind::ShuttingDown).diagnostic());

  // 2. Make every written buffer private, so that no update reaches a tensor sharing it.
  for (const OptimParam& e : params) {
    if (e.grad == nullptr) continue;
    e.param->storage.make_mut();
    e.state0->storage.make_mut();
    if (kStates == 2) e.state1->storage.make_mut();
  }

  // 3. Update, one parameter after another.
  for (const OptimParam& e : params) {
    if (e.grad == nullptr) continue;
    const std::uint64_t n = e.param->numel();
    if (n == 0) continue;
    double* p = e.param->storage.make_mut().data();
    double* s0 = e.state0->storage.make_mut().data();
    double* s1 = kStates == 2 ? e.state1->storage.make_mut().data() : nullptr;
    const double* g = e.grad->storage.as_f64().data();
    const bool flat = e.param->layout.is_dense_row_major() && e.grad->layout.is_dense_row_major() &&
                      e.state0->layout.is_dense_row_major() &&
                      (kStates != 2 || e.state1->layout.is_dense_row_major());
    if (flat) {
      FlatBody<H> body{hyper, p + e.param->offset(), g + e.grad->offset(), s0 + e.state0->offset(),
                       s1 != nullptr ? s1 + e.state1->offset() : nullptr};
      run_elements(n, body);
    } else {
      OptimStepContext<H> ctx{hyper,
                              {&e.param->layout, p},
                              {&e.grad->layout, const_cast<double*>(g)},
                              {&e.state0->layout, s0},
                              {kStates == 2 ? &e.state1->layout : &e.state0->layout, kStates == 2 ? s1 : s0},
                              0};
      run_elements(n, StridedBody<H>{&ctx});
    }
  }
}

}  // namespace

double adam_bias_correction(double beta, std::uint64_t t) {
  return 1.0 - std::exp(std::log(beta) * static_cast<double>(t));
}

void sgd_step(const OptimStepContext<SgdHyper>& c, std::uint64_t i) { step_kernel(c, i); }
void adagrad_step(const OptimStepContext<AdagradHyper>& c, std::uint64_t i) { step_kernel(c, i); }
void rmsprop_step(const OptimStepContext<RmspropHyper>& c, std::uint64_t i) { step_kernel(c, i); }
void adam_step(const OptimStepContext<AdamHyper>& c, std::uint64_t i) { step_kernel(c, i); }
void adamw_step(const OptimStepContext<AdamwHyper>& c, std::uint64_t i) { step_kernel(c, i); }

void sgd_update(std::span<const OptimParam> params, const SgdHyper& h) { update_all("SGD step", params, h); }
void adagrad_update(std::span<const OptimParam> params, const AdagradHyper& h) {
  update_all("AdaGrad step", params, h);
}
void rmsprop_update(std::span<const OptimParam> params, const RmspropHyper& h) {
  update_all("RMSProp step", params, h);
}
void adam_update(std::span<const OptimParam> params, const AdamHyper& h) { update_all("Adam step", params, h); }
void adamw_update(std::span<const OptimParam> params, const AdamwHyper& h) { update_all("AdamW step", params, h); }

}  // namespace orlix_ops
