#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/unary.hpp"
#include "nn/rnn/cells.hpp"

namespace orlix_nn {

using orlix::Var;

Var RNNCellCore::forward(const Var& x, const Var& h) const {
  Var xi = input.forward(x);  // the input side first
  const Var a = orlix_autograd::add(xi, hidden.forward(h));
  return relu ? orlix_autograd::relu(a) : orlix_autograd::tanh(a);
}

}  // namespace orlix_nn
