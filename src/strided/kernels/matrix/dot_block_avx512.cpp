// Eight-lane dot blocks; compiled with the AVX-512 flags and only run when the processor has them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "simd/detail/slice_vec_avx512.hpp"
#include "strided/kernels/matrix/detail/dot_block_impl.hpp"

namespace zuna::detail {

namespace {

// Eight folds in three vector additions: lanes i and i + 4 of two elements at a time, then lanes i and i + 2 of
// four, then lanes 0 and 1 of eight; the lower lane stays the left operand at every level, as in hsum.
template <>
struct FoldEight<tavrel::detail::VecAvx512> {
  static constexpr bool kAvailable = true;
  static void run(const __m512d* t, double* out) {
    __m512d u[4];
    for (int q = 0; q < 4; ++q) {
      const __m512d lo = _mm512_shuffle_f64x2(t[2 * q], t[2 * q + 1], 0x44);  // lanes 0-3 of both
      const __m512d hi = _mm512_shuffle_f64x2(t[2 * q], t[2 * q + 1], 0xEE);  // lanes 4-7 of both
      u[q] = _mm512_add_pd(lo, hi);
    }
    __m512d v[2];
    for (int h = 0; h < 2; ++h) {
      const __m512d lo = _mm512_shuffle_f64x2(u[2 * h], u[2 * h + 1], 0x88);  // lanes 0-1 of four elements
      const __m512d hi = _mm512_shuffle_f64x2(u[2 * h], u[2 * h + 1], 0xDD);  // lanes 2-3 of four elements
      v[h] = _mm512_add_pd(lo, hi);
    }
    // Pair c holds elements c and c + 4; put them back in order.
    const __m512d w = _mm512_add_pd(_mm512_unpacklo_pd(v[0], v[1]), _mm512_unpackhi_pd(v[0], v[1]));
    _mm512_store_pd(out, _mm512_permutexvar_pd(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), w));
  }
};

// 4 x 6 elements: 24 accumulators, the 6 column vectors and one row vector fit the 32 registers.
[[gnu::flatten]] void run(const DotBlockArgs& args) { dot_block<tavrel::detail::VecAvx512, 4, 6>(args); }

}  // namespace

const DotBlockKernels kDotBlockAvx512 = {&run};

}  // namespace zuna::detail
