// The position-wise blocks of transformer layers, over native `Linear` values built per call.
//
// Dropout in these blocks has no training switch: a step is active exactly when its probability is above 0, and
// every step draws its mask from a generator freshly seeded with `kBlockDropoutSeed`, so equal shapes always drop
// the same positions.
#pragma once

#include <cstdint>

#include "autograd/var.hpp"
#include "nn/linear.hpp"

namespace orlix_nn {

inline constexpr std::uint64_t kBlockDropoutSeed = 42;

// Fails with "Dropout probability must be in [0.0, 1.0)" unless 0 ≤ p < 1 (NaN fails).
void check_dropout_probability(double p);

// dropout_with_seed(x, p, p > 0, kBlockDropoutSeed): x itself when p is 0.
orlix::Var block_dropout(const orlix::Var& x, double p);

// While one lives on the calling thread, feed-forward blocks that record nothing pass their hidden buffer on: a
// block done with its hidden values leaves their buffer to the scope, and the next block whose hidden values have
// that size writes them there instead of into a new buffer, so the layers of a stack run one after another map
// one such buffer (the widest of each layer, too large for the allocator to keep) instead of one each. The
// buffer goes with the scope. Scopes nest; the innermost serves. The values are the same either way.
class HiddenBufferScope {
 public:
  HiddenBufferScope() noexcept;
  ~HiddenBufferScope();
  HiddenBufferScope(const HiddenBufferScope&) = delete;
  HiddenBufferScope& operator=(const HiddenBufferScope&) = delete;

  orlix::TensorData kept;  // the buffer left by the last block, with no other holder, or empty

 private:
  HiddenBufferScope* outer_;
};

// linear2(dropout(gelu(linear1(x)))), gelu the exact form; x of rank 2 or more with last extent linear1's
// in_features. The probability is checked before the dropout step.
orlix::Var feed_forward(const Linear& linear1, const Linear& linear2, double dropout_p, const orlix::Var& x);

// silu(inner(x)) ⊙ outer(x).
orlix::Var swiglu(const Linear& inner, const Linear& outer, const orlix::Var& x);

}  // namespace orlix_nn
