#include <string>

#include "base/failure.hpp"
#include "ops/backend.hpp"
#include "ops/detail/walk.hpp"
#include "strided/convert.hpp"

namespace orlix_ops {

namespace {

using zuna::ZunaError;

// One line along the reduced axis: `count` elements from `pos`, `stride` apart.
double reduce_line(ReduceOp op, const double* data, std::int64_t pos, std::int64_t stride, std::uint64_t count) {
  switch (op) {
    case ReduceOp::Sum:
    case ReduceOp::Mean: {
      double sum = 0.0;
      for (std::uint64_t i = 0; i < count; ++i, pos += stride) sum += data[pos];
      return op == ReduceOp::Sum ? sum : sum / static_cast<double>(count);
    }
    case ReduceOp::Max:
    case ReduceOp::Min: {
      // The running extreme starts at the first element and is replaced only by a strictly greater (smaller) one.
      double best = data[pos];
      for (std::uint64_t i = 1; i < count; ++i) {
        pos += stride;
        const double v = data[pos];
        if (op == ReduceOp::Max ? v > best : v < best) best = v;
      }
      return best;
    }
  }
  __builtin_unreachable();
}

template <std::size_t N>
zuna::Result<void> run(ReduceOp op, std::span<const double> input, const Layout& input_layout, std::size_t axis,
                       std::span<double> out, const Layout& out_layout) {
  auto in = detail::converted<N>(input_layout, input.size());
  if (!in) return std::move(in).error();
  auto o = zuna::to_zuna_layout<N>(out_layout);
  if (!o) return std::move(o).error();
  if (axis >= N)
    return ZunaError::storage_error("axis " + std::to_string(axis) + " out of bounds for rank " + std::to_string(N));
  std::array<std::uint64_t, N> expected = in->shape;
  expected[axis] = 1;
  if (expected != o->shape)
    return ZunaError::shape_mismatch(zuna::Sizes(expected.begin(), expected.end()), o->shape_vec());
  if (auto ok = o->check_storage_len(out.size()); !ok) return std::move(ok).error();
  const std::uint64_t extent = in->shape[axis];
  if (op != ReduceOp::Sum && extent == 0 && !o->is_empty())
    return ZunaError::storage_error("axis " + std::to_string(axis) + " has zero length for non-empty reduction");
  if (o->is_empty()) return {};
  if (zuna::has_zero_stride_alias(*o))
    return ZunaError::storage_error("reduce output layout must not contain zero-stride aliasing");
  // Each output position reduces the input line that starts at the same multi-index.
  const std::int64_t step = in->strides[axis];
  detail::walk<N, 2>(o->shape, {&*in, &*o}, [&](const std::array<std::int64_t, 2>& p) {
    out[p[1]] = extent == 0 ? 0.0 : reduce_line(op, input.data(), p[0], step, extent);
  });
  return {};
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

}  // namespace orlix_ops
