// The element updates of the five optimisers and the driver that applies them to a set of parameters.
//
// Each update reads one gradient element, updates the optimiser's state element(s) in place and then the
// parameter element, with exactly these expressions (IEEE double, left to right as bracketed, no fused
// multiply-add), the parameter update always using the state just stored:
//   SGD      v <- (v * momentum) + g;                           p <- p - (v * lr)
//   AdaGrad  G <- (g * g) + G;                                  p <- p - ((g * lr) / (sqrt(G) + eps))
//   RMSProp  s <- (((1 - alpha) * g) * g) + (s * alpha);        p <- p - ((g * lr) / (sqrt(s) + eps))
//   Adam     m <- ((1 - beta1) * g) + (m * beta1);  v <- (((1 - beta2) * g) * g) + (v * beta2);
//            p <- p - (((m / bc1) * lr) / (sqrt(v / bc2) + eps))
//   AdamW    m, v as Adam with (1 - beta) given by the caller;
//            p <- (p - (((m / bc1) * lr) / (sqrt(v / bc2) + eps))) - ((lr * weight_decay) * p_before)
// NaN and infinity propagate; nothing is clamped.
//
// Two element paths give the same bits: when every operand of a parameter is dense row-major (offset free) the
// update runs over flat element positions; otherwise the step kernel (`sgd_step`, ...) splits each element
// index row-major over each operand's shape and addresses it through that operand's strides. When no parameter
// has more than 65,536 elements the step runs on the calling thread; otherwise every parameter is cut into
// blocks and the blocks of all parameters are spread over the task runtime in one parallel pass.
//
// The driver checks every parameter before it changes any: element counts of gradient and states against the
// parameter, layouts against storage, and, when some parameter needs the executor, that the executor is not
// shut down. Then it makes every written buffer private (copy-on-write; a shared parameter that covers its
// whole buffer gets a fresh buffer that the update fills from the old values, instead of a copy updated in
// place) and only then updates. So a step that fails its checks leaves every parameter and state as it was.
#pragma once

#include <cstdint>
#include <span>

#include "core/layout.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix_ops {

using orlix::TensorData;

struct SgdHyper {
  double momentum = 0.0;
  double lr = 0.0;
};
struct AdagradHyper {
  double lr = 0.0;
  double eps = 0.0;
};
struct RmspropHyper {
  double alpha = 0.0;
  double eps = 0.0;
  double lr = 0.0;
};
struct AdamHyper {
  double beta1 = 0.0, beta2 = 0.0, bc1 = 1.0, bc2 = 1.0, eps = 0.0, lr = 0.0;
};
struct AdamwHyper {
  double beta1 = 0.0, one_minus_beta1 = 1.0, beta2 = 0.0, one_minus_beta2 = 1.0;
  double bc1 = 1.0, bc2 = 1.0, lr = 0.0, eps = 0.0, weight_decay = 0.0;
};

// 1 - beta^t computed as 1 - exp(ln(beta) * t), the form the Adam family uses for its bias corrections.
double adam_bias_correction(double beta, std::uint64_t t);

// The operands of one parameter. Parameters without a gradient (grad == nullptr) are skipped. SGD keeps its
// velocity in state0, AdaGrad its sum of squares, RMSProp its square average; Adam and AdamW keep m in state0
// and v in state1.
struct OptimParam {
  TensorData* param = nullptr;
  const TensorData* grad = nullptr;
  TensorData* state0 = nullptr;
  TensorData* state1 = nullptr;
};

void sgd_update(std::span<const OptimParam> params, const SgdHyper& h);
void adagrad_update(std::span<const OptimParam> params, const AdagradHyper& h);
void rmsprop_update(std::span<const OptimParam> params, const RmspropHyper& h);
void adam_update(std::span<const OptimParam> params, const AdamHyper& h);
void adamw_update(std::span<const OptimParam> params, const AdamwHyper& h);

// ---- the strided step kernels --------------------------------------------------------------------------------

struct OptimOperand {
  const orlix::Layout* layout = nullptr;
  double* data = nullptr;  // the operand's whole storage (written only for parameter and states)
};

template <class Hyper>
struct OptimStepContext {
  Hyper hyper;
  OptimOperand param, grad, state0, state1;
  std::uint64_t base = 0;
};

void sgd_step(const OptimStepContext<SgdHyper>& c, std::uint64_t i);
void adagrad_step(const OptimStepContext<AdagradHyper>& c, std::uint64_t i);
void rmsprop_step(const OptimStepContext<RmspropHyper>& c, std::uint64_t i);
void adam_step(const OptimStepContext<AdamHyper>& c, std::uint64_t i);
void adamw_step(const OptimStepContext<AdamwHyper>& c, std::uint64_t i);

}  // namespace orlix_ops
