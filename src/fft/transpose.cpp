#include "fft/transpose.hpp"

#include <string>
#include <utility>

#include "base/failure.hpp"
#include "fft/kernels.hpp"

namespace ostrel {
namespace {

[[noreturn]] void out_of_bounds(std::uint64_t len, std::uint64_t index) {
  orlix::invariant_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                           std::to_string(index));
}

}  // namespace

void transpose_complex(const Complex64* source, std::uint64_t source_len, Complex64* destination,
                       std::uint64_t destination_len, std::uint64_t rows, std::uint64_t cols) {
  if (rows == 0 || cols == 0) return;
  const std::uint64_t total = rows * cols;
  if (source_len < total) out_of_bounds(source_len, source_len);
  if (destination_len < total) out_of_bounds(destination_len, destination_len);
  kFftKernels.current().transpose(source, destination, rows, cols);
}

void transpose_square_in_place(Complex64* data, std::uint64_t len, std::uint64_t side) {
  if (side == 0) return;
  if (len < side * side) out_of_bounds(len, len);
  constexpr std::uint64_t kTile = 16;
  for (std::uint64_t i0 = 0; i0 < side; i0 += kTile) {
    const std::uint64_t i1 = i0 + kTile < side ? i0 + kTile : side;
    for (std::uint64_t j0 = i0; j0 < side; j0 += kTile) {
      const std::uint64_t j1 = j0 + kTile < side ? j0 + kTile : side;
      for (std::uint64_t r = i0; r < i1; ++r) {
        for (std::uint64_t c = j0 == i0 ? r + 1 : j0; c < j1; ++c) std::swap(data[r * side + c], data[c * side + r]);
      }
    }
  }
}

}  // namespace ostrel
