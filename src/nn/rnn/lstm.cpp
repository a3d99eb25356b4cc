#include <tuple>
#include <vector>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/shape/cat_split_stack.hpp"
#include "autograd/ops/shape/transform.hpp"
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

LSTMCore LSTMCore::make(std::uint64_t input_size, std::uint64_t hidden_size) {
  LSTMCore core;
  static_cast<CellLinears&>(core.cell) = CellLinears::make(input_size, hidden_size, LSTMCellCore::kGates, true);
  core.input_size = input_size;
  core.hidden_size = hidden_size;
  return core;
}

Var LSTMCore::forward(const Var& x) const {
  const std::uint64_t n = extent(x.data.shape(), 0);
  const std::uint64_t steps = extent(x.data.shape(), 1);
  Var h(orlix::TensorData::zeros_2d(n, hidden_size));
  Var c(orlix::TensorData::zeros_2d(n, hidden_size));
  std::vector<Var> states;
  states.reserve(steps);
  for (std::uint64_t t = 0; t < steps; ++t) {
    const orlix::AxisRange window[] = {{0, n}, {t, t + 1}, {0, input_size}};
    const Var x_t = ag::reshape_pair(ag::slice(x, window), n, input_size);
    std::tie(h, c) = cell.forward(x_t, h, c);
    states.push_back(ag::reshape_arr3(h, {n, 1, hidden_size}));
  }
  return ag::cat(std::span<const Var>(states), 1);
}

}  // namespace orlix_nn
