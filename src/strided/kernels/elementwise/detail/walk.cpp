#include "strided/kernels/elementwise/detail/walk.hpp"

#include <algorithm>

namespace zuna::ew {
namespace {

inline std::int64_t wrap_sub(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// The strides of the output and the inputs along one axis, with its extent.
struct Axis {
  std::uint64_t extent;
  std::int64_t out;
  std::array<std::int64_t, kWalkInputsMax> in;
};

// [lo, hi] element positions that a layout reaches over `axes` from `offset` (the layout was validated, so the
// sums stay in range).
struct Span {
  std::int64_t lo;
  std::int64_t hi;
};

Span reach(const Axis* axes, std::size_t m, std::int64_t offset, std::size_t input) noexcept {
  Span s{offset, offset};
  for (std::size_t a = 0; a < m; ++a) {
    const std::int64_t st = input == kWalkInputsMax ? axes[a].out : axes[a].in[input];
    const std::int64_t d = wrap_mul(axes[a].extent - 1, st);
    if (st < 0) {
      s.lo = wrap_add(s.lo, d);
    } else {
      s.hi = wrap_add(s.hi, d);
    }
  }
  return s;
}

// Whether the element ranges [a.lo, a.hi] of `pa` and [b.lo, b.hi] of `pb` share an address.
bool overlap(const double* pa, Span a, const double* pb, Span b) noexcept {
  const auto a0 = reinterpret_cast<std::uintptr_t>(pa + a.lo);
  const auto a1 = reinterpret_cast<std::uintptr_t>(pa + a.hi) + sizeof(double);
  const auto b0 = reinterpret_cast<std::uintptr_t>(pb + b.lo);
  const auto b1 = reinterpret_cast<std::uintptr_t>(pb + b.hi) + sizeof(double);
  return a0 < b1 && b0 < a1;
}

// Whether every operand steps evenly from `inner` to `outer`: outer stride == inner stride * inner extent.
bool mergeable(const Axis& outer, const Axis& inner, std::size_t inputs) noexcept {
  if (inner.extent > kI64Max) return false;
  const auto e = static_cast<std::int64_t>(inner.extent);
  std::int64_t s;
  if (__builtin_mul_overflow(inner.out, e, &s) || s != outer.out) return false;
  for (std::size_t k = 0; k < inputs; ++k)
    if (__builtin_mul_overflow(inner.in[k], e, &s) || s != outer.in[k]) return false;
  return true;
}

}  // namespace

bool plan_walk(std::span<const std::uint64_t> shape, double* out_data, const std::int64_t* out_strides,
               std::uint64_t out_offset, std::span<const WalkOperand> inputs, WalkPlan& plan) noexcept {
  const std::size_t d = shape.size();
  const std::size_t k_in = inputs.size();
  if (d == 0 || d > kMaxRank || k_in > kWalkInputsMax || out_offset > kI64Max) return false;
  for (const WalkOperand& op : inputs)
    if (op.offset > kI64Max) return false;
  std::array<Axis, kMaxRank> axes{};
  std::size_t m = 0;
  std::uint64_t n = 1;
  for (std::size_t k = 0; k < d; ++k) {
    if (shape[k] == 0) return false;
    if (shape[k] == 1) continue;
    if (__builtin_mul_overflow(n, shape[k], &n)) return false;
    Axis& a = axes[m++];
    a.extent = shape[k];
    a.out = out_strides[k];
    for (std::size_t j = 0; j < k_in; ++j) a.in[j] = inputs[j].strides[k];
  }
  // The output's axes from the largest stride to the smallest (stable); the walk then runs along its memory.
  std::stable_sort(axes.begin(), axes.begin() + m, [](const Axis& a, const Axis& b) {
    return stride_magnitude(a.out) > stride_magnitude(b.out);
  });
  // No two indices may reach one output element: each stride, from the innermost out, steps past everything
  // the axes inside it reach.
  std::uint64_t inside = 0;
  for (std::size_t a = m; a-- > 0;) {
    const std::uint64_t s = stride_magnitude(axes[a].out);
    if (s <= inside) return false;
    std::uint64_t span;
    if (__builtin_mul_overflow(s, axes[a].extent - 1, &span) || __builtin_add_overflow(inside, span, &inside)) return false;
  }
  // Inputs either are laid out as the output over the same storage position, or lie apart from it.
  const auto out0 = static_cast<std::int64_t>(out_offset);
  const Span out_span = reach(axes.data(), m, out0, kWalkInputsMax);
  for (std::size_t j = 0; j < k_in; ++j) {
    bool same = reinterpret_cast<std::uintptr_t>(inputs[j].data + inputs[j].offset) ==
                reinterpret_cast<std::uintptr_t>(out_data + out_offset);
    for (std::size_t a = 0; a < m && same; ++a) same = axes[a].in[j] == axes[a].out;
    if (same) continue;
    const Span in_span = reach(axes.data(), m, static_cast<std::int64_t>(inputs[j].offset), j);
    if (overlap(out_data, out_span, inputs[j].data, in_span)) return false;
  }
  // Merge neighbours that every operand steps through evenly.
  std::size_t merged = 0;
  for (std::size_t a = 0; a < m; ++a) {
    if (merged != 0 && mergeable(axes[merged - 1], axes[a], k_in)) {
      Axis& outer = axes[merged - 1];
      outer.extent *= axes[a].extent;
      outer.out = axes[a].out;
      outer.in = axes[a].in;
    } else {
      axes[merged++] = axes[a];
    }
  }
  if (merged == 0) {
    axes[0] = Axis{1, 0, {}};
    merged = 1;
  }
  // An input that steps through the inner axis with a stride other than 0 or 1 (the output's being 1) is read
  // in blocks of rows turned over: the axis along which it has stride 1 becomes the rows' axis.
  if (merged >= 3 && axes[merged - 1].out == 1) {
    for (std::size_t j = 0; j < k_in; ++j) {
      const std::int64_t s = axes[merged - 1].in[j];
      if (s == 0 || s == 1) continue;
      for (std::size_t a = 0; a + 2 < merged; ++a) {
        if (axes[a].in[j] != 1) continue;
        const Axis unit = axes[a];
        for (std::size_t b = a; b + 2 < merged; ++b) axes[b] = axes[b + 1];
        axes[merged - 2] = unit;
        break;
      }
      break;
    }
  }
  plan.rank = merged;
  plan.inputs = k_in;
  plan.out = out_data + out_offset;
  for (std::size_t j = 0; j < k_in; ++j) plan.in[j] = inputs[j].data + inputs[j].offset;
  for (std::size_t a = 0; a < merged; ++a) {
    plan.shape[a] = axes[a].extent;
    plan.out_strides[a] = axes[a].out;
    for (std::size_t j = 0; j < k_in; ++j) plan.in_strides[j][a] = axes[a].in[j];
  }
  plan.cols = plan.shape[merged - 1];
  plan.rows = n / plan.cols;
  plan.seg = plan.cols;
  return true;
}

WalkSplit split_walk(WalkPlan& plan) noexcept {
  if (plan.cols > kDenseChunk) {
    plan.seg = kDenseChunk;
    return {plan.rows * ceil_div(plan.cols, kDenseChunk), 1};
  }
  plan.seg = plan.cols;
  return {plan.rows, items_per_chunk(plan.cols)};
}

void walk_items(const WalkPlan& p, WalkBlockFn fn, const void* ctx, std::uint64_t first, std::uint64_t end) noexcept {
  if (first >= end) return;
  const std::size_t m = p.rank;
  const std::size_t k_in = p.inputs;
  WalkBlock b{};
  b.planes = 1;
  b.out_cs = p.out_strides[m - 1];
  for (std::size_t j = 0; j < k_in; ++j) b.in_cs[j] = p.in_strides[j][m - 1];
  if (m >= 2) {
    b.out_rs = p.out_strides[m - 2];
    for (std::size_t j = 0; j < k_in; ++j) b.in_rs[j] = p.in_strides[j][m - 2];
  }
  // Position of the first element of row `row` in each operand.
  std::array<std::uint64_t, kMaxRank> idx{};
  std::int64_t po = 0;
  std::array<std::int64_t, kWalkInputsMax> pi{};
  const auto locate = [&](std::uint64_t row) {
    po = 0;
    pi = {};
    for (std::size_t a = m - 1; a-- > 0;) {
      idx[a] = row % p.shape[a];
      row /= p.shape[a];
      po = wrap_add(po, wrap_mul(idx[a], p.out_strides[a]));
      for (std::size_t j = 0; j < k_in; ++j) pi[j] = wrap_add(pi[j], wrap_mul(idx[a], p.in_strides[j][a]));
    }
  };
  if (p.seg < p.cols) {
    // Segments of long rows, one block each.
    const std::uint64_t segs = ceil_div(p.cols, p.seg);
    for (std::uint64_t i = first; i < end; ++i) {
      locate(i / segs);
      const std::uint64_t c0 = (i % segs) * p.seg;
      b.rows = 1;
      b.cols = std::min(p.cols, c0 + p.seg) - c0;
      b.out = p.out + wrap_add(po, wrap_mul(c0, b.out_cs));
      for (std::size_t j = 0; j < k_in; ++j) b.in[j] = p.in[j] + wrap_add(pi[j], wrap_mul(c0, b.in_cs[j]));
      fn(ctx, b);
    }
    return;
  }
  b.cols = p.cols;
  if (m == 1) {
    b.rows = 1;
    b.out = p.out;
    for (std::size_t j = 0; j < k_in; ++j) b.in[j] = p.in[j];
    fn(ctx, b);
    return;
  }
  const std::size_t r_axis = m - 2;
  if (m >= 3) {
    b.out_ps = p.out_strides[m - 3];
    for (std::size_t j = 0; j < k_in; ++j) b.in_ps[j] = p.in_strides[j][m - 3];
  }
  // Moves the position `count` steps along axis `a`, carrying into the outer axes.
  const auto advance = [&](std::size_t a, std::uint64_t count) {
    idx[a] += count;
    po = wrap_add(po, wrap_mul(count, p.out_strides[a]));
    for (std::size_t j = 0; j < k_in; ++j) pi[j] = wrap_add(pi[j], wrap_mul(count, p.in_strides[j][a]));
    for (; a > 0 && idx[a] == p.shape[a]; --a) {
      idx[a] = 0;
      po = wrap_sub(po, wrap_mul(p.shape[a], p.out_strides[a]));
      ++idx[a - 1];
      po = wrap_add(po, p.out_strides[a - 1]);
      for (std::size_t j = 0; j < k_in; ++j) {
        pi[j] = wrap_sub(pi[j], wrap_mul(p.shape[a], p.in_strides[j][a]));
        pi[j] = wrap_add(pi[j], p.in_strides[j][a - 1]);
      }
    }
  };
  // Whole planes where the range covers them, else rows that share their outer indices.
  locate(first);
  const std::uint64_t plane_rows = p.shape[r_axis];
  for (std::uint64_t r = first; r < end;) {
    b.out = p.out + po;
    for (std::size_t j = 0; j < k_in; ++j) b.in[j] = p.in[j] + pi[j];
    if (m >= 3 && idx[r_axis] == 0 && end - r >= plane_rows) {
      const std::uint64_t planes = std::min((end - r) / plane_rows, p.shape[m - 3] - idx[m - 3]);
      b.planes = planes;
      b.rows = plane_rows;
      fn(ctx, b);
      r += planes * plane_rows;
      if (r < end) advance(m - 3, planes);
      continue;
    }
    const std::uint64_t take = std::min(end - r, plane_rows - idx[r_axis]);
    b.planes = 1;
    b.rows = take;
    fn(ctx, b);
    r += take;
    if (r < end) advance(r_axis, take);
  }
}

}  // namespace zuna::ew
