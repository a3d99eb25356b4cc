// AVX-512 member of the 2 x 2 max-pooling rows: 8 windows a step, masks in mask registers.
#include <immintrin.h>

#include "ops/detail/pool2d_tile_impl.hpp"

namespace orlix_ops::nn_detail {

namespace {

struct PoolOps {
  using V = __m512d;
  using M = __mmask8;
  static constexpr std::uint64_t L = 8;
  static M first(std::uint64_t n) { return static_cast<M>((1u << n) - 1); }
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static V load_first(const double* p, std::uint64_t n) { return _mm512_maskz_loadu_pd(first(n), p); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static void store_first(double* p, V v, std::uint64_t n) { _mm512_mask_storeu_pd(p, first(n), v); }
  static M gt(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  static M ord(V a) { return _mm512_cmp_pd_mask(a, a, _CMP_ORD_Q); }
  static V blend(M m, V a, V b) { return _mm512_mask_blend_pd(m, a, b); }
  static V keep(M m, V v) { return _mm512_maskz_mov_pd(m, v); }
  static M land(M a, M b) { return static_cast<M>(a & b); }
  static M landnot(M a, M b) { return static_cast<M>(~a & b); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V zero() { return _mm512_setzero_pd(); }
  static void deinterleave(V lo, V hi, V& even, V& odd) {
    even = _mm512_permutex2var_pd(lo, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), hi);
    odd = _mm512_permutex2var_pd(lo, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), hi);
  }
  static void interleave(V even, V odd, V& lo, V& hi) {
    lo = _mm512_permutex2var_pd(even, _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11), odd);
    hi = _mm512_permutex2var_pd(even, _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15), odd);
  }
};

}  // namespace

const Pool2dPairKernel kPool2dPairAvx512 = pool_pair::kernel_of<PoolOps>;

}  // namespace orlix_ops::nn_detail
