// Lock-step walk over the logical indices of a fixed-rank shape (last axis fastest) for several layouts at once.
#pragma once

#include <array>
#include <cstdint>

#include "core/layout.hpp"
#include "strided/convert.hpp"
#include "strided/layout.hpp"

namespace orlix_ops::detail {

// Calls visit(pos[0], ..., pos[K-1]) once per index of `shape` (which must not be empty), where pos[j] is the
// physical offset of that index in layout j. Positions move by strides, so every layout must already be validated
// against its storage; then every visited position is inside it.
template <std::size_t N, std::size_t K, class Visit>
void walk(const std::array<std::uint64_t, N>& shape, const std::array<const zuna::ZunaLayout<N>*, K>& layouts,
          Visit&& visit) {
  std::array<std::int64_t, K> pos;
  for (std::size_t j = 0; j < K; ++j) pos[j] = static_cast<std::int64_t>(layouts[j]->offset);
  std::array<std::uint64_t, N> index{};
  for (;;) {
    visit(pos);
    std::size_t k = N;
    for (; k-- > 0;) {
      if (++index[k] < shape[k]) {
        for (std::size_t j = 0; j < K; ++j) pos[j] += layouts[j]->strides[k];
        break;
      }
      index[k] = 0;
      const auto back = static_cast<std::int64_t>(shape[k] - 1);
      for (std::size_t j = 0; j < K; ++j) pos[j] -= back * layouts[j]->strides[k];
    }
    if (k == static_cast<std::size_t>(-1)) return;
  }
}

template <std::size_t N>
zuna::Result<zuna::ZunaLayout<N>> converted(const orlix::Layout& layout, std::uint64_t len) {
  auto c = zuna::to_zuna_layout<N>(layout);
  if (!c) return c;
  if (auto ok = c->check_storage_len(len); !ok) return std::move(ok).error();
  return c;
}

}  // namespace orlix_ops::detail
