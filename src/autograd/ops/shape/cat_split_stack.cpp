#include "autograd/ops/shape/cat_split_stack.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "autograd/node_kit.hpp"
#include "base/failure.hpp"
#include "core/layout.hpp"
#include "ops/backend.hpp"
#include "ops/detail/index_util.hpp"
#include "ops/shape_ops.hpp"
#include "strided/kernels/structure/structure.hpp"

namespace orlix_autograd {

namespace {

using orlix::AxisRange;
using orlix::BackwardContext;
using orlix::ShapeVec;
using u64 = std::uint64_t;

// Ranges covering every axis of `shape` whole except `dim`, which covers [start, start + length).
std::vector<AxisRange> window(const ShapeVec& shape, u64 dim, u64 start, u64 length) {
  std::vector<AxisRange> ranges(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) ranges[i] = {0, shape[i]};
  ranges[dim] = {start, start + length};
  return ranges;
}

struct CatPayload {
  ShapeVec out_shape;
  std::vector<u64> sizes;
  u64 dim;

  // Slot i becomes slot + the gradient's slice of input i, written in place; absent slots still advance the
  // offset.
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    const std::size_t count = ctx.input_count() < sizes.size() ? ctx.input_count() : sizes.size();
    u64 offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (orlix::GradCell* slot = ctx.slot(i)) {
        const std::vector<AxisRange> ranges = window(out_shape, dim, offset, sizes[i]);
        const orlix::Layout part = g.layout.slice_ranges(ranges);
        slot->with_value([&](TensorData& value) {
          const std::span<double> mine = value.storage.make_mut();
          orlix_ops::elementwise_binary(orlix_ops::BinaryOp::Add, mine, value.layout, g.storage.as_f64(), part,
                                        value.storage, value.layout);
        });
      }
      offset += sizes[i];
    }
  }
};

struct SplitPayload {
  ShapeVec input_shape;
  u64 start;
  u64 length;
  u64 dim;

  // Only the chunk's window of the input's gradient changes; the chunks of one split add into disjoint windows.
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    orlix::GradCell* slot = ctx.slot(0);
    if (slot == nullptr) return;
    const std::vector<AxisRange> ranges = window(input_shape, dim, start, length);
    slot->with_value([&](TensorData& value) {
      const std::span<double> mine = value.storage.make_mut();
      const orlix::Layout part = value.layout.slice_ranges(ranges);
      orlix_ops::elementwise_binary(orlix_ops::BinaryOp::Add, mine, part, g.storage.as_f64(), g.layout,
                                    value.storage, part);
    });
  }
};

struct StackPayload {
  u64 dim;

  // Input k receives position k along the new axis: a view of the gradient with that axis removed.
  void backward(const TensorData& g, const BackwardContext& ctx) const {
    const u64 n = g.shape()[dim];
    for (std::size_t k = 0; k < ctx.input_count() && k < n; ++k) {
      if (!ctx.wants(k)) continue;
      const std::vector<AxisRange> ranges = window(g.shape(), dim, k, 1);
      const TensorData piece(g.layout.slice_ranges(ranges), g.storage);
      ctx.add(k, piece.squeeze(dim));
    }
  }
};

// The layouts and storages of the inputs, as the structure kernels take them.
struct KernelOperands {
  std::vector<const orlix::Layout*> layouts;
  std::vector<std::span<const double>> storages;
  explicit KernelOperands(std::span<const Var* const> inputs) {
    layouts.reserve(inputs.size());
    storages.reserve(inputs.size());
    for (const Var* v : inputs) {
      layouts.push_back(&v->data.layout);
      storages.push_back(v->data.storage_elements());
    }
  }
};

// True when every input is dense row-major inside its storage (any offset): its elements are one run.
bool all_dense(std::span<const Var* const> inputs) {
  for (const Var* v : inputs) {
    const TensorData& t = v->data;
    if (!t.layout.is_dense_row_major() || t.offset() > t.storage_elements().size() ||
        t.numel() > t.storage_elements().size() - t.offset())
      return false;
  }
  return true;
}

// The concatenation of dense inputs written straight into the result: for every index before `dim`, each
// input's run of sizes[k] x (extents after dim) elements in turn.
TensorData joined_dense(std::span<const Var* const> inputs, const ShapeVec& out_shape, std::span<const u64> sizes,
                        u64 dim) {
  TensorData out = TensorData::uninit(out_shape);
  if (out.numel() == 0) return out;
  u64 outer = 1, inner = 1;
  for (std::size_t i = 0; i < dim; ++i) outer *= out_shape[i];
  for (std::size_t i = dim + 1; i < out_shape.size(); ++i) inner *= out_shape[i];
  double* o = out.mut_elements().data();
  // One output line (an index before `dim`) holds input k's run at starts[k] .. starts[k + 1].
  std::vector<u64> starts(inputs.size() + 1, 0);
  std::vector<const double*> bases(inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    starts[k + 1] = starts[k] + sizes[k] * inner;
    bases[k] = inputs[k]->data.storage_elements().data() + inputs[k]->data.offset();
  }
  const u64 line = starts.back();
  // Output elements [first, end), copied run piece by run piece; large outputs are split over the workers.
  auto copy = [&](u64 first, u64 end) noexcept {
    u64 x = first / line, at = first % line;
    std::size_t k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
    for (u64 p = first; p < end;) {
      const u64 run = starts[k + 1] - starts[k];
      const u64 n = std::min(end - p, starts[k + 1] - at);
      std::memcpy(o + p, bases[k] + x * run + (at - starts[k]), n * sizeof(double));
      p += n;
      at += n;
      // Past the end of the run: the next input with elements, or the next line.
      while (k + 1 < inputs.size() && at == starts[k + 1]) ++k;
      if (at == line) {
        at = 0;
        k = 0;
        while (starts[k + 1] == 0) ++k;
        ++x;
      }
    }
  };
  orlix_ops::detail::for_row_ranges(outer * line, 1, copy);
  return out;
}

