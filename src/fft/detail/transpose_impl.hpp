// Tiled transposes of Complex64 matrices and the scaling loop, compiled once per instruction set (inside the
// including file's OSTREL_ISA_NS). The compiler vectorises the copies with the width of the file's flags; the
// results are plain copies and single products, so every member gives the same bits.
#pragma once

#include <cstdint>

#include "fft/complex.hpp"

namespace ostrel::OSTREL_ISA_NS {

inline void transpose_tiles(const Complex64* src, Complex64* dst, std::uint64_t rows, std::uint64_t cols) {
  constexpr std::uint64_t kTile = 16;
  for (std::uint64_t r0 = 0; r0 < rows; r0 += kTile) {
    const std::uint64_t r1 = r0 + kTile < rows ? r0 + kTile : rows;
    for (std::uint64_t c0 = 0; c0 < cols; c0 += kTile) {
      const std::uint64_t c1 = c0 + kTile < cols ? c0 + kTile : cols;
      for (std::uint64_t r = r0; r < r1; ++r)
        for (std::uint64_t c = c0; c < c1; ++c) dst[c * rows + r] = src[r * cols + c];
    }
  }
}

inline void scale_by_real(Complex64* data, std::uint64_t n, double s) {
  double* d = &data->re;
  for (std::uint64_t i = 0; i < 2 * n; ++i) d[i] *= s;
}

}  // namespace ostrel::OSTREL_ISA_NS
