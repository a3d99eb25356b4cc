// zuna bridge: tensor layouts (`orlix::Layout`, any rank, unsigned strides) to and from fixed-rank layouts, and
// the layout operations built on that bridge (permute, reshape, broadcast) plus contiguous materialisation.
//
// The conversion rule: axes are right-aligned; leading axes the source lacks get extent 1 and stride 0; an axis
// of extent 1 always gets stride 0 (its stride is not even read); every other stride must fit a signed 64-bit
// value; the offset is carried over. Layout operations never move elements; they fail with a `ZunaError` that
// their tensor-level callers turn into expectation failures ("orlix-zuna reshape validation failed", ...).
#pragma once

#include <span>

#include "core/dtype.hpp"
#include "core/layout.hpp"
#include "core/shape_vec.hpp"
#include "strided/array.hpp"
#include "strided/iter.hpp"
#include "strided/layout.hpp"

namespace zuna {

namespace detail {
[[noreturn]] void missing_stride(std::size_t len, std::size_t index);
ZunaError rank_exceeds(std::size_t rank, std::size_t n);
}  // namespace detail

// `to_zuna_layout_r1` .. `to_zuna_layout_r6`: the fixed-rank layout of rank N of a tensor layout of rank <= N.
template <std::size_t N>
Result<ZunaLayout<N>> to_zuna_layout(const orlix::Layout& src) {
  const std::size_t r = src.shape.size();
  if (r > N) return detail::rank_exceeds(r, N);
  ZunaLayout<N> out;
  out.shape.fill(1);
  out.strides.fill(0);
  for (std::size_t i = 0; i < r; ++i) {
    const std::size_t j = N - r + i;
    out.shape[j] = src.shape[i];
    if (src.shape[i] == 1) continue;
    if (i >= src.strides.size()) detail::missing_stride(src.strides.size(), i);
    const std::uint64_t s = src.strides[i];
    if (s > kI64Max) return ZunaError::overflow("orlix stride exceeds isize range");
    out.strides[j] = static_cast<std::int64_t>(s);
  }
  out.offset = src.offset;
  return out;
}

// `from_zuna_layout_r1` .. `_r6`: back to a tensor layout of exactly N axes; negative strides cannot be held.
template <std::size_t N>
Result<orlix::Layout> from_zuna_layout(const ZunaLayout<N>& l) {
  for (std::size_t i = 0; i < N; ++i)
    if (l.strides[i] < 0)
      return ZunaError::storage_error(format_reason("orlix layout cannot represent negative stride {}", {l.strides[i]}));
  orlix::ShapeVec shape(std::span<const std::uint64_t>(l.shape.data(), N));
  orlix::ShapeVec strides(N, 0);
  for (std::size_t i = 0; i < N; ++i) strides[i] = static_cast<std::uint64_t>(l.strides[i]);
  return orlix::Layout(std::move(shape), std::move(strides), l.offset);
}

// Validated rank-1 views of a tensor's storage (a rank-0 layout becomes the single element at its offset).
Result<ZunaView<1>> to_zuna_view_r1(const orlix::Layout& layout, std::span<const double> storage);
Result<ZunaViewMut<1>> to_zuna_view_mut_r1(const orlix::Layout& layout, std::span<double> storage);

// Axis i of the result is source axis perm[i]; ranks 1 to 6.
Result<orlix::Layout> permute_layout(const orlix::Layout& src, std::span<const std::uint64_t> perm);

// The row-major layout of `target` over the same storage at the same offset; the source must be dense
// row-major with the same element count. Ranks 1 to 6 on both sides.
Result<orlix::Layout> reshape_layout(const orlix::Layout& src, std::span<const std::uint64_t> target);

// Expands extent-1 and missing leading axes to `target` with stride 0. Ranks 0 to 6 on both sides.
Result<orlix::Layout> broadcast_layout(const orlix::Layout& src, std::span<const std::uint64_t> target);

// The common shape of two shapes under the broadcasting rule (right-aligned, extents equal or 1).
Result<orlix::ShapeVec> broadcast_shapes(std::span<const std::uint64_t> lhs, std::span<const std::uint64_t> rhs);

// The elements a tensor layout addresses in `storage` (element 0 first, the layout's offset applied here),
// copied in row-major order into a buffer whose capacity equals its length. Ranks 1 to 6.
Result<Buffer<double>> materialize_contiguous_b(const orlix::Layout& layout, std::span<const double> storage);
Result<Buffer<orlix::Complex64>> materialize_contiguous(const orlix::Layout& layout,
                                                        std::span<const orlix::Complex64> storage);

// The same elements written into `out`, which holds exactly the layout's element count (a new tensor's own
// storage, so no intermediate buffer is made). Ranks 1 to 6.
Result<void> materialize_into(const orlix::Layout& layout, std::span<const double> storage, std::span<double> out);
Result<void> materialize_into(const orlix::Layout& layout, std::span<const orlix::Complex64> storage,
                              std::span<orlix::Complex64> out);

// Calls f(std::integral_constant<std::size_t, N>{}) for the runtime rank N; the caller has checked 1 <= N <= 6.
template <class F>
decltype(auto) with_rank(std::size_t rank, F&& f) {
  switch (rank) {
    case 1:
      return f(std::integral_constant<std::size_t, 1>{});
    case 2:
      return f(std::integral_constant<std::size_t, 2>{});
    case 3:
      return f(std::integral_constant<std::size_t, 3>{});
    case 4:
      return f(std::integral_constant<std::size_t, 4>{});
    case 5:
      return f(std::integral_constant<std::size_t, 5>{});
    default:
      return f(std::integral_constant<std::size_t, 6>{});
  }
}

// "orlix-zuna dispatch supports rank 1..=6, got {rank}".
ZunaError unsupported_rank(std::size_t rank);

}  // namespace zuna