std::vector<const Var*> pointers(std::span<const Var> inputs) {
  std::vector<const Var*> out(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) out[i] = &inputs[i];
  return out;
}

}  // namespace

Var cat(std::span<const Var* const> inputs, u64 dim) {
  if (inputs.empty()) orlix::invariant_failure("cat: inputs must be non-empty");
  const ShapeVec& first = inputs[0]->data.shape();
  const std::size_t r = first.size();
  if (dim >= r)
    orlix::invariant_failure("cat: dim " + std::to_string(dim) + " out of range for " + std::to_string(r) +
                             "D tensor");
  std::vector<u64> sizes(inputs.size());
  u64 total = 0;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const ShapeVec& s = inputs[k]->data.shape();
    if (s.size() != r)
      orlix::equality_failure("cat: all tensors must have the same rank", std::to_string(s.size()),
                              std::to_string(r));
    for (std::size_t t = 0; t < r; ++t) {
      if (t == dim || s[t] == first[t]) continue;
      orlix::equality_failure("cat: shape mismatch at dimension " + std::to_string(t), std::to_string(s[t]),
                              std::to_string(first[t]));
    }
    sizes[k] = s[dim];
    if (__builtin_add_overflow(total, sizes[k], &total)) orlix::invariant_failure("capacity overflow");
  }
  ShapeVec out_shape = first;
  out_shape[dim] = total;

  TensorData out;
  if (inputs.size() == 1) {
    out = inputs[0]->data;
  } else if (all_dense(inputs)) {
    out = joined_dense(inputs, out_shape, sizes, dim);
  } else {
    const KernelOperands k(inputs);
    auto buffer = zuna::concat(k.layouts, k.storages, dim).expect("orlix-zuna concat failed");
    out = TensorData::from_vec_shapevec(out_shape, std::span<const double>(buffer.data(), buffer.size()));
  }
  return orlix::record_node<CatPayload>("cat", std::move(out), inputs, [&](const TensorData&) {
    return CatPayload{out_shape, std::move(sizes), dim};
  });
}

Var cat(std::span<const Var> inputs, u64 dim) {
  const std::vector<const Var*> p = pointers(inputs);
  return cat(std::span<const Var* const>(p), dim);
}

std::vector<Var> split(const Var& input, u64 chunk_size, u64 dim) {
  if (chunk_size == 0) orlix::invariant_failure("split: chunk_size must be > 0");
  std::vector<TensorData> pieces = orlix_ops::split(input.data, chunk_size, dim);
  // Decided once for all pieces.
  const bool record = orlix::should_record({&input});
  std::vector<Var> out;
  out.reserve(pieces.size());
  u64 start = 0;
  for (TensorData& piece : pieces) {
    const u64 length = piece.shape()[dim];
    if (record) {
      orlix::Arc<orlix::GradCell> cell = orlix::new_grad_cell(piece.shape());
      VarList kept;
      kept.push_back(input);
      auto node = Arc<orlix::KitNode<SplitPayload>>::make("split", SplitPayload{input.data.shape(), start, length, dim},
                                                          std::move(kept), cell);
      out.emplace_back(std::move(piece), std::move(cell), std::move(node));
    } else {
      out.emplace_back(std::move(piece));
    }
    start += length;
  }
  return out;
}

Var stack(std::span<const Var* const> inputs, u64 dim) {
  if (inputs.empty()) orlix::invariant_failure("stack: inputs must be non-empty");
  const ShapeVec& first = inputs[0]->data.shape();
  const std::size_t r = first.size();
  if (dim > r)
    orlix::invariant_failure("stack: dim " + std::to_string(dim) + " out of range for insertion into " +
                             std::to_string(r) + "D tensor");
  for (const Var* v : inputs) {
    if (!(v->data.shape() == first))
      orlix::equality_failure("stack: all tensors must have identical shape", orlix::format_list(v->data.shape()),
                              orlix::format_list(first));
  }
  ShapeVec out_shape = first;
  out_shape.insert(dim, inputs.size());
  if (r <= 5 && all_dense(inputs)) {
    // Each input is a run of one position along the new axis: the concatenation of dense runs. (Ranks above 5
    // go to the kernel, which refuses them: a result has at most six axes.)
    const std::vector<u64> ones(inputs.size(), 1);
    TensorData out = joined_dense(inputs, out_shape, ones, dim);
    return orlix::record_node<StackPayload>("stack", std::move(out), inputs,
                                            [&](const TensorData&) { return StackPayload{dim}; });
  }
  const KernelOperands k(inputs);
  auto buffer = zuna::stack(k.layouts, k.storages, dim).expect("orlix-zuna stack failed");
  TensorData out = TensorData::from_vec_shapevec(std::move(out_shape),
                                                 std::span<const double>(buffer.data(), buffer.size()));
  return orlix::record_node<StackPayload>("stack", std::move(out), inputs,
                                          [&](const TensorData&) { return StackPayload{dim}; });
}

Var stack(std::span<const Var> inputs, u64 dim) {
  const std::vector<const Var*> p = pointers(inputs);
  return stack(std::span<const Var* const>(p), dim);
}

}  // namespace orlix_autograd
