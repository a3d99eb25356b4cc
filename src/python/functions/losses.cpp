// The loss functions and the row-wise comparisons. Each converts its arguments (tensors as shared borrows,
// labels and lengths as plain lists) with the interpreter lock held, then runs the differentiable loss with the
// lock released and wraps the result. Only the shortcut forms check shapes here, with the lock held.
#include "autograd/ops/loss/loss.hpp"
#include "python/arguments.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

using orlix::Var;
using TwoOperand = Var (*)(const Var&, const Var&);
using TwoOperandScalar = Var (*)(const Var&, const Var&, double);
using Labelled = Var (*)(const Var&, std::span<const std::uint64_t>);

template <class Work>
Outcome<Ref> run_loss(Work&& work) {
  return wrap_result_Tensor(run_unlocked(std::forward<Work>(work)));
}

// ValueError "<name>: input shape [..] must match target shape [..]" for the shortcut forms.
Outcome<void> require_same_shape(const char* name, const Var& input, const Var& target) {
  if (input.data.shape() == target.data.shape()) return {};
  return value_error(std::string(name) + ": input shape " + shape_text(input.data.shape()) +
                     " must match target shape " + shape_text(target.data.shape()));
}

// ---- families -------------------------------------------------------------------------------------------------

template <const FunctionSignature& Sig, TwoOperand Loss>
Outcome<Ref> two_operand(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(y, a.convert(1, extract_ref_Tensor));
  return run_loss([&] { return Loss(**x, **y); });
}

template <const FunctionSignature& Sig, TwoOperandScalar Loss, double Default>
Outcome<Ref> two_operand_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(y, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(v, a.convert_or(2, Default, to_f64));
  return run_loss([&] { return Loss(**x, **y, *v); });
}

template <const FunctionSignature& Sig, Labelled Loss>
Outcome<Ref> labelled(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(labels, a.convert(1, to_u64_list));
  return run_loss([&] { return Loss(**x, *labels); });
}

// ---- signatures -----------------------------------------------------------------------------------------------

constexpr const char* kPredTarget[] = {"pred", "target"};
constexpr const char* kInputTarget[] = {"input", "target"};
constexpr const char* kLogitsTarget[] = {"logits", "target"};
constexpr const char* kXTarget[] = {"x", "target"};
constexpr const char* kHuberParams[] = {"pred", "target", "delta"};
constexpr const char* kSmoothL1Params[] = {"pred", "target", "beta"};
constexpr const char* kBceParams[] = {"pred", "target", "eps"};
constexpr const char* kLogitsTargets[] = {"logits", "targets"};
constexpr const char* kInputTargets[] = {"input", "targets"};
constexpr const char* kLogProbsTargets[] = {"log_probs", "targets"};
constexpr const char* kMultiMarginParams[] = {"x", "targets", "p", "margin"};
constexpr const char* kRankingParams[] = {"input1", "input2", "target", "margin"};
constexpr const char* kCtcParams[] = {"log_probs", "targets", "input_lengths", "target_lengths", "blank"};
constexpr const char* kCosineParams[] = {"x1", "x2", "dim", "eps"};
constexpr const char* kDistanceParams[] = {"x1", "x2", "p", "eps"};
constexpr const char* kEmbeddingParams[] = {"x1", "x2", "y", "margin"};

constexpr const char* kGaussianParams[] = {"input", "target", "var", "full"};
constexpr const char* kHingeParams[] = {"x", "target", "margin"};
constexpr const char* kTripletParams[] = {"anchor", "positive", "negative", "margin", "p", "eps"};
constexpr const char* kX[] = {"x"};

