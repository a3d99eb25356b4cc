#include "autograd/ops/nn/softmax.hpp"

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "autograd/node_kit.hpp"
#include "autograd/ops/detail/steps.hpp"
#include "base/failure.hpp"
#include "runtime/palvar/parallel_for.hpp"
#include "strided/slice.hpp"

namespace orlix_autograd {

namespace {

using namespace steps;
using orlix::BackwardContext;
using orlix_ops::max_axis_keepdim;
using orlix_ops::sum_axis_keepdim;

// ---- one pass per line ----------------------------------------------------------------------------------------
//
// When the axis is the last one of a dense row-major value, every line is a contiguous run and the passes above
// reduce to the same per-element steps on one line at a time: the line maximum and sum come from the very slice
// members the axis reductions use for a contiguous lane (zuna::max_slice, zuna::sum_slice), and every other
// step is the same IEEE operation in the same order, so the bits are those of the whole-tensor passes. Lines
// are independent and are spread over the task runtime from kLineParallelElements elements on.

constexpr std::uint64_t kLineParallelElements = 65'536;

// True when `axis` is the last axis of a dense row-major, non-empty value with lines of at least one element.
bool dense_lines(const TensorData& t, std::uint64_t axis) {
  return t.rank() != 0 && axis + 1 == t.rank() && t.numel() != 0 && t.layout.is_dense_row_major();
}

// f(line index) for every line, serially below the threshold, else in chunks of lines over the executor.
template <class F>
void for_each_line(std::uint64_t lines, std::uint64_t line_len, const F& f) {
  if (lines * line_len < kLineParallelElements || lines < 2) {
    for (std::uint64_t r = 0; r < lines; ++r) f(r);
    return;
  }
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, 8192 / line_len);
  palvar::for_each_index_with(palvar::ChunkedRange{per_chunk, lines}, [&](std::uint64_t a, std::uint64_t b) {
    for (std::uint64_t r = a; r < b; ++r) f(r);
  });
}

// exp(x - max) / Σ exp(x - max) line by line.
TensorData softmax_lines(const TensorData& x) {
  const std::uint64_t n = x.shape()[x.rank() - 1];
  TensorData y = TensorData::uninit(x.shape());
  const double* in = x.as_slice().data();
  double* out = y.mut_elements().data();
  for_each_line(x.numel() / n, n, [&](std::uint64_t r) {
    const double* xl = in + r * n;
    double* yl = out + r * n;
    const double m = zuna::max_slice({xl, n});
    for (std::uint64_t j = 0; j < n; ++j) yl[j] = std::exp(xl[j] - m);
    const double s = zuna::sum_slice({yl, n});
    for (std::uint64_t j = 0; j < n; ++j) yl[j] = yl[j] / s;
  });
  return y;
}

// (x - max) - log Σ exp(x - max) line by line.
TensorData log_softmax_lines(const TensorData& x) {
  const std::uint64_t n = x.shape()[x.rank() - 1];
  TensorData y = TensorData::uninit(x.shape());
  const double* in = x.as_slice().data();
  double* out = y.mut_elements().data();
  for_each_line(x.numel() / n, n, [&](std::uint64_t r) {
    thread_local std::vector<double> e;
    if (e.size() < n) e.resize(n);
    const double* xl = in + r * n;
    double* yl = out + r * n;
    const double m = zuna::max_slice({xl, n});
    for (std::uint64_t j = 0; j < n; ++j) {
      yl[j] = xl[j] - m;
      e[j] = std::exp(yl[j]);
    }
    const double l = std::log(zuna::sum_slice({e.data(), n}));
    for (std::uint64_t j = 0; j < n; ++j) yl[j] = yl[j] - l;
  });
  return y;
}

// (g - Σ g·y) · y line by line.
TensorData softmax_backward_lines(const TensorData& g, const TensorData& y) {
  const std::uint64_t n = y.shape()[y.rank() - 1];
  TensorData t = TensorData::uninit(y.shape());
  const double* gv = g.as_slice().data();
  const double* yv = y.as_slice().data();
  double* out = t.mut_elements().data();
  for_each_line(y.numel() / n, n, [&](std::uint64_t r) {
    const double* gl = gv + r * n;
    const double* yl = yv + r * n;
    double* tl = out + r * n;
    for (std::uint64_t j = 0; j < n; ++j) tl[j] = gl[j] * yl[j];
    const double s = zuna::sum_slice({tl, n});
    for (std::uint64_t j = 0; j < n; ++j) tl[j] = (gl[j] - s) * yl[j];
  });
  return t;
}

// g - p · Σ g line by line.
TensorData log_softmax_backward_lines(const TensorData& g, const TensorData& p) {
  const std::uint64_t n = p.shape()[p.rank() - 1];
  TensorData u = TensorData::uninit(p.shape());
  const double* gv = g.as_slice().data();
  const double* pv = p.as_slice().data();
  double* out = u.mut_elements().data();
  for_each_line(p.numel() / n, n, [&](std::uint64_t r) {
    const double* gl = gv + r * n;
    const double* pl = pv + r * n;
    double* ul = out + r * n;
    const double s = zuna::sum_slice({gl, n});
    for (std::uint64_t j = 0; j < n; ++j) ul[j] = gl[j] - pl[j] * s;
  });
  return u;
}

bool same_dense_lines(const TensorData& a, const TensorData& b, std::uint64_t axis) {
  return a.shape() == b.shape() && dense_lines(a, axis) && dense_lines(b, axis);
}

struct SoftmaxPayload {
  TensorData output;
  std::uint64_t axis;
  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    if (GradCell* slot = ctx.slot(0)) softmax_backward(grad, output, axis, *slot);
  }
};

