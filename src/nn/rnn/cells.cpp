#include "nn/rnn/cells.hpp"

#include "base/failure.hpp"
#include "nn/rnn/gate_blocks.hpp"

namespace orlix_nn {

CellLinears CellLinears::make(std::uint64_t input_size, std::uint64_t hidden_size, std::uint64_t gates, bool bias) {
  // G·H rows: a product that does not fit in 64 bits would wrap to a small (even empty) gate block.
  std::uint64_t rows = 0;
  if (__builtin_mul_overflow(gates, hidden_size, &rows)) orlix::invariant_failure("capacity overflow");
  return CellLinears{Linear::make(input_size, rows, bias), Linear::make(hidden_size, rows, bias), input_size,
                     hidden_size};
}

orlix::Var gate_block(const orlix::Var& v, std::uint64_t block, std::uint64_t hidden) {
  const orlix::AxisRange ranges[] = {{0, extent(v.data.shape(), 0)}, {block * hidden, (block + 1) * hidden}};
  return orlix_autograd::slice(v, ranges);
}

}  // namespace orlix_nn
