// Differentiable views that change only shape, strides and offset: slice (one half-open range per axis), squeeze
// (drop extent-1 axes) and unsqueeze (insert one extent-1 axis). No forward copies an element; each result shares
// the input's storage.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "autograd/ops/graph_names.hpp"
#include "core/layout.hpp"

namespace orlix_autograd {

using orlix::AxisRange;

class SliceNode final : public orlix::NodeBase {
 public:
  SliceNode(VarList inputs, std::vector<AxisRange> ranges, Arc<GradCell> grad_out)
      : NodeBase(std::move(inputs), std::move(grad_out)), ranges_(std::move(ranges)) {}
  std::string_view name() const noexcept override { return "slice"; }
  // Adds the gradient into the window of the input's gradient that the slice covered, in place: the rest of the
  // slot is neither read nor written, and no tensor of the input's full shape is made.
  void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) override;
  std::span<const AxisRange> ranges() const noexcept { return ranges_; }

 private:
  std::vector<AxisRange> ranges_;
};

class SqueezeNode final : public orlix::NodeBase {
 public:
  SqueezeNode(std::optional<std::size_t> axis, VarList inputs, Arc<GradCell> grad_out)
      : NodeBase(std::move(inputs), std::move(grad_out)), axis_(axis) {}
  std::string_view name() const noexcept override { return "squeeze"; }
  void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) override;
  std::optional<std::size_t> axis() const noexcept { return axis_; }

 private:
  std::optional<std::size_t> axis_;
};

class UnsqueezeNode final : public orlix::NodeBase {
 public:
  UnsqueezeNode(VarList inputs, Arc<GradCell> grad_out, std::size_t axis)
      : NodeBase(std::move(inputs), std::move(grad_out)), axis_(axis) {}
  std::string_view name() const noexcept override { return "unsqueeze"; }
  void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) override;
  std::size_t axis() const noexcept { return axis_; }

 private:
  std::size_t axis_;
};

// The sub-block of `x` given by one range [start, end) per axis, in axis order: extent end - start, the input's
// strides, offset moved by start * stride on each axis. Failures: the equality check "ranges.len() != ndim" (left
// the number of ranges, right the rank), "slice [{start}..{end}) out of dim {axis}={extent}" for a range with end
// below start or beyond the extent.
Var slice(const Var& x, std::span<const AxisRange> ranges);

// Without an axis every extent-1 axis is dropped (all-ones shapes become rank 0); with one, that axis, whose extent
// must be 1: "squeeze: axis {} out of bounds for ndim {}", equality check "squeeze: axis {} has size {}, expected 1".
Var squeeze(const Var& x, std::optional<std::size_t> axis);

// An extent-1 axis inserted before `axis` (axis equal to the rank appends it): "unsqueeze: axis {} out of bounds
// for ndim {}" above the rank.
Var unsqueeze(const Var& x, std::size_t axis);

}  // namespace orlix_autograd
