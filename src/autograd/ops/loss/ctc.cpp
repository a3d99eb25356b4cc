// Connectionist temporal classification: the log-space forward-backward recursion over the blank-extended label
// sequence of each sample, and the node that turns the saved tables into the gradient of the log-probabilities.
//
// With alpha[t, s] (paths over frames 0..t ending in state s, emission of t included) and beta[t, s] (completions
// over frames t+1..), the posterior of state s at frame t is exp(alpha + beta - log P). A log-probability
// lp[t, c] enters every path through c at frame t once, so d(-log P)/d lp[t, c] is minus the sum of the
// posteriors of the states labelled c at t: the gradient with respect to the log-probabilities themselves.
#include <cmath>
#include <limits>

#include "autograd/ops/loss/loss.hpp"
#include "autograd/ops/loss/loss_node.hpp"

namespace orlix_autograd {

using namespace loss;

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

inline bool is_neg_inf(double v) noexcept { return v <= kNegInf; }

struct CtcSample {
  std::vector<double> alpha;
  std::vector<double> beta;
  std::vector<u64> ext;
};

struct CtcRule {
  std::vector<CtcSample> samples;
  std::vector<u64> input_lengths;
  std::vector<u64> target_lengths;
  u64 frames, batch, classes;
  ShapeVec shape;  // [T, N, C]
  double divisor() const { return 1.0; }  // each sample carries its own g / (L N)
  const ShapeVec& grad_shape(std::size_t) const { return shape; }
  void gradient(std::size_t, double g, std::span<double> out) const {
    for (u64 b = 0; b < batch; ++b) {
      const u64 tb = input_lengths[b] < frames ? input_lengths[b] : frames;
      const u64 len = target_lengths[b];
      if (tb == 0 || len == 0) continue;
      const CtcSample& smp = samples[b];
      const u64 states = 2 * len + 1;
      const double* last = smp.alpha.data() + (tb - 1) * states;
      const double log_p = log_add_exp(last[states - 1], last[states - 2]);
      if (is_neg_inf(log_p)) continue;  // no alignment: the sample's loss was 0 and so is its gradient
      const double scale = g / (static_cast<double>(len) * static_cast<double>(batch));
      for (u64 t = 0; t < tb; ++t) {
        double* o = out.data() + (t * batch + b) * classes;
        const double* a = smp.alpha.data() + t * states;
        const double* be = smp.beta.data() + t * states;
        for (u64 s = 0; s < states; ++s) {
          if (is_neg_inf(a[s]) || is_neg_inf(be[s])) continue;
          o[smp.ext[s]] += std::exp(a[s] + be[s] - log_p);
        }
        for (u64 c = 0; c < classes; ++c) o[c] = -o[c] * scale;
      }
    }
  }
};

}  // namespace

