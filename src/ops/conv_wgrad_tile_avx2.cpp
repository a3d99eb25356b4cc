// AVX2 member of the register-tiled weight-gradient pass: 4 output channels by 1, 2, 4 or 8 input
// channels, the sums in up to 8 of the 16 vector registers; the taps tile holds 4 output channels by up to 9
// taps.
#include "ops/detail/conv_wgrad_tile_impl.hpp"
#include "ops/detail/tile_ops_avx2.hpp"

namespace orlix_ops::nn_detail {

namespace {
constexpr int kTapsBlocks = 1;  // blocks of output channels per tile of every tap
template <int S, std::size_t kWidth>
void item(const WgradTileContext<S>& c, std::uint64_t i) {
  wgrad_tile::item<OpsAvx2, S, static_cast<int>(kWgradTileRows[kWidth]), static_cast<int>(kWgradTileBlocks[kWidth])>(c, i);
}
void taps(const WgradTileContext<2>& c, std::uint64_t i) {
  wgrad_tile::taps_item<OpsAvx2, static_cast<int>(kWgradTapsMax), kTapsBlocks>(c, i);
}
}  // namespace

const WgradTileKernel kWgradTileAvx2 = {{&item<1, 0>, &item<1, 1>, &item<1, 2>, &item<1, 3>},
                                      {&item<2, 0>, &item<2, 1>, &item<2, 2>, &item<2, 3>},
                                      {&item<3, 0>, &item<3, 1>, &item<3, 2>, &item<3, 3>},
                                      OpsAvx2::L, &taps, kTapsBlocks};

}  // namespace orlix_ops::nn_detail