struct LogSoftmaxPayload {
  TensorData probabilities;
  std::uint64_t axis;
  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    if (!ctx.wants(0)) return;
    if (same_dense_lines(grad, probabilities, axis)) return ctx.add(0, log_softmax_backward_lines(grad, probabilities));
    const TensorData s = sum_axis_keepdim(grad, axis);
    const TensorData t = mul(probabilities, s);
    ctx.add(0, sub(grad, t));
  }
};

}  // namespace

void softmax_backward(const TensorData& grad, const TensorData& output, std::uint64_t axis, GradCell& slot) {
  if (same_dense_lines(grad, output, axis)) return slot.accumulate(softmax_backward_lines(grad, output));
  const TensorData s = sum_axis_keepdim(mul(grad, output), axis);
  TensorData t = sub(grad, s);
  orlix_ops::mul_inplace(t, output);
  slot.accumulate(t);
}

Var softmax(const Var& input, std::int64_t dim) {
  const std::size_t rank = input.data.rank();
  const std::int64_t d = dim < 0 ? dim + static_cast<std::int64_t>(rank) : dim;
  if (d < 0 || static_cast<std::uint64_t>(d) >= rank)
    orlix::invariant_failure("softmax dim " + std::to_string(dim) + " out of bounds for ndim=" + std::to_string(rank));
  const std::uint64_t axis = static_cast<std::uint64_t>(d);
  const TensorData& x = input.data;
  TensorData y;
  if (dense_lines(x, axis)) {
    y = softmax_lines(x);
  } else {
    const TensorData e = un(UnaryOp::Exp, sub(x, max_axis_keepdim(x, axis)));
    y = div(e, sum_axis_keepdim(e, axis));
  }
  return orlix::record_node<SoftmaxPayload>("softmax", std::move(y), {&input},
                                            [&](const TensorData& out) { return SoftmaxPayload{out, axis}; });
}

Var log_softmax(const Var& input, std::uint64_t axis) {
  const std::size_t rank = input.data.rank();
  if (axis >= rank)
    orlix::invariant_failure("log_softmax: axis " + std::to_string(axis) + " out of bounds for ndim " +
                             std::to_string(rank));
  const TensorData& x = input.data;
  TensorData y;
  if (dense_lines(x, axis)) {
    y = log_softmax_lines(x);
  } else {
    const TensorData z = sub(x, max_axis_keepdim(x, axis));
    const TensorData l = un(UnaryOp::Log, sum_axis_keepdim(un(UnaryOp::Exp, z), axis));
    y = sub(z, l);
  }
  return orlix::record_node<LogSoftmaxPayload>("log_softmax", std::move(y), {&input}, [&](const TensorData& out) {
    return LogSoftmaxPayload{un(UnaryOp::Exp, out), axis};
  });
}

Var masked_softmax(const Var& input, TensorData output, std::uint64_t axis, std::string_view node_name) {
  return orlix::record_node<SoftmaxPayload>(node_name, std::move(output), {&input},
                                            [&](const TensorData& out) { return SoftmaxPayload{out, axis}; });
}

}  // namespace orlix_autograd