constexpr FunctionSignature kMse{"mse_loss", kPredTarget, 2, 2, true};
constexpr FunctionSignature kFMse{"f_mse_loss", kInputTarget, 2, 2, true};
constexpr FunctionSignature kL1{"l1_loss", kPredTarget, 2, 2, true};
constexpr FunctionSignature kHuber{"huber_loss", kHuberParams, 3, 2, true};
constexpr FunctionSignature kSmoothL1{"smooth_l1_loss", kSmoothL1Params, 3, 2, true};
constexpr FunctionSignature kCrossEntropy{"cross_entropy_loss", kLogitsTargets, 2, 2, true};
constexpr FunctionSignature kFCrossEntropy{"f_cross_entropy", kInputTargets, 2, 2, true};
constexpr FunctionSignature kNll{"nll_loss", kLogProbsTargets, 2, 2, true};
constexpr FunctionSignature kBce{"binary_cross_entropy", kBceParams, 3, 2, true};
constexpr FunctionSignature kFBce{"f_binary_cross_entropy", kInputTarget, 2, 2, true};
constexpr FunctionSignature kBceLogits{"bce_with_logits", kLogitsTarget, 2, 2, true};
constexpr FunctionSignature kMultiLabelSoft{"multi_label_soft_margin_loss", kXTarget, 2, 2, true};
constexpr FunctionSignature kKl{"kl_divergence", kInputTarget, 2, 2, true};
constexpr FunctionSignature kPoisson{"poisson_nll", kInputTarget, 2, 2, true};
constexpr FunctionSignature kSoftMargin{"soft_margin", kInputTarget, 2, 2, true};
constexpr FunctionSignature kMultiMargin{"multi_margin", kMultiMarginParams, 4, 2, true};
constexpr FunctionSignature kRanking{"margin_ranking_loss", kRankingParams, 4, 3, true};
constexpr FunctionSignature kCtc{"ctc_loss", kCtcParams, 5, 4, true};
constexpr FunctionSignature kCosine{"cosine_similarity", kCosineParams, 4, 2, true};
constexpr FunctionSignature kDistance{"pairwise_distance", kDistanceParams, 4, 2, true};
constexpr FunctionSignature kEmbedding{"cosine_embedding_loss", kEmbeddingParams, 4, 3, true};
constexpr FunctionSignature kMultiLabel{"multi_label_margin_loss", kXTarget, 2, 2, true};
constexpr FunctionSignature kGaussian{"gaussian_nll_loss", kGaussianParams, 4, 3, true};
constexpr FunctionSignature kHinge{"hinge_embedding_loss", kHingeParams, 3, 2, true};
constexpr FunctionSignature kTriplet{"triplet_margin_loss", kTripletParams, 6, 3, true};
constexpr FunctionSignature kNansum{"nansum", kX, 1, 1, true};
constexpr FunctionSignature kNanmean{"nanmean", kX, 1, 1, true};

template <const FunctionSignature& Sig, Var (*Reduce)(const Var&)>
Outcome<Ref> one_operand(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x, a.convert(0, extract_ref_Tensor));
  return run_loss([&] { return Reduce(**x); });
}

// ---- the other functions --------------------------------------------------------------------------------------

Outcome<Ref> f_binary_cross_entropy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kFBce);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(y, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_TRY(require_same_shape("f_binary_cross_entropy", **x, **y));
  return run_loss([&] { return orlix_autograd::binary_cross_entropy(**x, **y, 1e-7); });
}

Outcome<Ref> f_mse_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kFMse);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(y, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_TRY(require_same_shape("f_mse_loss", **x, **y));
  return run_loss([&] { return orlix_autograd::mse_loss(**x, **y); });
}

Outcome<Ref> gaussian_nll_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kGaussian);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(y, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(var, a.convert(2, extract_ref_Tensor));
  ORLIX_PY_LET(full, a.convert_or(3, false, to_bool));
  return run_loss([&] { return orlix_autograd::gaussian_nll_loss(**x, **y, **var, *full); });
}

Outcome<Ref> hinge_embedding_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kHinge);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(target, a.convert(1, to_f64_list));
  ORLIX_PY_LET(margin, a.convert_or(2, 1.0, to_f64));
  return run_loss([&] { return orlix_autograd::hinge_embedding_loss(**x, *target, *margin); });
}

Outcome<Ref> triplet_margin_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<6> a(kTriplet);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(anchor, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(positive, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(negative, a.convert(2, extract_ref_Tensor));
  ORLIX_PY_LET(margin, a.convert_or(3, 1.0, to_f64));
  ORLIX_PY_LET(p, a.convert_or(4, 2.0, to_f64));
  ORLIX_PY_LET(eps, a.convert_or(5, 1e-6, to_f64));
  return run_loss([&] {
    return orlix_autograd::triplet_margin_loss(**anchor, **positive, **negative, *margin, *p, *eps);
  });
}

Outcome<Ref> multi_margin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kMultiMargin);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(targets, a.convert(1, to_u64_list));
  ORLIX_PY_LET(p, a.convert_or(2, 1.0, to_f64));
  ORLIX_PY_LET(margin, a.convert_or(3, 1.0, to_f64));
  return run_loss([&] { return orlix_autograd::multi_margin(**x, *targets, *p, *margin); });
}

