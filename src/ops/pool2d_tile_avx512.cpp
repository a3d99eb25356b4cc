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
  static V load_n(const double* p, std::uint64_t n) {
    return n >= L ? _mm512_loadu_pd(p) : _mm512_maskz_loadu_pd(first(n), p);
  }
  static void store_n(double* p, V v, std::uint64_t n) {
    if (n >= L)
      _mm512_storeu_pd(p, v);
    else
      _mm512_mask_storeu_pd(p, first(n), v);
  }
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

void max_forward(const Pool2dPairContext& c, std::uint64_t first, std::uint64_t end) {
  pool_pair::segments<PoolOps, false>(c, first, end);
}
void max_fill(const Pool2dPairContext& c, std::uint64_t first, std::uint64_t end) {
  pool_pair::segments<PoolOps, true>(c, first, end);
}

}  // namespace

const Pool2dPairKernel kPool2dPairAvx512 = {&max_forward, &max_fill};

}  // namespace orlix_ops::nn_detail
