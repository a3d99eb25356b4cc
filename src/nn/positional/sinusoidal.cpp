#include "nn/positional/sinusoidal.hpp"

#include <cmath>
#include <string>

#include "autograd/ops/arithmetic.hpp"
#include "base/failure.hpp"
#include "nn/checks.hpp"

namespace orlix_nn {

orlix::TensorData sinusoidal_table(std::uint64_t rows, std::uint64_t d_model) {
  orlix::TensorData table = orlix::TensorData::zeros_2d(rows, d_model);
  std::span<double> out = table.mut_elements();
  const double width = static_cast<double>(d_model);
  for (std::uint64_t k = 0; 2 * k + 1 < d_model; ++k) {
    const double denominator = std::pow(10000.0, static_cast<double>(k + k) / width);
    for (std::uint64_t pos = 0; pos < rows; ++pos) {
      const double angle = static_cast<double>(pos) / denominator;
      out[pos * d_model + 2 * k] = std::sin(angle);
      out[pos * d_model + 2 * k + 1] = std::cos(angle);
    }
  }
  return table;
}

orlix::Var sinusoidal_encode(std::uint64_t max_len, std::uint64_t d_model, const orlix::Var& input) {
  const std::uint64_t seq_len = extent(input.data.shape(), 1);
  if (seq_len > max_len) {
    orlix::invariant_failure("SinusoidalEncoding: seq_len (" + std::to_string(seq_len) + ") > max_len (" +
                             std::to_string(max_len) + ")");
  }
  // Only the rows the input uses are computed: they are the same values as those rows of the whole table.
  return orlix_autograd::add(input, orlix::Var(sinusoidal_table(seq_len, d_model)));
}

}  // namespace orlix_nn
