// Seeded parameter fills.
//
// Both fills give a tensor new values drawn from a xorshift64* generator that lives for one call: the state
// starts at the seed (0x9E3779B97F4A7C15 for seed 0, since 0 is a fixed point of the generator) and advances
// before each draw, so the values depend only on the seed, the fill's two numbers and the element count, never on
// how the count factors into extents or on the tensor's old layout. Element i in row-major order takes the
// (i + 1)-th draw (the uniform fill) or the (i + 1)-th standard-normal sample (the normal fill, which may use
// several generator steps per sample).
//
// The tensor is replaced, not written: it gets a new dense row-major value with offset 0 in fresh storage, so
// other holders of its old storage keep their values. A rank of 0 or above 6 fails before anything changes:
//   "orlix-zuna uniform initialization failed: StorageError { reason: \"orlix-zuna dispatch supports rank
//    1..=6, got <rank>\" }" (and the same with "normal").
// Neither fill records anything for the reverse pass; callers that fill the value of a Var keep its grad slot.
#pragma once

#include <cstdint>

#include "tensor/tensor_data.hpp"

namespace orlix_nn {

// Element i becomes u_i * (hi - lo) + lo for uniform draws u_i in [0, 1) (steps of 2^-53); lo above hi gives
// values in (hi, lo].
void init_uniform_fill(orlix::TensorData& tensor, double lo, double hi, std::uint64_t seed);

// Element i becomes z_i * std + mean for standard-normal draws z_i (Ziggurat method).
void init_normal_fill(orlix::TensorData& tensor, double mean, double std, std::uint64_t seed);

// The generator state a seed starts from: the seed itself, or 0x9E3779B97F4A7C15 for 0.
constexpr std::uint64_t fill_seed_state(std::uint64_t seed) noexcept { return seed == 0 ? 0x9E3779B97F4A7C15ULL : seed; }

}  // namespace orlix_nn
