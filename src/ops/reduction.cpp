#include <string>

#include "base/failure.hpp"
#include "ops/backend.hpp"
#include "tensor/detail/zuna_bridge.hpp"

namespace orlix_ops {

namespace {

using orlix::detail::FixedLayout;
using zuna::ZunaError;

zuna::Result<FixedLayout> converted(const Layout& layout, std::size_t rank, std::uint64_t len) {
  auto c = orlix::detail::to_fixed_rank(layout, rank);
  if (!c) return c;
  if (auto ok = zuna::check_storage_len(c->shape_span(), c->stride_span(), c->offset, len); !ok)
    return std::move(ok).error();
  return c;
}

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

zuna::Result<void> run(ReduceOp op, std::span<const double> input, const Layout& input_layout, std::size_t axis,
                       std::span<double> out, const Layout& out_layout) {
  const std::size_t r = input_layout.rank();
  if (r == 0 || r > zuna::kMaxRank)
    return ZunaError::storage_error("orlix-zuna dispatch supports rank 1..=" + std::to_string(zuna::kMaxRank) +
                                    ", got " + std::to_string(r));
  auto in = converted(input_layout, r, input.size());
  if (!in) return std::move(in).error();
  auto o = orlix::detail::to_fixed_rank(out_layout, r);
  if (!o) return std::move(o).error();
  if (axis >= r)
    return ZunaError::storage_error("axis " + std::to_string(axis) + " out of bounds for rank " + std::to_string(r));
  FixedLayout expected = *in;
  expected.shape[axis] = 1;
  if (!orlix::same_extents(expected.shape_span(), o->shape_span()))
    return ZunaError::shape_mismatch(expected.sizes(), o->sizes());
  if (auto ok = zuna::check_storage_len(o->shape_span(), o->stride_span(), o->offset, out.size()); !ok)
    return std::move(ok).error();
  const std::uint64_t extent = in->shape[axis];
  bool empty = false;
  for (std::size_t k = 0; k < r; ++k) empty = empty || o->shape[k] == 0;
  if (op != ReduceOp::Sum && extent == 0 && !empty)
    return ZunaError::storage_error("axis " + std::to_string(axis) + " has zero length for non-empty reduction");
  if (empty) return {};
  for (std::size_t k = 0; k < r; ++k)
    if (o->shape[k] >= 2 && o->strides[k] == 0)
      return ZunaError::storage_error("reduce output layout must not contain zero-stride aliasing");
  // Walk the output positions; each reduces one input line.
  std::array<std::uint64_t, zuna::kMaxRank> index{};
  std::int64_t pi = static_cast<std::int64_t>(in->offset);
  std::int64_t po = static_cast<std::int64_t>(o->offset);
  for (;;) {
    out[po] = extent == 0 ? 0.0 : reduce_line(op, input.data(), pi, in->strides[axis], extent);
    std::size_t k = r;
    for (; k-- > 0;) {
      if (++index[k] < o->shape[k]) {
        pi += in->strides[k];
        po += o->strides[k];
        break;
      }
      index[k] = 0;
      const auto back = static_cast<std::int64_t>(o->shape[k] - 1);
      pi -= back * in->strides[k];
      po -= back * o->strides[k];
    }
    if (k == static_cast<std::size_t>(-1)) break;
  }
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
  auto result = run(op, input, input_layout, axis, out_elements, out_layout);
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
