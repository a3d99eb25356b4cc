// AVX-512 member of the register-tiled conv2d element kernel: 8 lanes, sums of 8 channels by up to 3 vectors
// (24 of the 32 vector registers). Masked loads and adds are single instructions, but a tile keeps up to
// 3 x k_w masks, more than the mask registers hold, so the interior still runs unmasked. Multiply and add stay
// separate instructions (no contraction), each rounding once.
#include <immintrin.h>

#include "ops/detail/conv_tile_impl.hpp"

namespace orlix_ops::nn_detail {

namespace {

struct OpsAvx512 {
  using V = __m512d;
  using M = __mmask8;
  static constexpr int L = 8;
  static V zero() { return _mm512_setzero_pd(); }
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static V maskload(const double* p, M m) { return _mm512_maskz_loadu_pd(m, p); }
  static V bcast(double d) { return _mm512_set1_pd(d); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V mask_add(V acc, V p, M m) { return _mm512_mask_add_pd(acc, m, acc, p); }
  static void maskstore(double* p, V v, M m) { _mm512_mask_storeu_pd(p, m, v); }
  static M mask_of(unsigned bits) { return static_cast<M>(bits); }
};

}  // namespace

namespace {
constexpr std::uint64_t kChannels = 8;  // output channels per block, one per lane
void item(const Conv2dTileContext& c, std::uint64_t i) { conv_tile::item<OpsAvx512, kChannels, 3>(c, i); }
}  // namespace

const Conv2dTileKernel kConv2dTileAvx512 = {&item, kChannels};

}  // namespace orlix_ops::nn_detail
