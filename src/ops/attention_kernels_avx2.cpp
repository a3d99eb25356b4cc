// AVX2 members of the attention kernels: the sequential-depth product in tiles of 4 rows by 2 vectors of 4 lanes
// (8 sums in the 16 vector registers; multiply and add stay separate instructions, the file being built without
// contraction), and the dot products of the AVX2 dot member two rows at a time, or in tiles of 2 rows by 2 rows.
#include <immintrin.h>

#include "ops/detail/attention_kernels_impl.hpp"

namespace orlix_ops::nn_detail {

namespace {

struct OpsAvx2 {
  using V = __m256d;
  static constexpr std::uint64_t L = 4;
  static V zero() { return _mm256_setzero_pd(); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V bcast(double d) { return _mm256_set1_pd(d); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static double fold(V t) {
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
    return _mm_cvtsd_f64(h) + _mm_cvtsd_f64(_mm_unpackhi_pd(h, h));
  }
  // Four folds side by side: the halves of two sums a vector, then the pairs four sums a vector; sum x ends in
  // lane {0, 2, 1, 3}[x]. Each addition takes its operands in the order `fold` does (the lower lanes first).
  template <int T>
  static void fold_lanes(const V* t, double* s) {
    if constexpr (T == 1) {
      s[0] = fold(t[0]);
    } else {
      V x[4];
      for (int i = 0; i < 4; ++i) x[i] = i < T ? t[i] : zero();
      V u[2];
      for (int p = 0; p < 2; ++p)
        u[p] = _mm256_add_pd(_mm256_permute2f128_pd(x[2 * p], x[2 * p + 1], 0x20),
                             _mm256_permute2f128_pd(x[2 * p], x[2 * p + 1], 0x31));
      alignas(32) double lanes[4];
      _mm256_store_pd(lanes, _mm256_add_pd(_mm256_unpacklo_pd(u[0], u[1]), _mm256_unpackhi_pd(u[0], u[1])));
      static constexpr int kLane[4] = {0, 2, 1, 3};
      for (int i = 0; i < T; ++i) s[i] = lanes[kLane[i]];
    }
  }
};

}  // namespace

const AttentionKernels kAttentionAvx2 = {&attention_kernels::seq_gemm<OpsAvx2, 4, 2>,
                                         &attention_kernels::dots<OpsAvx2, 2>,
                                         &attention_kernels::score_block<OpsAvx2, 2, 2>};

}  // namespace orlix_ops::nn_detail
