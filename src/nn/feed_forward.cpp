#include "nn/feed_forward.hpp"

#include "autograd/dropout.hpp"
#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/unary.hpp"
#include "base/failure.hpp"
#include "ops/unary.hpp"

namespace orlix_nn {

using orlix::Var;

void check_dropout_probability(double p) {
  if (!(p >= 0.0 && p < 1.0)) orlix::invariant_failure("Dropout probability must be in [0.0, 1.0)");
}

Var block_dropout(const Var& x, double p) { return orlix::dropout_with_seed(x, p, p > 0.0, kBlockDropoutSeed); }

Var feed_forward(const Linear& linear1, const Linear& linear2, double dropout_p, const Var& x) {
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

Var swiglu(const Linear& inner, const Linear& outer, const Var& x) {
  const Var gate = orlix_autograd::silu(inner.forward(x));
  return orlix_autograd::mul(gate, outer.forward(x));
}

}  // namespace orlix_nn
