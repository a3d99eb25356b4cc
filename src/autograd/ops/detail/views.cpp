#include "autograd/ops/detail/views.hpp"

#include <array>
#include <string>

#include "base/failure.hpp"
#include "strided/convert.hpp"

namespace orlix_autograd::detail {

orlix::TensorData transposed_2d_view(const orlix::TensorData& t) {
  if (t.rank() != 2) orlix::equality_failure("transpose requires 2D tensor", std::to_string(t.rank()), "2");
  static constexpr std::array<std::uint64_t, 2> kSwap{1, 0};
  zuna::Result<orlix::Layout> layout = zuna::permute_layout(t.layout, kSwap);
  if (!layout) zuna::expect_failed("orlix-zuna permute validation failed", layout.error());
  return orlix::TensorData(std::move(*layout), t.storage);
}

}  // namespace orlix_autograd::detail
