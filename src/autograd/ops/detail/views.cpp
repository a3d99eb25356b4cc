#include "autograd/ops/detail/views.hpp"

#include <array>
#include <string>

#include "base/failure.hpp"
#include "strided/convert.hpp"

namespace orlix_autograd::detail {

orlix::TensorData permuted_view(const orlix::TensorData& t, std::span<const std::uint64_t> order) {
  zuna::Result<orlix::Layout> layout = zuna::permute_layout(t.layout, order);
  if (!layout) zuna::expect_failed("orlix-zuna permute validation failed", layout.error());
  return orlix::TensorData(std::move(*layout), t.storage);
}

orlix::TensorData transposed_2d_view(const orlix::TensorData& t) {
  if (t.rank() != 2) orlix::equality_failure("transpose requires 2D tensor", std::to_string(t.rank()), "2");
  static constexpr std::array<std::uint64_t, 2> kSwap{1, 0};
  return permuted_view(t, kSwap);
}

}  // namespace orlix_autograd::detail
