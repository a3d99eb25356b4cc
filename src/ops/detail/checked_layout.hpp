// Conversion of an operand's tensor layout to the rank an entry point dispatches on, validated against its storage.
#pragma once

#include <cstdint>

#include "core/layout.hpp"
#include "strided/convert.hpp"
#include "strided/layout.hpp"

namespace orlix_ops::detail {

template <std::size_t N>
zuna::Result<zuna::ZunaLayout<N>> converted(const orlix::Layout& layout, std::uint64_t len) {
  auto c = zuna::to_zuna_layout<N>(layout);
  if (!c) return c;
  if (auto ok = c->check_storage_len(len); !ok) return std::move(ok).error();
  return c;
}

}  // namespace orlix_ops::detail
