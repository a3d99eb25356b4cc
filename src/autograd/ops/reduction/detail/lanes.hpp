// How the reductions, scans and their backwards walk a tensor along one axis.
//
// A lane is the run of elements that share every index but the one along the axis. With the values dense in
// row-major order, the lane that starts at outer block o and inner index j holds the elements
// (o · extent + k) · inner + j for k = 0 .. extent − 1. Work is split across lanes only: every lane is computed
// by one thread in its own fixed order, so no result depends on how many workers run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "autograd/ops/shape/dense.hpp"
#include "runtime/palvar/global.hpp"
#include "runtime/palvar/parallel_for.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix_autograd::detail {

using orlix::ShapeVec;
using orlix::TensorData;

// Buffers sized by the operand: a refusal fails the call instead of ending the process.
using Buffer = std::vector<double, dwellmire::BufferStdAllocator<double>>;

// Scratch space of `n` trivially copyable elements that are written before they are read: nothing is initialised.
// Sized by the operand, so a refusal fails the call ("memory allocation of <bytes> bytes failed") and the process
// goes on (as for the buffers above).
template <class T>
class Scratch {
 public:
  explicit Scratch(std::size_t n) : n_(n), p_(n == 0 ? nullptr : dwellmire::BufferStdAllocator<T>().allocate(n)) {}
  ~Scratch() {
    if (p_ != nullptr) dwellmire::BufferStdAllocator<T>().deallocate(p_, n_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* data() const noexcept { return p_; }
  T& operator[](std::size_t i) const noexcept { return p_[i]; }

 private:
  std::size_t n_;
  T* p_;
};

struct Lanes {
  std::uint64_t outer = 1;   // product of the extents before the axis
  std::uint64_t extent = 0;  // extent of the axis
  std::uint64_t inner = 1;   // product of the extents after the axis

  static Lanes of(const ShapeVec& shape, std::size_t axis) {
    Lanes l;
    for (std::size_t i = 0; i < axis; ++i) l.outer *= shape[i];
    l.extent = shape[axis];
    for (std::size_t i = axis + 1; i < shape.size(); ++i) l.inner *= shape[i];
    return l;
  }
  std::uint64_t count() const noexcept { return outer * inner; }
  std::uint64_t first(std::uint64_t o, std::uint64_t j) const noexcept { return o * extent * inner + j; }
};

// The elements of any value in row-major order (rank 0 included): `Dense(t).values()`.
using Dense = shape_detail::DenseValues;

// `g` repeated along its extent-1 axes to `shape`, as a view (stride 0, nothing copied). A one-element gradient
// of a value without axes is seen as that value's rank-0 shape.
TensorData spread_to(const TensorData& g, const ShapeVec& shape);

// Elements of work below which a loop stays on the calling thread: splitting costs more than it saves.
inline constexpr std::uint64_t kParallelWork = 32'768;

// Runs fn(first, end) over [0, items), split into consecutive ranges over the workers when `work` (about the
// number of elements the whole loop touches) is large enough, else in one call on this thread. A range holds at
// least `min_items` items, about 16,384 elements of work, and at most a quarter of a worker's share, so a call
// can set up scratch space once for many items.
template <class Fn>
void for_item_ranges(std::uint64_t items, std::uint64_t work, const Fn& fn, std::uint64_t min_items = 1) {
  if (items == 0) return;
  if (work < kParallelWork || items <= min_items) {
    fn(std::uint64_t{0}, items);
    return;
  }
  const std::uint64_t parts = palvar::part_count(palvar::global_executor_core().worker_count(), items);
  std::uint64_t per = std::max<std::uint64_t>(items * 16'384 / work, (items + 4 * parts - 1) / (4 * parts));
  per = std::max<std::uint64_t>(per, min_items);
  const palvar::ChunkedRange range{per, items};
  palvar::for_each_index_with(range, [&](std::uint64_t first, std::uint64_t end) { fn(first, end); });
}

}  // namespace orlix_autograd::detail
