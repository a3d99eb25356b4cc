#include "nn/rnn/cells.hpp"

#include "nn/rnn/gate_blocks.hpp"

namespace orlix_nn {

CellLinears CellLinears::make(std::uint64_t input_size, std::uint64_t hidden_size, std::uint64_t gates, bool bias) {
  return CellLinears{Linear::make(input_size, gates * hidden_size, bias),
                     Linear::make(hidden_size, gates * hidden_size, bias), input_size, hidden_size};
}

orlix::Var gate_block(const orlix::Var& v, std::uint64_t block, std::uint64_t hidden) {
  const orlix::AxisRange ranges[] = {{0, extent(v.data.shape(), 0)}, {block * hidden, (block + 1) * hidden}};
  return orlix_autograd::slice(v, ranges);
}

}  // namespace orlix_nn
