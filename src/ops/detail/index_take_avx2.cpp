// Four index values per step: one range test for all four, a truncating conversion to 32-bit lanes and one
// gather of the four source elements.
#include <immintrin.h>

#include "ops/detail/index_take.hpp"

namespace orlix_ops::detail {
namespace {

std::uint64_t take_avx2(double* out, const double* src, const double* idx, std::uint64_t n, double limit) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d top = _mm256_set1_pd(limit);
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  std::uint64_t c = 0;
  for (; c + 4 <= n; c += 4) {
    const __m256d v = _mm256_loadu_pd(idx + c);
    // Ordered comparisons: a NaN fails both, so it ends the run like any value out of range.
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(v, zero, _CMP_GE_OQ), _mm256_cmp_pd(v, top, _CMP_LT_OQ));
    if (_mm256_movemask_pd(ok) != 0xF) break;
    const __m128i pos = _mm256_cvttpd_epi32(v);
    _mm256_storeu_pd(out + c, _mm256_mask_i32gather_pd(zero, src, pos, all, 8));
  }
  return index_take_scalar(out, src, idx, c, n, limit);
}

}  // namespace

const IndexTakeKernels kIndexTakeAvx2 = {&take_avx2};

}  // namespace orlix_ops::detail
