// Four-lane dot blocks; compiled with the AVX2 and FMA flags and only run when the processor has them.
#include "simd/detail/slice_vec_avx2.hpp"
#include "strided/kernels/matrix/detail/dot_block_impl.hpp"

namespace zuna::detail {

// 3 x 3 elements: 9 accumulators and the loaded vectors fit the 16 registers.
namespace {
[[gnu::flatten]] void run(const DotBlockArgs& args) { dot_block<tavrel::detail::VecAvx2, 3, 3>(args); }
}  // namespace

const DotBlockKernels kDotBlockAvx2 = {&run, nullptr, nullptr, nullptr};

}  // namespace zuna::detail
