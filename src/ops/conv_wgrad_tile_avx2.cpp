// AVX2 member of the register-tiled weight-gradient pass: 4 output channels by 8 input channels, the 8 sums
// in 8 of the 16 vector registers.
#include "ops/detail/conv_wgrad_tile_impl.hpp"
#include "ops/detail/tile_ops_avx2.hpp"

namespace orlix_ops::nn_detail {

namespace {
constexpr int kRows = 8;
void item1(const WgradTileContext<1>& c, std::uint64_t i) { wgrad_tile::item<OpsAvx2, 1, kRows>(c, i); }
void item2(const WgradTileContext<2>& c, std::uint64_t i) { wgrad_tile::item<OpsAvx2, 2, kRows>(c, i); }
void item3(const WgradTileContext<3>& c, std::uint64_t i) { wgrad_tile::item<OpsAvx2, 3, kRows>(c, i); }
}  // namespace

const WgradTileKernel kWgradTileAvx2 = {&item1, &item2, &item3, OpsAvx2::L, kRows};

}  // namespace orlix_ops::nn_detail
