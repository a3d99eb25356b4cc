// AVX2 member of the 2 x 2 max-pooling rows: 4 windows a step, masks as all-ones lanes.
#include <immintrin.h>

#include "ops/detail/pool2d_tile_impl.hpp"

namespace orlix_ops::nn_detail {

namespace {

struct PoolOps {
  using V = __m256d;
  using M = __m256d;
  static constexpr std::uint64_t L = 4;
  static __m256i first(std::uint64_t n) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(n)), _mm256_setr_epi64x(0, 1, 2, 3));
  }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static V load_first(const double* p, std::uint64_t n) { return _mm256_maskload_pd(p, first(n)); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static void store_first(double* p, V v, std::uint64_t n) { _mm256_maskstore_pd(p, first(n), v); }
  static M gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
  static M ord(V a) { return _mm256_cmp_pd(a, a, _CMP_ORD_Q); }
  static V blend(M m, V a, V b) { return _mm256_blendv_pd(a, b, m); }
  static V keep(M m, V v) { return _mm256_and_pd(m, v); }
  static M land(M a, M b) { return _mm256_and_pd(a, b); }
  static M landnot(M a, M b) { return _mm256_andnot_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V zero() { return _mm256_setzero_pd(); }
  // [a0 b0 a1 b1], [a2 b2 a3 b3] -> [a0 a1 a2 a3], [b0 b1 b2 b3]
  static void deinterleave(V lo, V hi, V& even, V& odd) {
    even = _mm256_permute4x64_pd(_mm256_unpacklo_pd(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
    odd = _mm256_permute4x64_pd(_mm256_unpackhi_pd(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
  }
  static void interleave(V even, V odd, V& lo, V& hi) {
    const V l = _mm256_unpacklo_pd(even, odd), h = _mm256_unpackhi_pd(even, odd);
    lo = _mm256_permute2f128_pd(l, h, 0x20);
    hi = _mm256_permute2f128_pd(l, h, 0x31);
  }
};

}  // namespace

const Pool2dPairKernel kPool2dPairAvx2 = pool_pair::kernel_of<PoolOps>;

}  // namespace orlix_ops::nn_detail
