// Four-lane dot blocks; compiled with the AVX2 and FMA flags and only run when the processor has them.
#include "simd/detail/slice_vec_avx2.hpp"
#include "strided/kernels/matrix/detail/dot_block_impl.hpp"

namespace zuna::detail {

// 1 x 3 elements keep 12 of the 16 vector registers as accumulators.
[[gnu::flatten]] void dot_block_avx2(const DotBlockArgs& args) { dot_block<tavrel::detail::VecAvx2, 1, 3>(args); }

}  // namespace zuna::detail
