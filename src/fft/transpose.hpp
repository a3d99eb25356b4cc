// Transposes of row-major Complex64 matrices, in 16 x 16 tiles so that both the row-wise and the column-wise
// side stay in cache.
#pragma once

#include <cstdint>

#include "fft/complex.hpp"

namespace ostrel {

// destination[c*R + r] = source[r*C + c] for r < R, c < C; the buffers must not overlap. Nothing happens when R or
// C is 0. A buffer shorter than R*C is an invariant failure ("index out of bounds: ...") before anything moves.
void transpose_complex(const Complex64* source, std::uint64_t source_len, Complex64* destination,
                       std::uint64_t destination_len, std::uint64_t rows, std::uint64_t cols);

// Transposes the S x S matrix at the start of data in place (each element moves at most once).
void transpose_square_in_place(Complex64* data, std::uint64_t len, std::uint64_t side);

}  // namespace ostrel
