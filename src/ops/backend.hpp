// CPU backend entry points: element-wise binary operations, in-place accumulation and axis reductions.
//
// Each entry point takes tensor values, brings their layouts to the rank it dispatches on (right-aligned,
// extent-1 axes with stride 0), validates them against their storages, runs the element loop and turns any
// error of the strided library into a failure of the whole call. Outputs that an entry creates come from
// `TensorData::uninit` and are written once; in-place entries write the target after `StorageRef::make_mut`,
// so other holders of a shared target buffer keep their values.
#pragma once

#include <cstdint>
#include <span>

#include "strided/kernels/elementwise/binary_ops.hpp"
#include "strided/kernels/reduction/axis_reduce.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix_ops {

using orlix::Layout;
using orlix::StorageRef;
using orlix::TensorData;

// Code of a binary element operation: a closed set of ten codes (0 Add, 1 Sub, 2 Mul, 3 Div, 4 Eq, 5 Ne, 6 Lt,
// 7 Gt, 8 Le, 9 Ge). Arithmetic codes broadcast their operands to the output's shape; comparison codes need both
// operands of the output's shape and yield 1.0 or +0.0.
using BinaryOp = zuna::BinaryOp;

// Code of an axis reduction: 0 Sum, 1 Mean, 2 Max, 3 Min.
using ReduceOp = zuna::ReduceOp;

// op(lhs, rhs) written into `out` through `out_layout` (output rank 1 to 6). `lhs` may describe the output's own
// storage and layout: each element is read, then written at the same position. Failures:
// "orlix-zuna elementwise_binary failed: <error>".
void elementwise_binary(BinaryOp op, std::span<const double> lhs, const Layout& lhs_layout,
                        std::span<const double> rhs, const Layout& rhs_layout, StorageRef& out,
                        const Layout& out_layout);

// A new dense tensor of the broadcast shape holding op(lhs, rhs). Shapes that do not broadcast (or have more
// than six axes): "Incompatible shapes for broadcasting".
TensorData broadcast_binary(const TensorData& lhs, const TensorData& rhs, BinaryOp op);

// target = target op other, with `other` broadcast to the target's shape ("Incompatible shapes for in-place
// operation"); the target never grows (equality-check failure "In-place operation cannot expand the shape of
// the target tensor", left the broadcast shape, right the target's).
void add_inplace(TensorData& target, const TensorData& other);
void sub_inplace(TensorData& target, const TensorData& other);
void mul_inplace(TensorData& target, const TensorData& other);
void div_inplace(TensorData& target, const TensorData& other);

// rhs = lhs op rhs (the operands in this order, so the bits of `broadcast_binary(lhs, rhs, op)`) written over
// `rhs` when both are dense of one shape and `rhs` alone owns its buffer; false, and nothing written, otherwise.
bool binary_over_rhs(BinaryOp op, const TensorData& lhs, TensorData& rhs);

// Reduces `input` along `axis` into `out` (the input's shape with extent 1 at the axis). Failures:
// "orlix-zuna reduce failed: <error>".
void reduce_axis(ReduceOp op, std::span<const double> input, const Layout& input_layout, std::size_t axis,
                 StorageRef& out, const Layout& out_layout);

// A new tensor of the input's shape with extent 1 at `axis`, each element the reduction of one line. An axis not
// below the rank: "sum_axis: axis {} out of bounds" (and the mean, max and min forms).
TensorData sum_axis_keepdim(const TensorData& input, std::size_t axis);
TensorData mean_axis_keepdim(const TensorData& input, std::size_t axis);
TensorData max_axis_keepdim(const TensorData& input, std::size_t axis);
TensorData min_axis_keepdim(const TensorData& input, std::size_t axis);

// Position of the largest (`largest`) or smallest element of every lane along `axis`, as exact float values in
// a new tensor of the input's shape with extent 1 at the axis. Each lane is scanned from position 0 and the
// running best moves only to a strictly greater (smaller) element: ties keep the first position, a NaN is never
// chosen later and a leading NaN is kept. Failures: "orlix-zuna argmax failed: <error>" (argmin likewise), among
// them an axis of extent 0 and ranks outside 1 to 6.
TensorData arg_axis_keepdim(const TensorData& input, std::size_t axis, bool largest);

}  // namespace orlix_ops
