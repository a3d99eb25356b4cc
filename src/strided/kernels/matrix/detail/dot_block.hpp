// Blocks of dot products for the row-major-A, column-major-B matrix route: C(i, j) = dot(A row i, B column j),
// both contiguous of length k. Each element gets exactly the steps of the slice dot member of the same lane
// count (four fused accumulators over whole groups of 4W, summed in order, then single fused groups of W, the
// halving fold, then the scalar tail with separate roundings), so the result bits do not change; computing a
// few rows and columns together reuses every loaded vector and keeps a block of B columns in cache.
#pragma once

#include <cstdint>

#include "simd/isa.hpp"

namespace zuna::detail {

struct DotBlockArgs {
  const double* a;  // row i at a + i * k
  const double* b;  // column j at b + j * k
  double* c;        // element (i, j) at c + i * ldc + j
  std::uint64_t ldc;
  std::uint64_t k;
  std::uint64_t row_begin, row_end;
  std::uint64_t col_begin, col_end;
  bool accumulate;  // C(i, j) = C(i, j) + dot instead of dot
  // The rows come from beyond this thread's second-level cache (they pass 1 MiB): one-column blocks fetch
  // each row a little ahead of the loads.
  bool fetch_ahead = false;
};

// One row per instruction set; the baseline has no block kernel (null) and runs one dot_slice per element.
// A member may copy B's columns into panels of its own (null or 0 when it does not, or not for this depth): a
// split product then makes them once (`panel_doubles(k, n)` doubles, panels of 24 columns each in that many
// times 24 k doubles; `pack_panels` writes the panels [first, end), so parts can share the copy) and every part
// runs `run_with_panels` on its rectangle instead of `run`, with the same bits.
struct DotBlockKernels {
  void (*run)(const DotBlockArgs& args);
  std::uint64_t (*panel_doubles)(std::uint64_t k, std::uint64_t n);
  void (*pack_panels)(const DotBlockArgs& args, std::uint64_t first, std::uint64_t end, double* panels);
  void (*run_with_panels)(const DotBlockArgs& args, const double* panels);
};
inline constexpr std::uint64_t kDotPanelColumns = 24;
inline constexpr DotBlockKernels kDotBlockBaseline{nullptr, nullptr, nullptr, nullptr};
extern const DotBlockKernels kDotBlockAvx2;    // dot_block_avx2.cpp
extern const DotBlockKernels kDotBlockAvx512;  // dot_block_avx512.cpp
inline constexpr tavrel::IsaTable<DotBlockKernels> kDotBlock{kDotBlockBaseline, kDotBlockAvx2, kDotBlockAvx512};

}  // namespace zuna::detail
