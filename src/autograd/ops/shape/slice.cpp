#include "autograd/ops/shape/slice.hpp"

#include "autograd/ops/detail/steps.hpp"
#include "autograd/ops/shape/dense.hpp"
#include "autograd/record.hpp"
#include "ops/backend.hpp"

namespace orlix_autograd {

namespace {

using steps::first_slot;

// `x` without every extent-1 axis, over the same storage and offset.
TensorData squeezed_all(const TensorData& x) {
  orlix::Layout out;
  out.offset = x.offset();
  for (std::size_t i = 0; i < x.rank(); ++i) {
    if (x.shape()[i] == 1) continue;
    out.shape.push_back(x.shape()[i]);
    out.strides.push_back(x.strides()[i]);
  }
  return TensorData(std::move(out), x.storage);
}

}  // namespace

Var slice(const Var& x, std::span<const AxisRange> ranges) {
  TensorData out(x.data.layout.slice_ranges(ranges), x.data.storage);
  return orlix::record_result(std::move(out), {&x}, [&](const TensorData&, VarList inputs, Arc<GradCell> cell) {
    return Arc<SliceNode>::make(std::move(inputs), std::vector<AxisRange>(ranges.begin(), ranges.end()),
                                std::move(cell));
  });
}

void SliceNode::backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) {
  GradCell* slot = first_slot(slots);
  if (slot == nullptr) return;
  slot->with_value([&](TensorData& value) {
    // A buffer shared with another holder (a gradient a caller still reads) is copied first; the holder keeps the
    // old values.
    const std::span<double> mine = value.storage.make_mut();
    const orlix::Layout window = value.layout.slice_ranges(ranges_);
    orlix_ops::elementwise_binary(orlix_ops::BinaryOp::Add, mine, window, grad.storage.as_f64(), grad.layout,
                                  value.storage, window);
  });
}

Var squeeze(const Var& x, std::optional<std::size_t> axis) {
  TensorData out = axis ? x.data.squeeze(*axis) : squeezed_all(x.data);
  return orlix::record_result(std::move(out), {&x}, [&](const TensorData&, VarList inputs, Arc<GradCell> cell) {
    return Arc<SqueezeNode>::make(axis, std::move(inputs), std::move(cell));
  });
}

void SqueezeNode::backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) {
  GradCell* slot = first_slot(slots);
  if (slot == nullptr) return;
  const TensorData v = axis_ ? grad.unsqueeze(*axis_) : shape_detail::regrouped(grad, inputs()[0].data.shape());
  steps::add_into(*slot, v);
}

Var unsqueeze(const Var& x, std::size_t axis) {
  TensorData out = x.data.unsqueeze(axis);
  return orlix::record_result(std::move(out), {&x}, [&](const TensorData&, VarList inputs, Arc<GradCell> cell) {
    return Arc<UnsqueezeNode>::make(std::move(inputs), std::move(cell), axis);
  });
}

void UnsqueezeNode::backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) {
  GradCell* slot = first_slot(slots);
  if (slot == nullptr) return;
  steps::add_into(*slot, grad.squeeze(axis_));
}

}  // namespace orlix_autograd
