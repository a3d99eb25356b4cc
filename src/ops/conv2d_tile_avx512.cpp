// AVX-512 member of the register-tiled conv2d element kernel: 8 lanes. Blocks of 8 channels by up to 3 vectors
// (24 of the 32 vector registers), or by 2 rows of one vector; the narrow member keeps one channel by 8 rows of
// one vector (fewer rows for wider tiles). Masked loads and adds are single instructions, but a tile keeps up to
// 3 x k_w masks, more than the mask registers hold, so the interior still runs unmasked. Multiply and add stay
// separate instructions (no contraction), each rounding once.
#include "ops/detail/conv_tile_impl.hpp"
#include "ops/detail/tile_ops_avx512.hpp"

namespace orlix_ops::nn_detail {

namespace {
constexpr std::uint64_t kChannels = 8;  // output channels per block
void item(const Conv2dTileContext& c, std::uint64_t i) { conv_tile::item<OpsAvx512, kChannels, 3, 2>(c, i); }
void narrow(const Conv2dTileContext& c, std::uint64_t i) { conv_tile::item<OpsAvx512, 1, 3, 8>(c, i); }
}  // namespace

const Conv2dTileKernel kConv2dTileAvx512 = {&item, kChannels, &narrow, OpsAvx512::L};

}  // namespace orlix_ops::nn_detail
