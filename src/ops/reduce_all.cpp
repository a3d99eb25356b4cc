#include "ops/reduce_all.hpp"

#include <cmath>

#include "base/failure.hpp"
#include "ops/backend.hpp"
#include "strided/convert.hpp"

namespace orlix_ops {

namespace {

// The input as one line [n]: a view of its own storage when it is dense with offset 0, else of a dense copy.
orlix::TensorData flat_line(const orlix::TensorData& input, std::uint64_t n) {
  if (input.rank() == 0) {
    // A value without axes is one element wherever it lies; the layout library copies and reshapes ranks 1 to 6
    // only, so it is viewed as [1] at its own offset (the view is validated by the reduction).
    return orlix::TensorData(orlix::Layout(orlix::ShapeVec{1}, orlix::ShapeVec{1}, input.offset()), input.storage);
  }
  const bool dense = input.layout.is_dense_row_major() && input.offset() == 0;
  orlix::TensorData source = dense ? input : input.contiguous();
  const std::uint64_t shape[] = {n};
  orlix::Layout line = zuna::reshape_layout(source.layout, shape).expect("orlix-zuna reshape validation failed");
  return orlix::TensorData(std::move(line), source.storage);
}

}  // namespace

double sum_all(const orlix::TensorData& input) {
  const std::uint64_t n = input.numel();
  if (n == 0) return 0.0;
  orlix::TensorData total = sum_axis_keepdim(flat_line(input, n), 0);
  return total.as_slice()[0];
}

namespace {
template <orlix::TensorData (*Reduce)(const orlix::TensorData&, std::size_t)>
double extreme_all(const orlix::TensorData& input, const char* empty_message) {
  const std::uint64_t n = input.numel();
  if (n == 0) orlix::invariant_failure(empty_message);
  orlix::TensorData r = Reduce(flat_line(input, n), 0);
  return r.as_slice()[0];
}
}  // namespace

double max_all(const orlix::TensorData& input) {
  return extreme_all<max_axis_keepdim>(input, "amax: empty tensor has no maximum");
}
double min_all(const orlix::TensorData& input) {
  return extreme_all<min_axis_keepdim>(input, "amin: empty tensor has no minimum");
}

double norm_l2(const orlix::TensorData& input) {
  const std::uint64_t n = input.numel();
  if (n == 0) return 0.0;
  orlix::TensorData line = flat_line(input, n);
  orlix::TensorData squares = broadcast_binary(line, line, BinaryOp::Mul);
  return std::sqrt(sum_all(squares));
}

}  // namespace orlix_ops
