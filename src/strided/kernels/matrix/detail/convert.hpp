// Tensor layout to fixed-rank layout, as the kernel entries of this directory take their arguments: the shape
// is right-aligned (missing leading axes get extent 1), an axis of extent 1 gets stride 0 without its stride
// being read, every other stride must fit the signed range; the offset is copied. No storage check.
#pragma once

#include <cstdint>

#include "core/layout.hpp"
#include "strided/layout.hpp"

namespace zuna::detail {

template <std::size_t N>
Result<ZunaLayout<N>> layout_to_rank(const orlix::Layout& layout) {
  const std::size_t r = layout.rank();
  if (r > N) {
    return ZunaError::storage_error(format_reason_u("orlix rank {} exceeds zuna const rank {}", {r, N}));
  }
  ZunaLayout<N> out;
  const std::size_t lead = N - r;
  for (std::size_t k = 0; k < lead; ++k) {
    out.shape[k] = 1;
    out.strides[k] = 0;
  }
  for (std::size_t k = 0; k < r; ++k) {
    const std::uint64_t ext = layout.shape[k];
    out.shape[lead + k] = ext;
    if (ext == 1) {
      out.strides[lead + k] = 0;
      continue;
    }
    const std::uint64_t s = layout.strides[k];
    if (s > kI64Max) return ZunaError::overflow("orlix stride exceeds isize range");
    out.strides[lead + k] = static_cast<std::int64_t>(s);
  }
  out.offset = layout.offset;
  return out;
}

// The rank-dispatch failure of the entries: "orlix-zuna dispatch supports rank 1..=6, got <rank>".
inline ZunaError unsupported_rank(std::uint64_t rank) {
  return ZunaError::storage_error(format_reason_u("orlix-zuna dispatch supports rank 1..={}, got {}", {6, rank}));
}

}  // namespace zuna::detail
