#include "autograd/var.hpp"

#include <atomic>
#include <bit>

#include "autograd/grad_mode.hpp"
#include "ops/backend.hpp"
#include "ops/detail/checked_layout.hpp"
#include "ops/detail/index_util.hpp"
#include "runtime/palvar/global.hpp"
#include "runtime/palvar/parallel_for.hpp"
#include "strided/kernels/elementwise/detail/cache.hpp"
#include "simd/slice.hpp"

namespace orlix {

namespace {

// Elements per chunk of the first-contribution pass, and the count up to which it runs on the calling thread.
constexpr std::uint64_t kFirstChunk = 32'768;
constexpr std::uint64_t kFirstInlineMax = 65'536;

// Whether a pass adding n elements (a gradient into a value, or into implied zeros) is large enough to split:
// as for the element-wise additions, only beyond the last-level cache; below it the calling thread runs it.
bool binary_beyond_cache(std::uint64_t n) { return zuna::ew::binary_exceeds_cache(n, zuna::ew::l3_cache_bytes()); }

// out[j] = 0.0 + in[j], or 0.0 - in[j] with `negate`, for j < n: the first contribution added into (subtracted
// from) implied zeros, with the bits of the same operation on a zero buffer. `out` may be `in`.
void from_zeros(const double* in, double* out, std::uint64_t n, bool negate) {
  const auto run = [in, out, negate](std::uint64_t start, std::uint64_t end) noexcept {
    if (negate) {
      for (std::uint64_t j = start; j < end; ++j) out[j] = 0.0 - in[j];
    } else {
      for (std::uint64_t j = start; j < end; ++j) out[j] = 0.0 + in[j];
    }
  };
  if (n <= kFirstInlineMax || !binary_beyond_cache(n)) return run(0, n);
  // A runtime that is shut down (or refuses the work) leaves the pass to the calling thread: a gradient must
  // arrive whatever the runtime's state, and running an element again gives it the same value.
  if (!palvar::try_for_each_range_on(palvar::global_executor_core(), palvar::ChunkedRange{kFirstChunk, n}, run))
    run(0, n);
}

// Whether adding 0.0 changes the bits of some element of p[0, n): a negative zero (which becomes +0.0) or a
// signalling NaN (which becomes quiet); every other value x gives 0.0 + x == x to the bit. The slice member of the
// process's instruction set forms the sums and compares them bit for bit, a whole vector at a time.
bool changed_by_adding_zero(const double* p, std::uint64_t n) {
  const auto changed = tavrel::slice_kernels().changed_by_adding_zero;
  const auto scan = [p, changed](std::uint64_t start, std::uint64_t end) noexcept {
    return changed(tavrel::ConstSlice(p + start, end - start));
  };
  if (n <= kFirstInlineMax || !binary_beyond_cache(n)) return scan(0, n);
  std::atomic<bool> found{false};
  const auto chunk = [&](std::uint64_t start, std::uint64_t end) noexcept {
    if (!found.load(std::memory_order_relaxed) && scan(start, end)) found.store(true, std::memory_order_relaxed);
  };
  if (!palvar::try_for_each_range_on(palvar::global_executor_core(), palvar::ChunkedRange{kFirstChunk, n}, chunk))
    return scan(0, n);
  return found.load(std::memory_order_relaxed);
}

// Rows [first, end) of the first axis of out = lhs op rhs (an addition, or a subtraction with kSub), where `out`
// is dense row-major, `lhs` is dense row-major too or reads one 0.0 everywhere (kZero), and `rhs` steps through
// its last axis with stride 1: runs along the trailing axes that `rhs` walks with unit steps (the whole row when
// it is dense), each element taking the one operation the element-wise kernels make. Every position lies inside
// the (validated) layouts.
template <bool kSub, bool kZero>
void sum_runs(const double* lhs, const double* rhs, const Layout& rhs_layout, double* out, const ShapeVec& shape,
              std::uint64_t first, std::uint64_t end) {
  const ShapeVec& st = rhs_layout.strides;
  // The run covers the axes [inner, rank): each joins while it steps over the whole run so far.
  std::size_t inner = shape.size() - 1;
  std::uint64_t run = shape[inner];
  while (inner > 1 && (shape[inner - 1] == 1 || st[inner - 1] == run)) run *= shape[--inner];
  std::uint64_t row_len = 1;
  for (std::size_t a = 1; a < shape.size(); ++a) row_len *= shape[a];
  std::uint64_t idx[zuna::kMaxRank] = {};
  idx[0] = first;
  std::uint64_t r = rhs_layout.offset + first * st[0];
  std::uint64_t o = first * row_len;
  for (std::uint64_t t = (end - first) * (row_len / run); t-- > 0;) {
    const double* in = rhs + r;
    double* w = out + o;
    if constexpr (kZero) {
      for (std::uint64_t j = 0; j < run; ++j) w[j] = kSub ? 0.0 - in[j] : 0.0 + in[j];
    } else {
      const double* l = lhs + o;
      for (std::uint64_t j = 0; j < run; ++j) w[j] = kSub ? l[j] - in[j] : l[j] + in[j];
    }
    o += run;
    for (std::size_t a = inner; a-- > 0;) {
      r += st[a];
      if (++idx[a] < shape[a] || a == 0) break;
      r -= shape[a] * st[a];
      idx[a] = 0;
    }
  }
}

// out = lhs op rhs for three layouts of one shape of rank 1 or more (`lhs` may be the output's own elements, or
// with `lhs_zero` one 0.0 read through a layout of stride 0; `out` is owned alone). Each element takes the one operation the element-wise kernels make, so a large pass is split
// into ranges of rows of the first axis over the workers, with the same bits (the element-wise dispatch keeps such
// passes on the calling thread whenever the operands fit the last-level cache).
void binary_by_rows(orlix_ops::BinaryOp op, std::span<const double> lhs, const Layout& lhs_layout, bool lhs_zero,
                    std::span<const double> rhs, const Layout& rhs_layout, StorageRef& out, const Layout& out_layout) {
  const std::uint64_t rows = out_layout.shape[0];
  const std::uint64_t n = out_layout.numel();
  const auto rows_of = [](const Layout& l, std::uint64_t first, std::uint64_t end) {
    ShapeVec shape = l.shape;
    shape[0] = end - first;
    return Layout(std::move(shape), l.strides, l.offset + first * l.strides[0]);
  };
  // A permuted contribution whose last axis is its own (the head split's gradient) goes by runs of that axis.
  const std::size_t rank = out_layout.rank();
  const bool runs = rank >= 2 && rank <= zuna::kMaxRank && out_layout.is_dense_row_major() &&
                    (lhs_zero || lhs_layout.is_dense_row_major()) &&
                    (rhs_layout.strides[rank - 1] == 1 || rhs_layout.shape[rank - 1] == 1) &&
                    (op == orlix_ops::BinaryOp::Add || op == orlix_ops::BinaryOp::Sub);
  const auto write = [&](std::uint64_t first, std::uint64_t end) {
    if (runs) {
      const double* l = lhs.data() + lhs_layout.offset;
      const double* r = rhs.data();
      double* o = out.make_mut().data() + out_layout.offset;
      const ShapeVec& shape = out_layout.shape;
      const bool sub = op == orlix_ops::BinaryOp::Sub;
      if (lhs_zero) return sub ? sum_runs<true, true>(l, r, rhs_layout, o, shape, first, end)
                               : sum_runs<false, true>(l, r, rhs_layout, o, shape, first, end);
      return sub ? sum_runs<true, false>(l, r, rhs_layout, o, shape, first, end)
                 : sum_runs<false, false>(l, r, rhs_layout, o, shape, first, end);
    }
    if (first == 0 && end == rows)
      return orlix_ops::elementwise_binary(op, lhs, lhs_layout, rhs, rhs_layout, out, out_layout);
    orlix_ops::elementwise_binary(op, lhs, rows_of(lhs_layout, first, end), rhs, rows_of(rhs_layout, first, end), out,
                                  rows_of(out_layout, first, end));
  };
  // Layouts the kernels would refuse, and outputs that are not dense (which the kernels check for aliasing), take
  // the whole pass on this thread, which fails as it always did (a split pass could fail on a worker after other
  // rows were written); the rows of valid layouts are valid too. A runtime that is shut down leaves the pass to
  // this thread too: gradients arrive whatever the runtime's state.
  const auto valid = [](const Layout& l, std::size_t len) {
    if (l.rank() == 0 || l.rank() > zuna::kMaxRank) return false;
    return zuna::with_rank(l.rank(), [&](auto r) {
      return static_cast<bool>(orlix_ops::detail::converted<decltype(r)::value>(l, len));
    });
  };
  if (rows == 0 || n == 0) return;
  if (!out_layout.is_dense_row_major() || !valid(lhs_layout, lhs.size()) || !valid(rhs_layout, rhs.size()) ||
      !valid(out_layout, out.len()))
    return orlix_ops::elementwise_binary(op, lhs, lhs_layout, rhs, rhs_layout, out, out_layout);
  if (palvar::global_executor_core().is_shut_down() || !binary_beyond_cache(n)) return write(0, rows);
  orlix_ops::detail::for_row_ranges(rows, n / rows, write);
}

// The buffer the innermost `UnchangedByZeroScope` of this thread vouches for, or null.
thread_local const void* t_unchanged_by_zero = nullptr;

bool vouched_unchanged_by_zero(const TensorData& t) noexcept {
  return t_unchanged_by_zero != nullptr && t.storage.storage().get() == t_unchanged_by_zero;
}

}  // namespace

UnchangedByZeroScope::UnchangedByZeroScope(const TensorData* grad) noexcept : previous_(t_unchanged_by_zero) {
  t_unchanged_by_zero = grad != nullptr && grad->storage.storage() ? grad->storage.storage().get() : nullptr;
}

UnchangedByZeroScope::~UnchangedByZeroScope() { t_unchanged_by_zero = previous_; }

void accumulate_formed(GradCell* slot, const TensorData& formed) {
  if (slot == nullptr) return;
  const UnchangedByZeroScope vouched(&formed);
  slot->accumulate(formed);
}

void accumulate_formed(GradCell* slot, TensorData&& formed) {
  if (slot == nullptr) return;
  const UnchangedByZeroScope vouched(&formed);
  slot->accumulate(std::move(formed));
}

void GradCell::hold_zeros_locked() {
  if (held_) return;
  value_ = TensorData::zeros(zeros_shape_);
  held_ = true;
  formed_ = true;
}

void GradCell::write_out_locked() const {
  if (!spread_) return;
  value_ = value_.contiguous();
  spread_ = false;
}

bool GradCell::hold_spread_locked(const TensorData& contribution) {
  const std::size_t rank = contribution.rank();
  if (rank == 0 || rank > zuna::kMaxRank || contribution.strides().size() != rank) return false;
  // The elements the view reaches: one per index of its axes that do not repeat.
  std::uint64_t reached = 1, n = 1;
  bool repeats = false;
  for (std::size_t a = 0; a < rank; ++a) {
    const std::uint64_t e = contribution.shape()[a];
    n *= e;
    if (e == 1) continue;
    if (contribution.strides()[a] == 0) {
      repeats = true;
    } else {
      reached *= e;
    }
  }
  // Worth it only when the view repeats its elements several times over.
  if (!repeats || n == 0 || reached > n / 8) return false;
  const std::span<const double> all = contribution.storage.as_f64();
  const Layout& l = contribution.layout;
  std::uint64_t index[zuna::kMaxRank] = {};
  for (std::uint64_t k = 0; k < reached; ++k) {
    std::uint64_t at = l.offset;
    for (std::size_t a = 0; a < rank; ++a) at += index[a] * l.strides[a];
    if (at >= all.size()) return false;
    const double v = all[at];
    // A NaN stays out: whether the first or the second operand's NaN survives an operation may depend on the
    // operands' layouts, so only a value without NaNs is handed on repeating.
    if (v != v || std::bit_cast<std::uint64_t>(0.0 + v) != std::bit_cast<std::uint64_t>(v)) return false;
    for (std::size_t a = rank; a-- > 0;) {
      if (l.strides[a] == 0 || l.shape[a] == 1) continue;
      if (++index[a] < l.shape[a]) break;
      index[a] = 0;
    }
  }
  value_ = contribution;
  spread_ = true;
  held_ = true;
  formed_ = true;
  return true;
}

void GradCell::combine_locked(const TensorData& contribution, bool negate, TensorData* adoptable) {
  if (!held_ && !negate && contribution.shape() == zeros_shape_ && hold_spread_locked(contribution)) return;
  if (spread_) {
    const orlix_ops::BinaryOp op = negate ? orlix_ops::BinaryOp::Sub : orlix_ops::BinaryOp::Add;
    if (value_.rank() >= 1 && contribution.shape() == value_.shape() && value_.numel() != 0) {
      // A repeating value and a contribution of its shape: the sums go straight into a new dense buffer.
      TensorData fresh = TensorData::uninit(value_.shape());
      binary_by_rows(op, value_.storage.as_f64(), value_.layout, false, contribution.storage.as_f64(),
                     contribution.layout, fresh.storage, fresh.layout);
      value_ = std::move(fresh);
      spread_ = false;
      return;
    }
    write_out_locked();
  }
  if (!held_) {
    // A contribution of the cell's own shape is written at most once into the value's buffer; anything else
    // (broadcast, without axes, empty, or a shape the cell refuses) takes the general add into zeros, with its
    // checks and failures.
    const std::uint64_t n = contribution.numel();
    if (contribution.rank() >= 1 && n != 0 && contribution.shape() == zeros_shape_ &&
        contribution.layout.is_dense_row_major() && contribution.offset() <= contribution.storage.len() &&
        n <= contribution.storage.len() - contribution.offset()) {
      // A buffer of exactly the cell's shape from offset 0: given up and owned alone, it becomes the value (the
      // pass adding 0.0 runs in it only when that changes bits); shared with other holders (a gradient passed on
      // unchanged, a view of another cell's value) it is shared by the value too when adding 0.0 changes no bit.
      const bool exact = contribution.offset() == 0 && contribution.storage.len() == n;
      const double* in = contribution.storage.as_f64().data() + contribution.offset();
      if (exact && adoptable != nullptr && adoptable->storage.use_count() == 1) {
        TensorData mine = std::move(*adoptable);
        double* p = mine.storage.make_mut().data();  // owned alone: no copy
        if (negate || (!vouched_unchanged_by_zero(mine) && changed_by_adding_zero(p, n))) from_zeros(p, p, n, negate);
        value_ = std::move(mine);
      } else if (exact && !negate && (vouched_unchanged_by_zero(contribution) || !changed_by_adding_zero(in, n))) {
        value_ = contribution;
      } else {
        TensorData fresh = TensorData::uninit(zeros_shape_);
        from_zeros(in, fresh.storage.make_mut().data(), n, negate);
        value_ = std::move(fresh);
      }
      held_ = true;
      formed_ = true;
      return;
    }
    if (contribution.rank() >= 1 && n != 0 && contribution.shape() == zeros_shape_) {
      // Another layout of the cell's shape (a permuted or sliced view): the strided kernel writes 0.0 op c into
      // a new buffer, reading its zero through a layout of stride 0.
      static constexpr double kZero[1] = {0.0};
      const Layout zeros(zeros_shape_, ShapeVec(zeros_shape_.size(), 0), 0);
      TensorData fresh = TensorData::uninit(zeros_shape_);
      binary_by_rows(negate ? orlix_ops::BinaryOp::Sub : orlix_ops::BinaryOp::Add, kZero, zeros, true,
                     contribution.storage.as_f64(), contribution.layout, fresh.storage, fresh.layout);
      value_ = std::move(fresh);
      held_ = true;
      formed_ = true;
      return;
    }
    hold_zeros_locked();
  }
  const orlix_ops::BinaryOp op = negate ? orlix_ops::BinaryOp::Sub : orlix_ops::BinaryOp::Add;
  if (value_.rank() >= 1 && contribution.shape() == value_.shape() && value_.numel() != 0) {
    // A contribution of the value's own shape, in any layout: value op c per element, split by rows when large.
    if (value_.storage.use_count() != 1 && value_.layout.is_dense_row_major() && value_.offset() == 0 &&
        value_.storage.len() == value_.numel()) {
      // A value shared with other holders (a gradient passed on unchanged) is not copied and then added into:
      // the sums go straight into a new buffer of the same layout, and the other holders keep theirs.
      TensorData fresh = TensorData::uninit(value_.shape());
      binary_by_rows(op, value_.storage.as_f64(), value_.layout, false, contribution.storage.as_f64(),
                     contribution.layout, fresh.storage, fresh.layout);
      value_ = std::move(fresh);
      return;
    }
    const std::span<const double> mine = value_.storage.make_mut();  // copied first when shared
    return binary_by_rows(op, mine, value_.layout, false, contribution.storage.as_f64(), contribution.layout,
                          value_.storage, value_.layout);
  }
  if (negate) return orlix_ops::sub_inplace(value_, contribution);
  if (value_.rank() == 0 && contribution.rank() == 0) {
    // The element-wise entries take ranks 1 to 6; a value without axes is one element at its offset.
    const double c = contribution.storage_elements()[contribution.offset()];
    std::span<double> mine = value_.storage.make_mut();
    mine[value_.offset()] = mine[value_.offset()] + c;
    return;
  }
  orlix_ops::add_inplace(value_, contribution);
}

void GradCell::accumulate(const TensorData& contribution) {
  std::lock_guard<std::mutex> guard(lock_);
  combine_locked(contribution, false, nullptr);
}

void GradCell::accumulate(TensorData&& contribution) {
  std::lock_guard<std::mutex> guard(lock_);
  combine_locked(contribution, false, &contribution);
}

void GradCell::subtract(const TensorData& contribution) {
  std::lock_guard<std::mutex> guard(lock_);
  combine_locked(contribution, true, nullptr);
}

void GradCell::replace(TensorData value) {
  TensorData previous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    previous = std::exchange(value_, std::move(value));
    held_ = true;
    spread_ = false;
    formed_ = false;
  }
  // `previous` is released outside the lock.
}

