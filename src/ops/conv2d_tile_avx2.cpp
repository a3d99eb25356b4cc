// AVX2 member of the register-tiled conv2d element kernel: 4 lanes, sums of 4 channels by up to 3 vectors held
// in the 16 vector registers. A masked add costs a blend here. Multiply and add stay separate instructions (the
// file is built without contraction), each rounding once.
#include <immintrin.h>

#include "ops/detail/conv_tile_impl.hpp"

namespace orlix_ops::nn_detail {

namespace {

struct OpsAvx2 {
  using V = __m256d;
  using M = __m256i;
  static constexpr int L = 4;
  static V zero() { return _mm256_setzero_pd(); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static V maskload(const double* p, M m) { return _mm256_maskload_pd(p, m); }
  static V bcast(double d) { return _mm256_set1_pd(d); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V mask_add(V acc, V p, M m) { return _mm256_blendv_pd(acc, _mm256_add_pd(acc, p), _mm256_castsi256_pd(m)); }
  static void maskstore(double* p, V v, M m) { _mm256_maskstore_pd(p, m, v); }
  static M mask_of(unsigned bits) {
    return _mm256_set_epi64x((bits & 8) ? -1 : 0, (bits & 4) ? -1 : 0, (bits & 2) ? -1 : 0, (bits & 1) ? -1 : 0);
  }
};

}  // namespace

namespace {
constexpr std::uint64_t kChannels = 4;  // output channels per block, one per lane
void item(const Conv2dTileContext& c, std::uint64_t i) { conv_tile::item<OpsAvx2, kChannels, 3>(c, i); }
}  // namespace

const Conv2dTileKernel kConv2dTileAvx2 = {&item, kChannels};

}  // namespace orlix_ops::nn_detail
