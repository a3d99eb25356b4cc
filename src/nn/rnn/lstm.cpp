#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/unary.hpp"
#include "nn/rnn/cells.hpp"
#include "nn/rnn/gate_blocks.hpp"

namespace orlix_nn {

using orlix::Var;
namespace ag = orlix_autograd;

std::pair<Var, Var> LSTMCellCore::forward(const Var& x, const Var& h, const Var& c) const {
  const Var gates = ag::add(input.forward(x), hidden.forward(h));
  const Var i = ag::sigmoid(gate_block(gates, 0, hidden_size));
  const Var f = ag::sigmoid(gate_block(gates, 1, hidden_size));
  const Var g = ag::tanh(gate_block(gates, 2, hidden_size));
  const Var o = ag::sigmoid(gate_block(gates, 3, hidden_size));
  Var fc = ag::mul(f, c);  // f·c first, then i·g
  Var c_next = ag::add(fc, ag::mul(i, g));
  Var h_next = ag::mul(o, ag::tanh(c_next));
  return {std::move(h_next), std::move(c_next)};
}

}  // namespace orlix_nn