double log_add_exp(double a, double b) {
  if (is_neg_inf(b)) return a;
  if (is_neg_inf(a)) return b;
  const double m = std::isnan(a) ? b : (std::isnan(b) ? a : (a > b ? a : b));
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

CtcTables ctc_log_alpha(std::span<const double> lp, std::span<const u64> ext, u64 frames, u64 classes) {
  const u64 states = ext.size();
  CtcTables out;
  out.alpha.assign(frames * states, kNegInf);
  out.beta.assign(frames * states, kNegInf);
  double* alpha = out.alpha.data();
  double* beta = out.beta.data();
  auto emit = [&](u64 t, u64 s) { return lp[t * classes + ext[s]]; };

  alpha[0] = emit(0, 0);
  if (states > 1) alpha[1] = emit(0, 1);
  for (u64 t = 1; t < frames; ++t) {
    const double* prev = alpha + (t - 1) * states;
    double* row = alpha + t * states;
    for (u64 s = 0; s < states; ++s) {
      double a = prev[s];
      if (s >= 1) a = log_add_exp(a, prev[s - 1]);
      if (s >= 2 && ext[s] != ext[s - 2]) a = log_add_exp(a, prev[s - 2]);
      row[s] = is_neg_inf(a) ? kNegInf : emit(t, s) + a;
    }
  }
  const double* last = alpha + (frames - 1) * states;
  const double log_p = states == 1 ? last[0] : log_add_exp(last[states - 1], last[states - 2]);

  beta[(frames - 1) * states + states - 1] = 0.0;
  if (states > 1) beta[(frames - 1) * states + states - 2] = 0.0;
  for (u64 t = frames - 1; t-- > 0;) {
    const double* next = beta + (t + 1) * states;
    double* row = beta + t * states;
    auto term = [&](u64 k) { return is_neg_inf(next[k]) ? kNegInf : next[k] + emit(t + 1, k); };
    for (u64 s = 0; s < states; ++s) {
      double b = term(s);
      if (s + 1 < states) b = log_add_exp(b, term(s + 1));
      if (s + 2 < states && ext[s + 2] != ext[s]) b = log_add_exp(b, term(s + 2));
      row[s] = b;
    }
  }
  out.nll = is_neg_inf(log_p) ? 0.0 : -log_p;
  return out;
}

Var ctc_loss(const Var& log_probs, std::span<const u64> targets, std::span<const u64> input_lengths,
             std::span<const u64> target_lengths, u64 blank) {
  const ShapeVec& shape = log_probs.data.shape();
  if (shape.size() != 3) unequal("ctc_loss: log_probs must be [T, N, C]", shape.size(), 3);
  const u64 frames = shape[0], batch = shape[1], classes = shape[2];
  if (input_lengths.size() != batch) unequal("ctc_loss: input_lengths must have length N", input_lengths.size(), batch);
  if (target_lengths.size() != batch)
    unequal("ctc_loss: target_lengths must have length N", target_lengths.size(), batch);

  // Every label range lies inside `targets`, and every class index a computed sample reads (its labels and the
  // blank) names a class: checked before any value is read.
  {
    u64 offset = 0;
    for (u64 b = 0; b < batch; ++b) {
      const u64 len = target_lengths[b];
      if (len > targets.size() - offset) {
        const u64 end = offset + len;
        if (end < offset) fail("attempted to index slice up to maximum usize");
        range_failure(end, targets.size());
      }
      const u64 tb = input_lengths[b] < frames ? input_lengths[b] : frames;
      if (tb > 0 && len > 0) {
        if (blank >= classes)
          fail("ctc_loss: blank " + std::to_string(blank) + " is out of bounds for " + std::to_string(classes) +
               " classes");
        for (u64 k = 0; k < len; ++k) {
          const u64 label = targets[offset + k];
          if (label >= classes)
            fail("ctc_loss: label " + std::to_string(label) + " of sample " + std::to_string(b) +
                 " is out of bounds for " + std::to_string(classes) + " classes");
        }
      }
      offset += len;
    }
  }

  const Dense lpd(log_probs.data);
  const std::span<const double> values = lpd.first(frames * batch * classes);
  std::vector<CtcSample> samples(batch);
  std::vector<double> sample_loss(batch, 0.0);
  std::vector<u64> offsets(batch);
  {
    u64 offset = 0;
    for (u64 b = 0; b < batch; ++b) {
      offsets[b] = offset;
      offset += target_lengths[b];
    }
  }
  // Samples are independent; each fills its own tables and loss, and the losses are summed in sample order.
  for_rows(batch, frames * classes * 8, [&](u64 first, u64 end) {
    std::vector<double> lp;
    for (u64 b = first; b < end; ++b) {
      const u64 tb = input_lengths[b] < frames ? input_lengths[b] : frames;
      const u64 len = target_lengths[b];
      const u64 states = 2 * len + 1;
      CtcSample& smp = samples[b];
      smp.ext.assign(states, blank);
      for (u64 k = 0; k < len; ++k) smp.ext[2 * k + 1] = targets[offsets[b] + k];
      if (tb == 0) {
        smp.alpha.assign(states, kNegInf);
        smp.beta.assign(states, kNegInf);
        continue;
      }
      if (len == 0) {
        smp.alpha.assign(1, kNegInf);
        smp.beta.assign(1, kNegInf);
        continue;
      }
      lp.resize(tb * classes);
      for (u64 t = 0; t < tb; ++t)
        for (u64 c = 0; c < classes; ++c) lp[t * classes + c] = values[(t * batch + b) * classes + c];
      CtcTables tables = ctc_log_alpha(lp, smp.ext, tb, classes);
      smp.alpha = std::move(tables.alpha);
      smp.beta = std::move(tables.beta);
      sample_loss[b] = tables.nll / static_cast<double>(len);
    }
  });
  const double mean = ordered_sum(sample_loss) / static_cast<double>(batch);
  return record_loss<CtcRule>("ctc_loss", mean, {&log_probs}, [&] {
    return CtcRule{std::move(samples),
                   std::vector<u64>(input_lengths.begin(), input_lengths.end()),
                   std::vector<u64>(target_lengths.begin(), target_lengths.end()),
                   frames,
                   batch,
                   classes,
                   ShapeVec{frames, batch, classes}};
  });
}

}  // namespace orlix_autograd
