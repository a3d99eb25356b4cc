// Fixed sine/cosine position signals added to a batch of sequences.
//
// Table row pos, pair k (0 <= k < d_model / 2): angle = pos / 10000^((2k) / d_model), the exponent computed as
// (k + k) / d_model in doubles and the angle as a division; column 2k holds sin(angle), column 2k + 1 cos(angle)
// (interleaved, not two halves).
#pragma once

#include <cstdint>

#include "autograd/var.hpp"

namespace orlix_nn {

// The first `rows` rows of the table of width d_model, dense [rows, d_model].
orlix::TensorData sinusoidal_table(std::uint64_t rows, std::uint64_t d_model);

// input [batch, seq_len, d_model] + the first seq_len rows of the table of max_len positions, broadcast over the
// leading extents; gradient flows to the input only. Failures: an input of rank below 2 (the bounds report for
// index 1); "SinusoidalEncoding: seq_len (<seq_len>) > max_len (<max_len>)"; a shape that does not broadcast
// with [seq_len, d_model] fails in the addition.
orlix::Var sinusoidal_encode(std::uint64_t max_len, std::uint64_t d_model, const orlix::Var& input);

}  // namespace orlix_nn
