#include "strided/kernels/elementwise/gather.hpp"

#include "strided/kernels/elementwise/detail/isa_loops.hpp"

namespace zuna {

void gather_block(const double* src, std::int64_t s_row, std::int64_t s_col, std::uint64_t rows, std::uint64_t cols,
                  double* dst, std::uint64_t dst_rs) noexcept {
  if (const ew::GatherFn g = ew::gather_isa()) return g(src, s_row, s_col, rows, cols, dst, dst_rs);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c)
      dst[r * dst_rs + c] = src[static_cast<std::int64_t>(r) * s_row + static_cast<std::int64_t>(c) * s_col];
}

}  // namespace zuna
