#include "strided/kernels/elementwise/dispatch.hpp"

#include <utility>

#include "strided/convert.hpp"
#include "strided/kernels/elementwise/binary_kernels.hpp"
#include "strided/kernels/elementwise/unary_kernels.hpp"

namespace zuna {
namespace {

template <std::size_t D>
Result<ZunaView<D>> input_view(const orlix::Layout& layout, std::span<const double> data) {
  if constexpr (D == 1) {
    return to_zuna_view_r1(layout, data);
  } else {
    auto l = to_zuna_layout<D>(layout);
    if (!l) return std::move(l).error();
    return ZunaView<D>::checked(data.data(), data.size(), *l);
  }
}

template <std::size_t D>
Result<ZunaViewMut<D>> output_view(const orlix::Layout& layout, std::span<double> data) {
  if constexpr (D == 1) {
    return to_zuna_view_mut_r1(layout, data);
  } else {
    auto l = to_zuna_layout<D>(layout);
    if (!l) return std::move(l).error();
    return ZunaViewMut<D>::checked(data.data(), data.size(), *l);
  }
}

template <std::size_t D>
Result<void> unary_at_rank(UnaryOp op, UnaryScalarParam param, const orlix::Layout& input_layout,
                           std::span<const double> input_data, const orlix::Layout& output_layout,
                           std::span<double> output_data) {
  auto in = input_view<D>(input_layout, input_data);
  if (!in) return std::move(in).error();
  auto out = output_view<D>(output_layout, output_data);
  if (!out) return std::move(out).error();
  const UnaryRoute& route = unary_route(op);
  // The word goes only to the kernels that read it; for every other code it is dropped here.
  return unary_kernel_for<D>(route.kernel)(*in, *out, route.takes_param ? param : UnaryScalarParam{0});
}

}  // namespace

Result<void> elementwise_unary(UnaryOp op, UnaryScalarParam param, const orlix::Layout& input_layout,
                               std::span<const double> input_data, const orlix::Layout& output_layout,
                               std::span<double> output_data) {
  const std::size_t rank = output_layout.rank();
  if (rank < 1 || rank > kMaxRank) return unsupported_rank(rank);
  return with_rank(rank, [&](auto r) {
    return unary_at_rank<decltype(r)::value>(op, param, input_layout, input_data, output_layout, output_data);
  });
}

template <std::size_t D>
Result<void> elementwise_binary_r(BinaryOp op, const orlix::Layout& lhs_layout, std::span<const double> lhs_data,
                                  const orlix::Layout& rhs_layout, std::span<const double> rhs_data,
                                  const orlix::Layout& out_layout, std::span<double> out_data) {
  auto lhs = input_view<D>(lhs_layout, lhs_data);
  if (!lhs) return std::move(lhs).error();
  auto rhs = input_view<D>(rhs_layout, rhs_data);
  if (!rhs) return std::move(rhs).error();
  auto out = output_view<D>(out_layout, out_data);
  if (!out) return std::move(out).error();
  return elementwise_binary_views<D>(op, *lhs, *rhs, *out);
}

template Result<void> elementwise_binary_r<3>(BinaryOp, const orlix::Layout&, std::span<const double>,
                                              const orlix::Layout&, std::span<const double>, const orlix::Layout&,
                                              std::span<double>);
template Result<void> elementwise_binary_r<4>(BinaryOp, const orlix::Layout&, std::span<const double>,
                                              const orlix::Layout&, std::span<const double>, const orlix::Layout&,
                                              std::span<double>);
template Result<void> elementwise_binary_r<5>(BinaryOp, const orlix::Layout&, std::span<const double>,
                                              const orlix::Layout&, std::span<const double>, const orlix::Layout&,
                                              std::span<double>);
template Result<void> elementwise_binary_r<6>(BinaryOp, const orlix::Layout&, std::span<const double>,
                                              const orlix::Layout&, std::span<const double>, const orlix::Layout&,
                                              std::span<double>);

}  // namespace zuna
