#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/unary.hpp"
#include "nn/rnn/cells.hpp"
#include "nn/rnn/gate_blocks.hpp"

namespace orlix_nn {

using orlix::Var;
namespace ag = orlix_autograd;

Var GRUCellCore::forward(const Var& x, const Var& h) const {
  const Var gi = input.forward(x);
  const Var gh = hidden.forward(h);
  const std::uint64_t H = hidden_size;
  const Var r = ag::sigmoid(ag::add(gate_block(gi, 0, H), gate_block(gh, 0, H)));
  const Var z = ag::sigmoid(ag::add(gate_block(gi, 1, H), gate_block(gh, 1, H)));
  const Var gi2 = gate_block(gi, 2, H);
  const Var n = ag::tanh(ag::add(gi2, ag::mul(r, gate_block(gh, 2, H))));
  // 1 − z with a constant of ones (no grad slot): the subtraction passes gradient to z alone.
  const Var u = ag::sub(Var(orlix::TensorData::ones(z.data.shape())), z);
  Var un = ag::mul(u, n);  // (1 − z)·n first, then z·h
  return ag::add(un, ag::mul(z, h));
}

}  // namespace orlix_nn
