#include "strided/kernels/arg/arg_reduce.hpp"

#include <cstring>
#include <string>

#include "base/failure.hpp"
#include "strided/argminmax.hpp"
#include "strided/convert.hpp"

namespace zuna {

using u64 = std::uint64_t;

template <std::size_t N>
Result<void> store_arg_indices(const std::array<u64, N>& in_shape, u64 axis, const Buffer<u64>& positions,
                               const orlix::Layout& out_layout, std::span<double> out) {
  u64 expected = 1;
  for (std::size_t d = 0; d < N; ++d)
    if (d != axis) expected *= in_shape[d];
  if (positions.size() != expected) {
    return ZunaError::storage_error(
        format_reason_u("arg reduction produced {} values, expected {}", {u64(positions.size()), expected}));
  }
  for (u64 i = 0; i < positions.size(); ++i) {
    u64 rem = i, target = out_layout.offset;
    for (std::size_t d = N; d-- > 0;) {
      if (d == axis) continue;
      const u64 c = rem % in_shape[d];
      rem /= in_shape[d];
      // Output axes are right-aligned with the input's N axes.
      const std::size_t od = d + out_layout.rank() - N;
      target += c * out_layout.strides[od];
    }
    const u64 pos = positions[i];
    if (pos > kI64Max) return ZunaError::storage_error(format_reason_u("axis index {} exceeds i64 range", {pos}));
    if (target >= out.size()) {
      orlix::invariant_failure("index out of bounds: the len is " + std::to_string(out.size()) + " but the index is " +
                               std::to_string(target));
    }
    const std::int64_t as_int = static_cast<std::int64_t>(pos);
    std::memcpy(&out[target], &as_int, sizeof as_int);
  }
  return {};
}

template <std::size_t N>
Result<void> arg_reduce(const orlix::Layout& in_layout, std::span<const double> in, u64 axis,
                        const orlix::Layout& out_layout, std::span<double> out, std::uint8_t selector) {
  Sizes kept(in_layout.shape.span().begin(), in_layout.shape.span().end());
  if (axis >= kept.size()) return ZunaError::storage_error(format_reason_u("axis {} out of bounds for rank {}", {axis, N}));
  kept[axis] = 1;
  const Sizes out_shape(out_layout.shape.span().begin(), out_layout.shape.span().end());
  if (out_shape != kept) return ZunaError::shape_mismatch(kept, out_shape);
  ZunaLayout<N> l;
  if constexpr (N == 1) {
    auto v = to_zuna_view_r1(in_layout, in);
    if (!v) return std::move(v).error();
    l = v->layout;
  } else {
    auto c = to_zuna_layout<N>(in_layout);
    if (!c) return std::move(c).error();
    if (auto r = c->check_storage_len(in.size()); !r) return r;
    l = *c;
  }
  const ZunaView<N> view{in.data(), in.size(), l};
  auto found = selector != 0 ? argmax_axis<N>(view, axis) : argmin_axis<N>(view, axis);
  if (!found) return std::move(found).error();
  return store_arg_indices<N>(l.shape, axis, found->indices, out_layout, out);
}

#define ZUNA_ARG_INSTANCES(N)                                                                                      \
  template Result<void> arg_reduce<N>(const orlix::Layout&, std::span<const double>, u64, const orlix::Layout&,  \
                                      std::span<double>, std::uint8_t);                                           \
  template Result<void> store_arg_indices<N>(const std::array<u64, N>&, u64, const Buffer<u64>&,                  \
                                             const orlix::Layout&, std::span<double>);
ZUNA_ARG_INSTANCES(1)
ZUNA_ARG_INSTANCES(2)
ZUNA_ARG_INSTANCES(3)
ZUNA_ARG_INSTANCES(4)
ZUNA_ARG_INSTANCES(5)
ZUNA_ARG_INSTANCES(6)
#undef ZUNA_ARG_INSTANCES

Result<void> arg_reduce_any(const orlix::Layout& in_layout, std::span<const double> in, u64 axis,
                            const orlix::Layout& out_layout, std::span<double> out, std::uint8_t selector) {
  const std::size_t r = in_layout.rank();
  if (r < 1 || r > kMaxRank) return unsupported_rank(r);
  return with_rank(r, [&](auto n) { return arg_reduce<decltype(n)::value>(in_layout, in, axis, out_layout, out, selector); });
}

}  // namespace zuna
