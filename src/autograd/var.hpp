// Differentiable values and the recorded graph.
//
// A `Var` is a tensor value, an optional grad slot (`GradCell`) and an optional `grad_fn` (the `Node` that
// produced it). A value requires gradients exactly when its grad slot is present. Copying a `Var` shares the
// slot and the node; the graph is held together by the nodes' copies of their inputs, so a root keeps its whole
// history alive until it is released.
//
// Recording contract of every differentiable operation:
//   1. record only when `grad_recording()` and an input the node differentiates has a grad slot;
//   2. make one cell of zeros of the output's shape (`new_grad_cell`; it holds no buffer until a gradient arrives):
//      it is both the result's grad slot and the node's `grad_out`;
//   3. the node keeps copies of its input `Var`s and whatever its backward needs;
//   4. the result is a `Var` with the computed data, that cell and that node;
//   5. `Node::backward` adds its contribution into each present slot with `GradCell::accumulate` and never
//      overwrites a slot.
//
// Gradient cells are reached by reverse passes that run without the interpreter lock, possibly on several
// threads whose graphs share a parameter; each cell therefore serialises access to its value with a small lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "core/arc.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix {

// The value of a cell made from a shape is zeros of that shape, held as the shape alone until something is added
// into it or a caller takes the value to write it (`with_value`): the first contribution is then added into
// implied zeros, with the bits an add into a zero buffer gives (0.0 + c: -0.0 becomes +0.0, a NaN stays a NaN).
// Readers (`snapshot`) of a cell that received nothing get a fresh zero tensor of its shape, and the cell stays
// without a buffer. A first contribution that repeats a few elements over the cell's shape (a gradient spread by
// a sum or a mean), none of them a NaN or changed by adding 0.0, becomes the value as it is, the repeating view
// sharing its elements: the reverse pass hands that view on, every other reader and writer gets it written out
// densely first (the same values).
class GradCell {
 public:
  // Zeros of `shape`, with no buffer yet.
  struct Zeros {
    ShapeVec shape;
  };

  explicit GradCell(TensorData value) : value_(std::move(value)), held_(true) {}  // not known to be formed
  explicit GradCell(Zeros zeros) : zeros_shape_(std::move(zeros.shape)) {}

  // Adds `contribution` into the value (broadcast into its shape, never growing it); a shared value buffer is
  // copied first, so earlier reads of the value keep what they saw. Into a cell that holds no buffer yet, a
  // contribution whose buffer is dense and exactly of the cell's shape becomes the value without a new buffer
  // when the caller gives it up and owns it alone, or when it is shared and adding 0.0 changes none of its bits
  // (the value then shares it, copy-on-write).
  void accumulate(const TensorData& contribution);
  void accumulate(TensorData&& contribution);
  // Subtracts `contribution` from the value, with the same rules as `accumulate`.
  void subtract(const TensorData& contribution);
  // Replaces the value; the previous one is released.
  void replace(TensorData value);
  // A copy of the value sharing its storage (no element copied); zeros of the cell's shape while it holds none.
  // A repeating value is written out densely first.
  TensorData snapshot() const;
  // The same for the reverse pass, a repeating value handed on as it is when `keep_repeating` (else written out
  // first), and whether adding 0.0 changes none of its bits (true of zeros and of every value the cell formed by
  // adding contributions; false after `replace` or a write through `with_value` / `with_held_value`).
  TensorData snapshot(bool& unchanged_by_zero, bool keep_repeating = true) const;
  // Whether the cell holds a buffer (false until something was added into it, replaced it or was written).
  bool holds_buffer() const;

  // Runs f(value) under the cell's lock, for owners that read and write the value in more than one step. A cell
  // without a buffer gets its zeros first.
  template <class F>
  decltype(auto) with_value(F&& f) {
    std::lock_guard<std::mutex> guard(lock_);
    hold_zeros_locked();
    write_out_locked();
    formed_ = false;
    return f(value_);
  }
  // Runs f(value) under the cell's lock only when the cell holds a buffer, and returns what f returns (a bool);
  // false without running f otherwise. For writers that add straight into a value they find suitable and
  // otherwise make their contribution on its own and `accumulate` it.
  template <class F>
  bool with_held_value(F&& f) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!held_) return false;
    write_out_locked();
    formed_ = false;
    return static_cast<bool>(f(value_));
  }

 private:
  void hold_zeros_locked();
  // Writes a repeating value out densely (same values); nothing when the value is not repeating.
  void write_out_locked() const;
  // Takes a first contribution that repeats a few elements as the value; false when it does not qualify.
  bool hold_spread_locked(const TensorData& contribution);
  // Adds or subtracts (`negate`) `contribution`, adopting its buffer when `adoptable` allows.
  void combine_locked(const TensorData& contribution, bool negate, TensorData* adoptable);

  mutable std::mutex lock_;
  ShapeVec zeros_shape_;  // the shape of the implied zeros while `held_` is false
  // Mutable: a repeating value is written out densely by readers too (the values stay the same).
  mutable TensorData value_;
  mutable bool spread_ = false;  // `value_` is a view repeating a few elements (see above)
  bool held_ = false;
  // The value was formed by adding contributions (into zeros or a value so formed): adding 0.0 changes none of
  // its bits, as no sum has the bits of -0.0 unless both terms do, and no sum is a signalling NaN.
  bool formed_ = false;
};

