// The optimiser update formulas (one table row per optimiser: its state count and its element expression),
// the strided step kernels and the checking, copy-on-write and parallel driver shared by all five.
#include "ops/optim_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  static double apply(const SgdHyper& h, double p, double g, double& v, double&) noexcept {
    const double nv = (v * h.momentum) + g;
    v = nv;
    return p - (nv * h.lr);
  }
};

template <>
struct Rule<AdagradHyper> {
  static constexpr int kStates = 1;
  static double apply(const AdagradHyper& h, double p, double g, double& s, double&) noexcept {
    const double ns = (g * g) + s;
    s = ns;
    return p - ((g * h.lr) / (std::sqrt(ns) + h.eps));
  }
};

template <>
struct Rule<RmspropHyper> {
  static constexpr int kStates = 1;
  static double apply(const RmspropHyper& h, double p, double g, double& s, double&) noexcept {
    const double ns = (((1.0 - h.alpha) * g) * g) + (s * h.alpha);
    s = ns;
    return p - ((g * h.lr) / (std::sqrt(ns) + h.eps));
  }
};

template <>
struct Rule<AdamHyper> {
  static constexpr int kStates = 2;
  static double apply(const AdamHyper& h, double p, double g, double& m, double& v) noexcept {
    const double nm = ((1.0 - h.beta1) * g) + (m * h.beta1);
    const double nv = (((1.0 - h.beta2) * g) * g) + (v * h.beta2);
    m = nm;
    v = nv;
    return p - (((nm / h.bc1) * h.lr) / (std::sqrt(nv / h.bc2) + h.eps));
  }
};

