// AVX-512 member of the register-tiled weight-gradient pass: 8 output channels by 8 input channels, the 8
// sums in 8 of the 32 vector registers.
#include "ops/detail/conv_wgrad_tile_impl.hpp"
#include "ops/detail/tile_ops_avx512.hpp"

namespace orlix_ops::nn_detail {

namespace {
constexpr int kRows = 8;
void item1(const WgradTileContext<1>& c, std::uint64_t i) { wgrad_tile::item<OpsAvx512, 1, kRows>(c, i); }
void item2(const WgradTileContext<2>& c, std::uint64_t i) { wgrad_tile::item<OpsAvx512, 2, kRows>(c, i); }
void item3(const WgradTileContext<3>& c, std::uint64_t i) { wgrad_tile::item<OpsAvx512, 3, kRows>(c, i); }
}  // namespace

const WgradTileKernel kWgradTileAvx512 = {&item1, &item2, &item3, OpsAvx512::L, kRows};

}  // namespace orlix_ops::nn_detail
