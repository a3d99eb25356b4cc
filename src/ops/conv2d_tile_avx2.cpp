// AVX2 member of the register-tiled conv2d element kernel: 4 lanes. Blocks of 4 channels by up to 3 vectors, or
// by 2 rows of one vector, held in the 16 vector registers; the narrow member keeps one channel by 4 rows of one
// vector (fewer rows for wider tiles). A masked add costs a blend here. Multiply and add stay separate
// instructions (the file is built without contraction), each rounding once.
#include "ops/detail/conv_tile_impl.hpp"
#include "ops/detail/tile_ops_avx2.hpp"

namespace orlix_ops::nn_detail {

namespace {
constexpr std::uint64_t kChannels = 4;  // output channels per block
void item(const Conv2dTileContext& c, std::uint64_t i) { conv_tile::item<OpsAvx2, kChannels, 3, 2>(c, i); }
void narrow(const Conv2dTileContext& c, std::uint64_t i) { conv_tile::item<OpsAvx2, 1, 3, 4>(c, i); }
}  // namespace

const Conv2dTileKernel kConv2dTileAvx2 = {&item, kChannels, &narrow, OpsAvx2::L};

}  // namespace orlix_ops::nn_detail
