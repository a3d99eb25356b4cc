// Eight-lane dot blocks; compiled with the AVX-512 flags and only run when the processor has them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "simd/detail/slice_vec_avx512.hpp"
#include "strided/kernels/matrix/detail/dot_block_impl.hpp"

namespace zuna::detail {

// 4 x 6 elements: 24 accumulators, the 6 column vectors and one row vector fit the 32 registers.
[[gnu::flatten]] void dot_block_avx512(const DotBlockArgs& args) { dot_block<tavrel::detail::VecAvx512, 4, 6>(args); }

}  // namespace zuna::detail