Outcome<Ref> margin_ranking_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kRanking);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x1, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(x2, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(target, a.convert(2, to_f64_list));
  ORLIX_PY_LET(margin, a.convert_or(3, 0.0, to_f64));
  return run_loss([&] { return orlix_autograd::margin_ranking_loss(**x1, **x2, *target, *margin); });
}

Outcome<Ref> ctc_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<5> a(kCtc);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(log_probs, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(targets, a.convert(1, to_u64_list));
  ORLIX_PY_LET(input_lengths, a.convert(2, to_u64_list));
  ORLIX_PY_LET(target_lengths, a.convert(3, to_u64_list));
  ORLIX_PY_LET(blank, a.convert_or(4, std::uint64_t{0}, to_u64));
  return run_loss([&] {
    return orlix_autograd::ctc_loss(**log_probs, *targets, *input_lengths, *target_lengths, *blank);
  });
}

Outcome<Ref> cosine_similarity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kCosine);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x1, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(x2, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert_or(2, std::uint64_t{1}, to_u64));
  ORLIX_PY_LET(eps, a.convert_or(3, 1e-8, to_f64));
  return run_loss([&] { return orlix_autograd::cosine_similarity(**x1, **x2, *dim, *eps); });
}

Outcome<Ref> pairwise_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kDistance);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x1, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(x2, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(p, a.convert_or(2, 2.0, to_f64));
  ORLIX_PY_LET(eps, a.convert_or(3, 1e-6, to_f64));
  return run_loss([&] { return orlix_autograd::pairwise_distance(**x1, **x2, *p, *eps); });
}

Outcome<Ref> cosine_embedding_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kEmbedding);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x1, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(x2, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(y, a.convert(2, to_f64_list));
  ORLIX_PY_LET(margin, a.convert_or(3, 0.0, to_f64));
  return run_loss([&] { return orlix_autograd::cosine_embedding_loss(**x1, **x2, *y, *margin); });
}

Outcome<Ref> multi_label_margin_loss(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kMultiLabel);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(x, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(target, a.convert(1, to_i64_list));
  return run_loss([&] { return orlix_autograd::multi_label_margin_loss(**x, *target); });
}

constexpr const char* kCtcDoc =
    "ctc_loss(log_probs, targets, input_lengths, target_lengths, blank=0)\n--\n\n"
    "CTC (Connectionist Temporal Classification) loss.\n"
    "\n"
    "`log_probs`: `[T, N, C]` log-probability tensor (output of `log_softmax`).\n"
    "`targets`: flat list of target class indices across all samples.\n"
    "`input_lengths`: list of valid frame counts per sample.\n"
    "`target_lengths`: list of target sequence lengths per sample.\n"
    "`blank`: index of the blank class (default 0).\n"
    "\n"
    "Returns a scalar `Tensor` holding the mean CTC loss.";

}  // namespace

