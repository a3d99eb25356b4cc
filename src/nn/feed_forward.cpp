#include "nn/feed_forward.hpp"

#include "autograd/dropout.hpp"
#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "autograd/ops/unary.hpp"
#include "base/failure.hpp"
#include "ops/unary.hpp"

namespace orlix_nn {

using orlix::Var;

void check_dropout_probability(double p) {
  if (!(p >= 0.0 && p < 1.0)) orlix::invariant_failure("Dropout probability must be in [0.0, 1.0)");
}

Var block_dropout(const Var& x, double p) { return orlix::dropout_with_seed(x, p, p > 0.0, kBlockDropoutSeed); }

namespace {

// linear2(drop(gelu(linear1(x)))) for x of any rank Linear accepts.
Var feed_forward_rows(const Linear& linear1, const Linear& linear2, double dropout_p, const Var& x) {
  Var h = linear1.forward(x);
  Var a;
  if (!orlix::should_record({&h}) && h.data.storage.use_count() == 1) {
    // Nothing keeps the hidden values (no node reads them back), so GELU replaces them where they are: the
    // widest tensor of the block is made once instead of twice.
    orlix_ops::elementwise_unary_inplace(orlix_ops::UnaryOp::Gelu, 0, h.data);
    a = std::move(h);
  } else {
    a = orlix_autograd::gelu(h);
  }
  check_dropout_probability(dropout_p);
  return linear2.forward(block_dropout(a, dropout_p));
}

}  // namespace

Var feed_forward(const Linear& linear1, const Linear& linear2, double dropout_p, const Var& x) {
  const orlix::ShapeVec& shape = x.data.shape();
  const std::size_t r = shape.size();
  if (r <= 2) return feed_forward_rows(linear1, linear2, dropout_p, x);
  // The leading axes are flattened once for the whole block and restored once at its end, so the hidden values
  // (the block's widest) pass through no reshape of their own; the mask of the dropout step is drawn in the same
  // row-major order either way.
  std::uint64_t lead = 1;
  for (std::size_t i = 0; i + 1 < r; ++i) lead *= shape[i];
  const Var y = feed_forward_rows(linear1, linear2, dropout_p, orlix_autograd::reshape_pair(x, lead, shape[r - 1]));
  orlix::ShapeVec out_shape = shape;
  out_shape[r - 1] = y.data.shape()[1];
  return orlix_autograd::reshape(y, std::move(out_shape));
}

Var swiglu(const Linear& inner, const Linear& outer, const Var& x) {
  const Var gate = orlix_autograd::silu(inner.forward(x));
  return orlix_autograd::mul(gate, outer.forward(x));
}

}  // namespace orlix_nn
