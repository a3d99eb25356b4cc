// Copies of strided 2-D blocks into row-major blocks, for kernels that regroup an operand before a tiled pass.
#pragma once

#include <cstdint>

namespace zuna {

// dst[r * dst_rs + c] = src[r * s_row + c * s_col] for r < rows, c < cols: pure moves, bits unchanged. Blocks
// whose rows are adjacent in the source (s_row == 1, a channel-last regrouping or a transpose) are turned over in
// registers a square of vectors at a time on the processors that have the vector members.
void gather_block(const double* src, std::int64_t s_row, std::int64_t s_col, std::uint64_t rows, std::uint64_t cols,
                  double* dst, std::uint64_t dst_rs) noexcept;

}  // namespace zuna
