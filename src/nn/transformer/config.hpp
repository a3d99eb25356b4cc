// The one validator of attention and transformer configurations.
//
// Every constructor of the attention and transformer classes checks its hyper-parameters here, in one order,
// and reports the first failure with its class name at the head of the message:
//   1. dropout_p (when the class has one): 0 ≤ p < 1, NaN refused, −0.0 accepted
//        "<Owner>: dropout_p must be in [0.0, 1.0)"
//   2. num_heads non-zero and dividing d_model
//        "<Owner>: d_model (<d_model>) must be divisible by num_heads (<num_heads>)"
//   3. num_heads one of 1, 2, 4, 8, 16, 32, and (for a stack) num_layers one of 1, 2, 4, 6, 8, 12
//        "<Owner>: unsupported num_heads=<n>; supported: 1,2,4,8,16,32"
//        "<Owner>: unsupported (num_heads=<n>, num_layers=<l>); supported heads: 1,2,4,8,16,32 and layers:
//         1,2,4,6,8,12"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orlix_nn {

// True for the layer counts a stack accepts: 1, 2, 4, 6, 8, 12.
constexpr bool supported_layer_count(std::uint64_t n) noexcept {
  return n == 1 || n == 2 || n == 4 || n == 6 || n == 8 || n == 12;
}

struct ModelConfig {
  const char* owner;                       // class name heading the messages
  std::uint64_t d_model = 0;
  std::uint64_t num_heads = 0;
  std::optional<double> dropout_p;         // checked when present
  std::optional<std::uint64_t> num_layers;  // a stack's layer count, checked with the head count when present
};

// The message of the first check that fails, or nothing.
std::optional<std::string> config_error(const ModelConfig& config);

// The message a layer's forward gives for a head count outside the supported set ("<Owner>: unsupported
// num_heads=<n>", without the list), or nothing for a supported one.
std::optional<std::string> forward_heads_error(const char* owner, std::uint64_t num_heads);

}  // namespace orlix_nn
