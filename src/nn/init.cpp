#include "nn/init.hpp"

#include "strided/convert.hpp"
#include "strided/kernels/random/normal.hpp"
#include "strided/layout.hpp"

namespace orlix_nn {
namespace {

// The shared frame of both fills: the rank check, a fresh dense buffer of the shape written in row-major order by
// `draw(rng)`, and the replacement of the tensor's value.
template <class Draw>
void fill(orlix::TensorData& tensor, std::uint64_t seed, const char* failure, Draw&& draw) {
  const std::size_t rank = tensor.rank();
  if (rank == 0 || rank > zuna::kMaxRank) zuna::expect_failed(failure, zuna::unsupported_rank(rank));
  zuna::XorShift64Star rng{fill_seed_state(seed)};
  tensor = orlix::TensorData::from_fn(tensor.shape(), [&](std::uint64_t) { return draw(rng); });
}

}  // namespace

void init_uniform_fill(orlix::TensorData& tensor, double lo, double hi, std::uint64_t seed) {
  const double range = hi - lo;
  fill(tensor, seed, "orlix-zuna uniform initialization failed", [&](zuna::XorShift64Star& rng) {
    const double scaled = rng.next_uniform() * range;  // rounded on its own: no fused multiply-add
    return scaled + lo;
  });
}

void init_normal_fill(orlix::TensorData& tensor, double mean, double std, std::uint64_t seed) {
  fill(tensor, seed, "orlix-zuna normal initialization failed", [&](zuna::XorShift64Star& rng) {
    const double scaled = zuna::sample_standard_normal(rng) * std;
    return scaled + mean;
  });
}

}  // namespace orlix_nn
