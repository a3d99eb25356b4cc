#include "strided/kernels/scan/scan_sum.hpp"

#include <algorithm>
#include <array>

#include "strided/convert.hpp"

namespace zuna {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

template <std::size_t N>
Result<ZunaLayout<N>> converted(const orlix::Layout& layout, const double* data, u64 len) {
  if constexpr (N == 1) {
    auto v = to_zuna_view_r1(layout, std::span<const double>(data, len));
    if (!v) return std::move(v).error();
    return v->layout;
  } else {
    auto l = to_zuna_layout<N>(layout);
    if (!l) return l;
    if (auto r = l->check_storage_len(len); !r) return std::move(r).error();
    return l;
  }
}

// Lanes walked together: their running sums stay in registers / the first-level cache.
constexpr u64 kLaneGroup = 256;

}  // namespace

template <std::size_t N>
Result<void> scan_sum(const orlix::Layout& in_layout, std::span<const double> in, u64 axis, std::uint8_t direction,
                      const orlix::Layout& out_layout, std::span<double> out) {
  auto il = converted<N>(in_layout, in.data(), in.size());
  if (!il) return std::move(il).error();
  auto ol = converted<N>(out_layout, out.data(), out.size());
  if (!ol) return std::move(ol).error();
  if (axis >= N) return ZunaError::storage_error(format_reason_u("scan axis {} is out of bounds for rank {}", {axis, N}));
  if (il->shape != ol->shape) return ZunaError::shape_mismatch(il->shape_vec(), ol->shape_vec());
  if (has_zero_stride_alias(*ol)) {
    return ZunaError::storage_error("scan output layout must not contain zero-stride aliasing");
  }
  const u64 L = il->shape[axis];
  u64 lanes = 1;
  for (std::size_t d = 0; d < N; ++d)
    if (d != axis) lanes *= il->shape[d];
  if (L == 0 || lanes == 0) return {};

  const bool suffix = direction != 0;
  const i64 in_step = suffix ? -il->strides[axis] : il->strides[axis];
  const i64 out_step = suffix ? -ol->strides[axis] : ol->strides[axis];
  // Lanes that differ only along the last axis (when it is not the scanned one) are walked as a group.
  const bool grouped = N >= 2 && axis != N - 1;
  const u64 group_axis_len = grouped ? il->shape[N - 1] : 1;
  const i64 in_t = grouped ? il->strides[N - 1] : 0;
  const i64 out_t = grouped ? ol->strides[N - 1] : 0;
  const double* src = in.data();
  double* dst = out.data();
  double s[kLaneGroup];

  std::array<u64, N> coord{};
  for (u64 lane = 0; lane < lanes;) {
    // Coordinates of this lane (row-major over the non-axis axes, the last one fastest).
    u64 rem = lane;
    for (std::size_t d = N; d-- > 0;) {
      if (d == axis) continue;
      coord[d] = rem % il->shape[d];
      rem /= il->shape[d];
    }
    coord[axis] = suffix ? L - 1 : 0;
    const u64 width = grouped ? std::min<u64>(kLaneGroup, group_axis_len - coord[N - 1]) : 1;
    auto ip = il->physical_offset(coord);
    if (!ip) return std::move(ip).error();
    auto op = ol->physical_offset(coord);
    if (!op) return std::move(op).error();
    i64 ipos = *ip, opos = *op;
    std::fill_n(s, width, 0.0);
    for (u64 k = 0; k < L; ++k, ipos += in_step, opos += out_step) {
      for (u64 t = 0; t < width; ++t) {
        s[t] = s[t] + src[ipos + static_cast<i64>(t) * in_t];
        dst[opos + static_cast<i64>(t) * out_t] = s[t];
      }
    }
    lane += width;
  }
  return {};
}

template Result<void> scan_sum<1>(const orlix::Layout&, std::span<const double>, u64, std::uint8_t, const orlix::Layout&, std::span<double>);
template Result<void> scan_sum<2>(const orlix::Layout&, std::span<const double>, u64, std::uint8_t, const orlix::Layout&, std::span<double>);
template Result<void> scan_sum<3>(const orlix::Layout&, std::span<const double>, u64, std::uint8_t, const orlix::Layout&, std::span<double>);
template Result<void> scan_sum<4>(const orlix::Layout&, std::span<const double>, u64, std::uint8_t, const orlix::Layout&, std::span<double>);
template Result<void> scan_sum<5>(const orlix::Layout&, std::span<const double>, u64, std::uint8_t, const orlix::Layout&, std::span<double>);
template Result<void> scan_sum<6>(const orlix::Layout&, std::span<const double>, u64, std::uint8_t, const orlix::Layout&, std::span<double>);

Result<void> scan_sum_any(const orlix::Layout& in_layout, std::span<const double> in, u64 axis, std::uint8_t direction,
                          const orlix::Layout& out_layout, std::span<double> out) {
  const std::size_t r = in_layout.rank();
  if (r < 1 || r > kMaxRank) return unsupported_rank(r);
  return with_rank(r, [&](auto n) { return scan_sum<decltype(n)::value>(in_layout, in, axis, direction, out_layout, out); });
}

}  // namespace zuna
