// Eight-lane dot blocks; compiled with the AVX-512 flags and only run when the processor has them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "simd/detail/slice_vec_avx512.hpp"
#include "strided/kernels/matrix/detail/dot_block_impl.hpp"

namespace zuna::detail {

// 2 x 3 elements keep 24 of the 32 vector registers as accumulators.
[[gnu::flatten]] void dot_block_avx512(const DotBlockArgs& args) { dot_block<tavrel::detail::VecAvx512, 2, 3>(args); }

}  // namespace zuna::detail
