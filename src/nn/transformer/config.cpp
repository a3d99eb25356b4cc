#include "nn/transformer/config.hpp"

#include "nn/attention/mha.hpp"

namespace orlix_nn {

std::optional<std::string> config_error(const ModelConfig& c) {
  const std::string owner = c.owner;
  if (c.dropout_p && !(*c.dropout_p >= 0.0 && *c.dropout_p < 1.0)) {
    return owner + ": dropout_p must be in [0.0, 1.0)";
  }
  if (c.num_heads == 0 || c.d_model % c.num_heads != 0) {
    return owner + ": d_model (" + std::to_string(c.d_model) + ") must be divisible by num_heads (" +
           std::to_string(c.num_heads) + ")";
  }
  const bool heads_ok = head_exponent(c.num_heads).has_value();
  if (c.num_layers) {
    if (!heads_ok || !supported_layer_count(*c.num_layers)) {
      return owner + ": unsupported (num_heads=" + std::to_string(c.num_heads) +
             ", num_layers=" + std::to_string(*c.num_layers) +
             "); supported heads: 1,2,4,8,16,32 and layers: 1,2,4,6,8,12";
    }
  } else if (!heads_ok) {
    return owner + ": unsupported num_heads=" + std::to_string(c.num_heads) + "; supported: 1,2,4,8,16,32";
  }
  return std::nullopt;
}

std::optional<std::string> forward_heads_error(const char* owner, std::uint64_t num_heads) {
  if (head_exponent(num_heads)) return std::nullopt;
  return std::string(owner) + ": unsupported num_heads=" + std::to_string(num_heads);
}

}  // namespace orlix_nn
