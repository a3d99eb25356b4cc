// Four-lane dot blocks; compiled with the AVX2 and FMA flags and only run when the processor has them.
#include "simd/detail/slice_vec_avx2.hpp"
#include "strided/kernels/matrix/detail/dot_block_impl.hpp"

namespace zuna::detail {

// 3 x 3 elements: 9 accumulators and the loaded vectors fit the 16 registers.
namespace {
[[gnu::flatten]] void run_plain(const DotBlockArgs& args) { dot_block<tavrel::detail::VecAvx2, 3, 3>(args); }
// Rows that stream (matrix x vector past 1 MiB of rows per thread): one-column tiles fetch ahead.
[[gnu::flatten]] void run_fetching(const DotBlockArgs& args) { dot_block<tavrel::detail::VecAvx2, 3, 3, true>(args); }
void run(const DotBlockArgs& args) {
  if (args.fetch_ahead) {
    run_fetching(args);
  } else {
    run_plain(args);
  }
}
}  // namespace

const DotBlockKernels kDotBlockAvx2 = {&run, nullptr, nullptr, nullptr};

}  // namespace zuna::detail
