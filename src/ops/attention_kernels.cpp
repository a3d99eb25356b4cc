// Baseline members of the attention kernels: the sequential-depth product on two-lane SSE2 vectors (the x86-64
// baseline; multiply and add stay separate instructions, each rounding once), and the dot products of
// Float::dot_slice's baseline, its eight partial sums.
#include <emmintrin.h>

#include <span>

#include "core/dtype.hpp"
#include "ops/detail/attention_kernels_impl.hpp"

namespace orlix_ops::nn_detail {

namespace {

struct OpsSse2 {
  using V = __m128d;
  static constexpr std::uint64_t L = 2;
  static V zero() { return _mm_setzero_pd(); }
  static V load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  static V bcast(double d) { return _mm_set1_pd(d); }
  static V mul(V a, V b) { return _mm_mul_pd(a, b); }
  static V add(V a, V b) { return _mm_add_pd(a, b); }
};

void dots(const double* a, const double* b, std::uint64_t ldb, std::uint64_t count, std::uint64_t n, double* out) {
  for (std::uint64_t j = 0; j < count; ++j)
    out[j] = orlix::Float::dot_eight_partial_sums({a, n}, {b + j * ldb, n});
}

void score_block(const double* a, std::uint64_t lda, std::uint64_t rows, const double* b, std::uint64_t ldb,
                 std::uint64_t count, std::uint64_t n, double* out, std::uint64_t ldo) {
  for (std::uint64_t r = 0; r < rows; ++r) dots(a + r * lda, b, ldb, count, n, out + r * ldo);
}

}  // namespace

const AttentionKernels kAttentionBaseline = {&attention_kernels::seq_gemm<OpsSse2, 4, 2>, &dots, &score_block};

}  // namespace orlix_ops::nn_detail