template <>
struct Rule<AdamwHyper> {
  static constexpr int kStates = 2;
  static double apply(const AdamwHyper& h, double p, double g, double& m, double& v) noexcept {
    const double nm = (g * h.one_minus_beta1) + (m * h.beta1);
    const double nv = ((g * h.one_minus_beta2) * g) + (v * h.beta2);
    m = nm;
    v = nv;
    return (p - (((nm / h.bc1) * h.lr) / (std::sqrt(nv / h.bc2) + h.eps))) - ((h.lr * h.weight_decay) * p);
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
  p = Rule<H>::apply(c.hyper, p, g, s0, s1);
}

// Flat path: every operand dense row-major, element k at offset + k. The new parameter values go to `p_out`,
// which is either `p_in` (a buffer the parameter owns alone) or a fresh buffer (the old one is shared), so a
// shared parameter is read once instead of being copied first and then updated.
template <class H>
struct FlatPart {
  double* p_out;
  const double* p_in;
  const double* g;
  double* s0;
  double* s1;
};

// Elements [start, end) with the operands apart from one another, or (kInPlace) the parameter read and written
// at p_out. The hyper-parameters are a copy: read through a reference, each store to an operand might have
// changed them, and the loop would go one element at a time instead of a vector at a time (the same operations
// per element either way).
template <class H, bool kInPlace>
void run_flat_apart(const H h, double* __restrict p_out, const double* __restrict p_in, const double* __restrict g,
                    double* __restrict s0, double* __restrict s1, std::uint64_t start, std::uint64_t end) noexcept {
  for (std::uint64_t k = start; k < end; ++k) {
    double unused = 0.0;
    p_out[k] = Rule<H>::apply(h, kInPlace ? p_out[k] : p_in[k], g[k], s0[k], Rule<H>::kStates == 2 ? s1[k] : unused);
  }
}

// Whether [a, a + n) and [b, b + n) share an element (n > 0).
inline bool overlap(const double* a, const double* b, std::uint64_t n) noexcept {
  const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + n * sizeof(double) && y < x + n * sizeof(double);
}

template <class H>
void run_flat(const H& h, const FlatPart<H>& f, std::uint64_t start, std::uint64_t end) noexcept {
  double* p_out = f.p_out;
  const double* p_in = f.p_in;
  const double* g = f.g;
  double* s0 = f.s0;
  double* s1 = Rule<H>::kStates == 2 ? f.s1 : nullptr;
  if (end <= start) return;
  // The fast loops need every operand apart from the others (the parameter's input and output may be one).
  const std::uint64_t n = end - start;
  const double* ops[] = {p_out + start, g + start, s0 + start, s1 != nullptr ? s1 + start : nullptr,
                         p_in == p_out ? nullptr : p_in + start};
  bool apart = true;
  for (int i = 0; i < 5; ++i)
    for (int j = i + 1; j < 5; ++j) apart = apart && (ops[i] == nullptr || ops[j] == nullptr || !overlap(ops[i], ops[j], n));
  if (apart) {
    if (p_in == p_out) {
      run_flat_apart<H, true>(h, p_out, nullptr, g, s0, s1, start, end);
    } else {
      run_flat_apart<H, false>(h, p_out, p_in, g, s0, s1, start, end);
    }
    return;
  }
  if constexpr (Rule<H>::kStates == 2) {
    for (std::uint64_t k = start; k < end; ++k) p_out[k] = Rule<H>::apply(h, p_in[k], g[k], s0[k], s1[k]);
  } else {
    double unused = 0.0;
    for (std::uint64_t k = start; k < end; ++k) p_out[k] = Rule<H>::apply(h, p_in[k], g[k], s0[k], unused);
  }
}

// One parameter's work: the flat operands, or the strided context.
template <class H>
struct Part {
  bool flat = false;
  FlatPart<H> f{};
  OptimStepContext<H> ctx{};
  std::uint64_t n = 0;
};

template <class H>
void run_part(const H& h, const Part<H>& part, std::uint64_t start, std::uint64_t end) noexcept {
  if (part.flat) {
    run_flat(h, part.f, start, end);
    return;
  }
  for (std::uint64_t i = start; i < end; ++i) step_kernel(part.ctx, i);
}

// Elements per block of the parallel pass: every parameter is cut into blocks of this length, and the blocks of
// all parameters are spread over the workers in one call, so a step over many mid-sized parameters joins once
// instead of once per parameter.
inline constexpr std::uint64_t kOptimBlock = 8192;

struct Block {
  std::size_t part;
  std::uint64_t start;
  std::uint64_t end;
};

template <class H>
struct BlockBody {
  const H* hyper;
  const std::vector<Part<H>>* parts;
  const std::vector<Block>* blocks;
  void operator()(std::uint64_t i) const noexcept {
    const Block& b = (*blocks)[i];
    run_part(*hyper, (*parts)[b.part], b.start, b.end);
  }
};

[[noreturn]] void count_mismatch(std::uint64_t left, std::uint64_t right) {
  orlix::invariant_failure("assertion `left == right` failed\n  left: " + std::to_string(left) +
                           "\n right: " + std::to_string(right));
}

// A dense row-major view that covers its whole buffer from its start: the only layout whose values can be
// written to a fresh buffer without copying the rest of the old one.
bool covers_its_buffer(const TensorData& t) {
  return t.offset() == 0 && t.layout.is_dense_row_major() && t.numel() == t.storage.len();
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

  // 2. Make every written buffer private, so that no update reaches a tensor sharing it: a shared parameter
  //    that covers its buffer gets a fresh one that the update fills from the old values, any other shared
  //    buffer is copied. The new buffers are installed only after every one of them has been allocated.
  std::vector<Part<H>> parts;
  parts.reserve(params.size());
  std::vector<std::pair<TensorData*, orlix::StorageRef>> fresh;
  // A parameter listed twice is updated twice in turn, in place after its first copy: no fresh buffers then.
  std::vector<const TensorData*> listed;
  for (const OptimParam& e : params)
    if (e.grad != nullptr) listed.push_back(e.param);
  std::sort(listed.begin(), listed.end());
  const bool listed_twice = std::adjacent_find(listed.begin(), listed.end()) != listed.end();
  for (const OptimParam& e : params) {
    if (e.grad == nullptr) continue;
    e.state0->storage.make_mut();
    if (kStates == 2) e.state1->storage.make_mut();
    if (!listed_twice && e.param->storage.use_count() >= 2 && covers_its_buffer(*e.param) &&
        e.grad->layout.is_dense_row_major() && e.state0->layout.is_dense_row_major() &&
        (kStates != 2 || e.state1->layout.is_dense_row_major())) {
      fresh.emplace_back(e.param, orlix::StorageRef::allocate(e.param->storage.len(), sizeof(double)));
    } else {
      e.param->storage.make_mut();
    }
  }

  // 3. The work of each parameter.
  std::size_t next_fresh = 0;
  std::uint64_t blocks_needed = 0;
  std::vector<const double*> written;  // the buffers each parameter writes (to find any written by two)
  for (const OptimParam& e : params) {
    if (e.grad == nullptr) continue;
    Part<H> part;
    part.n = e.param->numel();
    const bool own_out = next_fresh < fresh.size() && fresh[next_fresh].first == e.param;
    double* s0 = e.state0->storage.make_mut().data();
    double* s1 = kStates == 2 ? e.state1->storage.make_mut().data() : nullptr;
    const double* g = e.grad->storage.as_f64().data();
    written.push_back(s0);
    if (s1 != nullptr) written.push_back(s1);
    if (own_out) {
      const double* p_in = e.param->storage.as_f64().data();
      double* p_out = fresh[next_fresh].second.make_mut().data();
      written.push_back(p_out);
      part.flat = true;
      part.f = {p_out, p_in, g, s0 + e.state0->offset(), s1 != nullptr ? s1 + e.state1->offset() : nullptr};
      ++next_fresh;
    } else {
      double* p = e.param->storage.make_mut().data();
      written.push_back(p);
      part.flat = e.param->layout.is_dense_row_major() && e.grad->layout.is_dense_row_major() &&
                  e.state0->layout.is_dense_row_major() &&
                  (kStates != 2 || e.state1->layout.is_dense_row_major());
      if (part.flat) {
        part.f = {p + e.param->offset(), p + e.param->offset(), g + e.grad->offset(), s0 + e.state0->offset(),
                  s1 != nullptr ? s1 + e.state1->offset() : nullptr};
      } else {
        part.ctx = OptimStepContext<H>{hyper,
                                       {&e.param->layout, p},
                                       {&e.grad->layout, const_cast<double*>(g)},
                                       {&e.state0->layout, s0},
                                       {kStates == 2 ? &e.state1->layout : &e.state0->layout, kStates == 2 ? s1 : s0},
                                       0};
      }
    }
    blocks_needed += (part.n + kOptimBlock - 1) / kOptimBlock;
    parts.push_back(part);
  }

  // 4. Update: serially when no parameter is large, otherwise every parameter's blocks in one parallel pass.
  //    Parameters that write a common buffer (the same tensors listed twice by a caller) must not run at the
  //    same time: they go one after another, each large one split on its own.
  std::sort(written.begin(), written.end());
  const bool overlapping = std::adjacent_find(written.begin(), written.end()) != written.end();
  auto run_blocks = [&](std::size_t first, std::size_t last) {
    std::vector<Block> blocks;
    blocks.reserve(first == 0 && last == parts.size() ? blocks_needed : 0);
    for (std::size_t k = first; k < last; ++k)
      for (std::uint64_t s = 0; s < parts[k].n; s += kOptimBlock)
        blocks.push_back({k, s, std::min(parts[k].n, s + kOptimBlock)});
    palvar::for_each_index_with(blocks.size(), BlockBody<H>{&hyper, &parts, &blocks});
  };
  if (!needs_executor) {
    for (const Part<H>& part : parts) run_part(hyper, part, 0, part.n);
  } else if (!overlapping) {
    run_blocks(0, parts.size());
  } else {
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (parts[k].n > kOptimParallelThreshold) {
        run_blocks(k, k + 1);
      } else {
        run_part(hyper, parts[k], 0, parts[k].n);
      }
    }
  }

  // 5. The parameters updated into fresh buffers take them.
  for (auto& [param, storage] : fresh) param->storage = std::move(storage);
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
