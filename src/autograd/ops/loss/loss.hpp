// The differentiable losses. Each returns a new `Var` of shape [1] holding the mean of its terms (the row-wise
// comparisons return shape [N]); each records its node (loss_node.hpp) when the calling thread records and an
// operand it differentiates has a grad slot. Class labels, lengths and label values are plain lists: they are
// copied into the node and never receive gradients. Every check runs before anything is read or recorded; a
// failing check ends the call with the failure texts given below (equality checks also name both values).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "autograd/ops/graph_names.hpp"

namespace orlix_autograd {

// ---- regression ---------------------------------------------------------------------------------------------

// mean |pred - target| over identical shapes ("l1_loss requires pred and target to have identical shapes",
// "l1_loss requires at least one element"). Node "l1_loss" (pred, target): sign(d) g/n, sign(0) = sign(NaN) = 0.
Var l1_loss(const Var& pred, const Var& target);

// Mean Huber term over every element of pred (pred of rank 0 is an index failure; target must hold at least as
// many elements, read in row-major order). Node "huber_loss" (pred only): clip(d, -delta, delta) g/n in pred's
// shape; a NaN difference gives +delta.
Var huber_loss(const Var& pred, const Var& target, double delta);

// Mean smooth-L1 term ("smooth_l1_loss requires pred and target to have identical shapes", beta > 0: "smooth_l1_loss
// requires beta > 0; got beta = 0 (would divide by zero)", "smooth_l1_loss requires at least one element").
// Node "smooth_l1_loss" (pred, target); a NaN difference gives 0.
Var smooth_l1_loss(const Var& pred, const Var& target, double beta);

// ---- likelihood and cross-entropy ---------------------------------------------------------------------------

// -(1/N) sum_i log_probs[i, t_i] over the first two extents [N, C]. Every label must name a class of its row.
Var nll_loss(const Var& log_probs, std::span<const std::uint64_t> targets);

// Mean over rows of logsumexp(row) - row[t] for logits [B, C] ("logits must be 2D matrix [batch_size,
// num_classes]", "targets length must match batch size", "target index out of bounds").
Var cross_entropy_loss(const Var& logits, std::span<const std::uint64_t> targets);

// Mean of t (ln t - x) (0 where t = 0); x log-probabilities, t probabilities of the same shape.
Var kl_divergence(const Var& input, const Var& target);

// Mean of exp(x) - x y with x the log-rate ("poisson_nll requires input and target to have identical shapes",
// "poisson_nll requires at least one element").
Var poisson_nll(const Var& input, const Var& target);

// ---- binary cross-entropy -----------------------------------------------------------------------------------

// Mean of -(ln(1 - p)(1 - y) + ln(p) y) with p clamped to [eps, 1 - eps], over every element of pred (rank 0
// is an index failure; target must hold at least as many elements). Node (pred only), gradient in pred's shape.
Var binary_cross_entropy(const Var& pred, const Var& target, double eps);

// Mean of max(x, 0) - x y + ln(1 + exp(-|x|)) ("bce_with_logits requires logits and target to have identical
// shapes", "bce_with_logits requires at least one element").
Var bce_with_logits(const Var& logits, const Var& target);

// ---- margin losses ------------------------------------------------------------------------------------------

// Mean of ln(1 + exp(-x y)) ("soft_margin requires input and target to have identical shapes", "soft_margin
// requires at least one element").
Var soft_margin(const Var& input, const Var& target);

// Sum over rows and classes j != t of max(0, margin - x[i, t] + x[i, j])^p, divided by N C.
Var multi_margin(const Var& x, std::span<const std::uint64_t> targets, double p, double margin);

// Sum over every non-negative target entry c of a row and every class j != c of max(0, 1 - x[i, c] + x[i, j]),
// divided by N C. Negative entries are skipped; every other entry must name a class.
Var multi_label_margin_loss(const Var& x, std::span<const std::int64_t> target);

// Mean of max(0, -y (x1 - x2) + margin) over the elements in row-major order; each operand's gradient takes
// that operand's own shape.
Var margin_ranking_loss(const Var& input1, const Var& input2, std::span<const double> target, double margin);

// Mean over rows of 1 - cos (label exactly 1.0) or max(0, cos - margin) (any other label), for [N, D] operands.
Var cosine_embedding_loss(const Var& x1, const Var& x2, std::span<const double> y, double margin);

// ---- row-wise comparisons -----------------------------------------------------------------------------------

// Row-wise p-norm of x1 - x2 + eps for [N, D] operands; shape [N].
Var pairwise_distance(const Var& x1, const Var& x2, double p, double eps);

// Row-wise cosine of [N, D] operands (dim must be 1, D > 0); shape [N].
Var cosine_similarity(const Var& x1, const Var& x2, std::uint64_t dim, double eps);

// ---- CTC ------------------------------------------------------------------------------------------------------

// ln(exp(a) + exp(b)), returning the other operand when one is -inf.
double log_add_exp(double a, double b);

// The forward-backward tables of one sample: alpha (with the emission of frame t), beta (frames after t), both
// [T_b, S] row-major in log space, and the sample's negative log-likelihood (0 when no alignment exists).
struct CtcTables {
  std::vector<double> alpha;
  std::vector<double> beta;
  double nll = 0.0;
};

// `lp` is the sample's [T_b, C] log-probabilities, `ext` the blank-extended labels (S = ext.size() >= 1, every
// entry below C), T_b >= 1.
CtcTables ctc_log_alpha(std::span<const double> lp, std::span<const std::uint64_t> ext, std::uint64_t frames,
                        std::uint64_t classes);

// Mean over samples of nll_b / L_b for log_probs [T, N, C].
Var ctc_loss(const Var& log_probs, std::span<const std::uint64_t> targets,
             std::span<const std::uint64_t> input_lengths, std::span<const std::uint64_t> target_lengths,
             std::uint64_t blank);

// ---- composed of recorded steps (no loss node of their own) ------------------------------------------------------

// mean((pred - target)^2) over the broadcast of the two shapes.
Var mse_loss(const Var& pred, const Var& target);

// mean(0.5 ((input - target)^2 / var + ln var)) over the broadcast shape, plus ln(2 pi)/2 after the mean when
// `full`.
Var gaussian_nll_loss(const Var& input, const Var& target, const Var& var, bool full);

// mean of x m + max(0, margin - x)(1 - m) with m = 1 where the label is > 0, else 0; one label per element of x
// in row-major order ("target length must match input length").
Var hinge_embedding_loss(const Var& x, std::span<const double> target, double margin);

// mean(max(0, d(anchor, positive) - d(anchor, negative) + margin)) with the row-wise p-norm distances.
Var triplet_margin_loss(const Var& anchor, const Var& positive, const Var& negative, double margin, double p,
                        double eps);

// Sum of the elements with NaN counted as 0, and that sum over the count of non-NaN elements; x may be a view of
// any layout. Shape [1].
Var nansum(const Var& x);
Var nanmean(const Var& x);

}  // namespace orlix_autograd