TensorData GradCell::snapshot(bool& unchanged_by_zero, bool keep_repeating) const {
  ShapeVec shape;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!keep_repeating) write_out_locked();
    // A repeating view vouches for none of its buffer: it reaches only some of the buffer's elements.
    unchanged_by_zero = (!held_ || formed_) && !spread_;
    if (held_) return value_;
    shape = zeros_shape_;
  }
  return TensorData::zeros(std::move(shape));
}

TensorData GradCell::snapshot() const {
  ShapeVec shape;
  {
    std::lock_guard<std::mutex> guard(lock_);
    write_out_locked();
    if (held_) return value_;
    shape = zeros_shape_;
  }
  // A fresh zero tensor, made outside the lock; the cell stays without a buffer.
  return TensorData::zeros(std::move(shape));
}

bool GradCell::holds_buffer() const {
  std::lock_guard<std::mutex> guard(lock_);
  return held_;
}

Var Var::leaf(TensorData d, bool requires_grad) {
  Var v(std::move(d));
  if (requires_grad) v.grad = new_grad_cell(v.data.shape());
  return v;
}

Arc<GradCell> new_grad_cell(const ShapeVec& shape) { return Arc<GradCell>::make(GradCell::Zeros{shape}); }

bool should_record(std::span<const Var* const> inputs) noexcept {
  if (!grad_recording()) return false;
  for (const Var* v : inputs)
    if (v != nullptr && v->requires_grad()) return true;
  return false;
}

namespace {
thread_local std::vector<Arc<Node>>* t_release_queue = nullptr;
}  // namespace

NodeBase::~NodeBase() {
  if (t_release_queue != nullptr) {
    // An outer release is draining: leave the inputs' nodes to it.
    for (Var& v : inputs_)
      if (v.grad_fn) t_release_queue->push_back(std::move(v.grad_fn));
    return;
  }
  std::vector<Arc<Node>> queue;
  t_release_queue = &queue;
  for (Var& v : inputs_)
    if (v.grad_fn) queue.push_back(std::move(v.grad_fn));
  while (!queue.empty()) {
    Arc<Node> next = std::move(queue.back());
    queue.pop_back();
    next.reset();  // may append the inputs of `next`
  }
  t_release_queue = nullptr;
}

}  // namespace orlix