PyMethodDef loss_functions[] = {
    fast_method<two_operand<kMse, orlix_autograd::mse_loss>>("mse_loss",
                                                            "mse_loss(pred, target)\n--\n\nMean Squared Error loss."),
    fast_method<f_mse_loss>("f_mse_loss", "f_mse_loss(input, target)\n--\n\nMean squared error between input and target."),
    fast_method<two_operand<kL1, orlix_autograd::l1_loss>>(
        "l1_loss", "l1_loss(pred, target)\n--\n\nL1 (mean absolute error) loss: `mean(|pred - target|)`."),
    fast_method<two_operand_scalar<kHuber, orlix_autograd::huber_loss, 1.0>>(
        "huber_loss", "huber_loss(pred, target, delta=1.0)\n--\n\nHuber Loss."),
    fast_method<two_operand_scalar<kSmoothL1, orlix_autograd::smooth_l1_loss, 1.0>>(
        "smooth_l1_loss", "smooth_l1_loss(pred, target, beta=1.0)\n--\n\nSmooth L1 (Huber-\xce\xb2) loss: "
                          "`mean(loss_smooth(pred - target, beta))`."),
    fast_method<labelled<kCrossEntropy, orlix_autograd::cross_entropy_loss>>(
        "cross_entropy_loss", "cross_entropy_loss(logits, targets)\n--\n\nCross-entropy loss."),
    fast_method<labelled<kFCrossEntropy, orlix_autograd::cross_entropy_loss>>(
        "f_cross_entropy", "f_cross_entropy(input, targets)\n--\n\nMean cross-entropy of logits against class indices."),
    fast_method<labelled<kNll, orlix_autograd::nll_loss>>(
        "nll_loss", "nll_loss(log_probs, targets)\n--\n\nNegative Log-Likelihood Loss."),
    fast_method<two_operand_scalar<kBce, orlix_autograd::binary_cross_entropy, 1e-7>>(
        "binary_cross_entropy", "binary_cross_entropy(pred, target, eps=1e-7)\n--\n\nBinary Cross-Entropy Loss."),
    fast_method<f_binary_cross_entropy>("f_binary_cross_entropy", "f_binary_cross_entropy(input, target)\n--\n\nMean binary cross-entropy of probabilities against targets."),
    fast_method<two_operand<kBceLogits, orlix_autograd::bce_with_logits>>(
        "bce_with_logits",
        "bce_with_logits(logits, target)\n--\n\nBinary cross-entropy with logits (numerically stable)."),
    fast_method<two_operand<kMultiLabelSoft, orlix_autograd::bce_with_logits>>(
        "multi_label_soft_margin_loss",
        "multi_label_soft_margin_loss(x, target)\n--\n\nMulti-label soft-margin loss (sigmoid + BCE per label)."),
    fast_method<two_operand<kKl, orlix_autograd::kl_divergence>>(
        "kl_divergence", "kl_divergence(input, target)\n--\n\nKL divergence loss."),
    fast_method<two_operand<kPoisson, orlix_autograd::poisson_nll>>(
        "poisson_nll",
        "poisson_nll(input, target)\n--\n\nPoisson NLL loss (log-input): `mean(exp(input) - target * input)`."),
    fast_method<two_operand<kSoftMargin, orlix_autograd::soft_margin>>(
        "soft_margin",
        "soft_margin(input, target)\n--\n\nSoft-margin (logistic) loss: `mean(log(1 + exp(-target * input)))`."),
    fast_method<gaussian_nll_loss>(
        "gaussian_nll_loss",
        "gaussian_nll_loss(input, target, var, full=False)\n--\n\nGaussian negative-log-likelihood loss."),
    fast_method<multi_margin>("multi_margin",
                              "multi_margin(x, targets, p=1.0, margin=1.0)\n--\n\nMulti-class margin loss over "
                              "scores `[N, C]` with class-index targets."),
    fast_method<margin_ranking_loss>("margin_ranking_loss",
                                     "margin_ranking_loss(input1, input2, target, margin=0.0)\n--\n\nMargin ranking "
                                     "loss."),
    fast_method<hinge_embedding_loss>(
        "hinge_embedding_loss",
        "hinge_embedding_loss(x, target, margin=1.0)\n--\n\nHinge embedding loss: targets in {-1, +1}, margin threshold."),
    fast_method<one_operand<kNansum, orlix_autograd::nansum>>(
        "nansum", "nansum(x)\n--\n\nSum of all elements, treating NaN as zero (infinities are added)."),
    fast_method<one_operand<kNanmean, orlix_autograd::nanmean>>(
        "nanmean", "nanmean(x)\n--\n\nMean of the elements that are not NaN (infinities count)."),
    fast_method<ctc_loss>("ctc_loss", kCtcDoc),
    fast_method<cosine_similarity>(
        "cosine_similarity", "cosine_similarity(x1, x2, dim=1, eps=1e-8)\n--\n\nRow-wise cosine similarity along "
                             "`dim=1`."),
    fast_method<pairwise_distance>(
        "pairwise_distance",
        "pairwise_distance(x1, x2, p=2.0, eps=1e-6)\n--\n\nRow-wise p-norm pairwise distance: `[N,D] -> [N]`."),
    fast_method<triplet_margin_loss>(
        "triplet_margin_loss",
        "triplet_margin_loss(anchor, positive, negative, margin=1.0, p=2.0, eps=1e-6)\n--\n\nTriplet-margin loss: "
        "`mean max(0, d(a,p) - d(a,n) + margin)`."),
    fast_method<cosine_embedding_loss>("cosine_embedding_loss",
                                       "cosine_embedding_loss(x1, x2, y, margin=0.0)\n--\n\nCosine Embedding Loss."),
    fast_method<multi_label_margin_loss>(
        "multi_label_margin_loss",
        "multi_label_margin_loss(x, target)\n--\n\nMulti-label margin loss (hinge-based multi-label ranking)."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
