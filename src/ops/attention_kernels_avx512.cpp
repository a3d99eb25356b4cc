// AVX-512 members of the attention kernels: the sequential-depth product in tiles of 8 rows by 2 vectors of 8
// lanes (16 sums of the 32 vector registers; multiply and add stay separate instructions), and the dot products
// of the AVX-512 dot member four rows at a time, or in tiles of 4 rows by 2 rows (8 sums and 8 accumulators).
// GCC 12 expands the 256-bit extract and the 512-bit shuffle intrinsics with a placeholder operand that it then
// reports as (maybe) uninitialized; the warnings say nothing about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "ops/detail/attention_kernels_impl.hpp"

namespace orlix_ops::nn_detail {

namespace {

struct OpsAvx512 {
  using V = __m512d;
  static constexpr std::uint64_t L = 8;
  static V zero() { return _mm512_setzero_pd(); }
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static V bcast(double d) { return _mm512_set1_pd(d); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static double fold(V t) {
    const __m256d q = _mm256_add_pd(_mm512_castpd512_pd256(t), _mm512_extractf64x4_pd(t, 1));
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(q), _mm256_extractf128_pd(q, 1));
    return _mm_cvtsd_f64(h) + _mm_cvtsd_f64(_mm_unpackhi_pd(h, h));
  }
  // Eight folds side by side: the halves of two sums a vector, then their quarters four sums a vector, then the
  // pairs eight sums a vector; sum x ends in lane 2x (x < 4) or 2(x - 4) + 1. Each addition takes its operands in
  // the order `fold` does (the lower lanes first).
  template <int T>
  static void fold_lanes(const V* t, double* s) {
    if constexpr (T == 1) {
      s[0] = fold(t[0]);
    } else {
      V x[8];
      for (int i = 0; i < 8; ++i) x[i] = i < T ? t[i] : zero();
      V u[4];
      for (int p = 0; p < 4; ++p)
        u[p] = _mm512_add_pd(_mm512_shuffle_f64x2(x[2 * p], x[2 * p + 1], 0x44),
                             _mm512_shuffle_f64x2(x[2 * p], x[2 * p + 1], 0xEE));
      V w[2];
      for (int p = 0; p < 2; ++p)
        w[p] = _mm512_add_pd(_mm512_shuffle_f64x2(u[2 * p], u[2 * p + 1], 0x88),
                             _mm512_shuffle_f64x2(u[2 * p], u[2 * p + 1], 0xDD));
      alignas(64) double lanes[8];
      _mm512_store_pd(lanes, _mm512_add_pd(_mm512_unpacklo_pd(w[0], w[1]), _mm512_unpackhi_pd(w[0], w[1])));
      for (int i = 0; i < T; ++i) s[i] = lanes[i < 4 ? 2 * i : 2 * (i - 4) + 1];
    }
  }
};

}  // namespace

const AttentionKernels kAttentionAvx512 = {&attention_kernels::seq_gemm<OpsAvx512, 8, 2>,
                                           &attention_kernels::dots<OpsAvx512, 4>,
                                           &attention_kernels::score_block<OpsAvx512, 4, 2>};

}  // namespace orlix_ops::nn_detail
