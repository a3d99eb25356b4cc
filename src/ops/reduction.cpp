#include <bit>
#include <cstdint>
#include <string>

#include "base/failure.hpp"
#include "ops/backend.hpp"
#include "ops/detail/checked_layout.hpp"
#include "strided/convert.hpp"
#include "strided/kernels/arg/arg_reduce.hpp"
#include "strided/kernels/reduction/axis_reduce.hpp"

namespace orlix_ops {

namespace {


template <std::size_t N>
zuna::Result<void> run(ReduceOp op, std::span<const double> input, const Layout& input_layout, std::size_t axis,
                       std::span<double> out, const Layout& out_layout) {
  auto in = detail::converted<N>(input_layout, input.size());
  if (!in) return std::move(in).error();
  auto o = detail::converted<N>(out_layout, out.size());
  if (!o) return std::move(o).error();
  const zuna::ZunaView<N> in_view{input.data(), input.size(), *in};
  const zuna::ZunaViewMut<N> out_view{out.data(), out.size(), *o};
  switch (op) {
    case ReduceOp::Sum: return zuna::reduce_axis_kernel<ReduceOp::Sum, N>(in_view, axis, out_view);
    case ReduceOp::Mean: return zuna::reduce_axis_kernel<ReduceOp::Mean, N>(in_view, axis, out_view);
    case ReduceOp::Max: return zuna::reduce_axis_kernel<ReduceOp::Max, N>(in_view, axis, out_view);
    case ReduceOp::Min: return zuna::reduce_axis_kernel<ReduceOp::Min, N>(in_view, axis, out_view);
  }
  orlix::invariant_failure("reduce_axis: unknown operation code");
}

TensorData keepdim(ReduceOp op, const char* name, const TensorData& input, std::size_t axis) {
  if (axis >= input.rank())
    orlix::invariant_failure(std::string(name) + ": axis " + std::to_string(axis) + " out of bounds");
  orlix::ShapeVec shape = input.shape();
  shape[axis] = 1;
  TensorData out = TensorData::uninit(std::move(shape));
  reduce_axis(op, input.storage.as_f64(), input.layout, axis, out.storage, out.layout);
  return out;
}

}  // namespace

void reduce_axis(ReduceOp op, std::span<const double> input, const Layout& input_layout, std::size_t axis,
                 StorageRef& out, const Layout& out_layout) {
  std::span<double> out_elements = out.make_mut();
  const std::size_t rank = input_layout.rank();
  if (rank == 0 || rank > zuna::kMaxRank) zuna::expect_failed("orlix-zuna reduce failed", zuna::unsupported_rank(rank));
  auto result = zuna::with_rank(rank, [&](auto n) {
    return run<decltype(n)::value>(op, input, input_layout, axis, out_elements, out_layout);
  });
  if (!result) zuna::expect_failed("orlix-zuna reduce failed", result.error());
}

TensorData sum_axis_keepdim(const TensorData& input, std::size_t axis) {
  return keepdim(ReduceOp::Sum, "sum_axis", input, axis);
}
TensorData mean_axis_keepdim(const TensorData& input, std::size_t axis) {
  return keepdim(ReduceOp::Mean, "mean_axis", input, axis);
}
TensorData max_axis_keepdim(const TensorData& input, std::size_t axis) {
  return keepdim(ReduceOp::Max, "max_axis", input, axis);
}
TensorData min_axis_keepdim(const TensorData& input, std::size_t axis) {
  return keepdim(ReduceOp::Min, "min_axis", input, axis);
}

TensorData arg_axis_keepdim(const TensorData& input, std::size_t axis, bool largest) {
  const char* failure = largest ? "orlix-zuna argmax failed" : "orlix-zuna argmin failed";
  orlix::ShapeVec shape = input.shape();
  if (axis < shape.size()) shape[axis] = 1;
  TensorData out = TensorData::uninit(std::move(shape));
  std::span<double> words = out.storage.make_mut();
  auto r = zuna::arg_reduce_any(input.layout, input.storage.as_f64(), axis, out.layout, words, largest ? 1 : 0);
  if (!r) zuna::expect_failed(failure, r.error());
  // The kernel stores each position as the bit pattern of a signed integer.
  for (double& w : words) w = static_cast<double>(std::bit_cast<std::int64_t>(w));
  return out;
}

}  // namespace orlix_ops