// While alive, tells the cells on this thread that `grad`'s buffer is one that adding 0.0 leaves unchanged, so a
// contribution that passes it on unchanged (the whole buffer, in any shape) is shared, or taken over when given
// up, without a scan. The reverse pass holds one around each node's backward, for the node's gradient when its
// cell formed it; the buffer stays unchanged meanwhile, as the pass keeps a reference to it (a writer copies it
// first). A node may hold one around handing over a contribution it formed by adding into zeros.
class UnchangedByZeroScope {
 public:
  explicit UnchangedByZeroScope(const TensorData* grad) noexcept;
  ~UnchangedByZeroScope();
  UnchangedByZeroScope(const UnchangedByZeroScope&) = delete;
  UnchangedByZeroScope& operator=(const UnchangedByZeroScope&) = delete;

 private:
  const void* previous_;
};

// Adds a contribution formed by adding into zeros (every element +0.0 or a sum from +0.0, so adding 0.0 changes
// none of its bits) into `slot` when there is one: a slot without a buffer takes it as it is, without the scan.
void accumulate_formed(GradCell* slot, const TensorData& formed);
void accumulate_formed(GradCell* slot, TensorData&& formed);

class Node;

struct Var {
  TensorData data;
  Arc<GradCell> grad;   // present exactly when the value requires gradients
  Arc<Node> grad_fn;    // the recorded operation that produced the value, if any

  Var() = default;
  explicit Var(TensorData d) : data(std::move(d)) {}
  Var(TensorData d, Arc<GradCell> g, Arc<Node> fn) : data(std::move(d)), grad(std::move(g)), grad_fn(std::move(fn)) {}

  // A leaf; with `requires_grad` it gets a cell of zeros of its shape.
  static Var leaf(TensorData d, bool requires_grad);

  bool requires_grad() const noexcept { return static_cast<bool>(grad); }
  // The same data without grad slot and `grad_fn`.
  Var detached() const { return Var(data); }
};

using VarList = std::vector<Var, dwellmire::StdAllocator<Var>>;

// A cell of zeros of `shape` (no buffer until a gradient arrives), the grad slot of a recorded result or of a leaf
// that requires gradients.
Arc<GradCell> new_grad_cell(const ShapeVec& shape);

// True when an operation on this thread with these inputs records a node.
bool should_record(std::span<const Var* const> inputs) noexcept;
inline bool should_record(std::initializer_list<const Var*> inputs) noexcept {
  return should_record(std::span<const Var* const>(inputs.begin(), inputs.size()));
}

// Interface of a recorded operation.
class Node {
 public:
  virtual ~Node() = default;
  // The node type's name ("dropout", "add", ...).
  virtual std::string_view name() const noexcept = 0;
  // The node's own cell: the gradient of its output accumulates here.
  virtual const Arc<GradCell>& grad_out() const noexcept = 0;
  // The input values the node keeps, in the operation's argument order; may be empty.
  virtual std::span<const Var> inputs() const noexcept = 0;
  // Adds the contribution of `grad` (the gradient of the output) into each present slot; `slots` has one
  // entry per input, in the order of `inputs()`, empty where the input has no grad slot.
  virtual void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) = 0;
  // Whether `backward` takes a gradient that repeats a few elements (a sum's gradient spread over the output)
  // as the repeating view: the element-wise nodes, whose kernels read such an operand in place. Every other
  // node is handed the values written out densely, as its kernels' fast paths expect.
  virtual bool takes_repeating_grad() const noexcept { return false; }
};

// Common state of the node types: the inputs and the output cell.
//
// Releasing the last handle of a long chain of nodes would otherwise recurse once per node (each node releases
// its inputs, whose nodes release theirs, ...); the destructor hands the inputs' nodes to a per-thread queue that
// the outermost release drains in a loop, so a chain of any length is released with bounded stack.
class NodeBase : public Node {
 public:
  NodeBase(VarList inputs, Arc<GradCell> grad_out) : inputs_(std::move(inputs)), grad_out_(std::move(grad_out)) {}
  ~NodeBase() override;

  const Arc<GradCell>& grad_out() const noexcept override { return grad_out_; }
  std::span<const Var> inputs() const noexcept override { return {inputs_.data(), inputs_.size()}; }

 private:
  VarList inputs_;
  Arc<GradCell> grad_out_;
};

}  // namespace orlix
