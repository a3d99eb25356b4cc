// The merged walk of the strided element-wise kernels: which axes a call is brought to, which layouts it
// refuses, and, for every rank 1 to 6 and every operand layout (dense, permuted, an offset slice, a stride-0
// broadcast, a single element), results of the unary, arithmetic, comparison and selection kernels that are
// bit for bit those of the dense rank-1 kernel on the same values, under every instruction set the machine
// has, serial and split over the workers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elementwise_support.hpp"
#include "platform/cpu.hpp"
#include "simd/isa.hpp"
#include "strided/convert.hpp"
#include "strided/kernels/elementwise/binary_kernels.hpp"
#include "strided/kernels/elementwise/detail/blocks.hpp"
#include "strided/kernels/elementwise/detail/cache.hpp"
#include "strided/kernels/elementwise/detail/walk.hpp"
#include "strided/kernels/elementwise/gather.hpp"
#include "strided/kernels/elementwise/select.hpp"
#include "strided/kernels/elementwise/unary_kernels.hpp"

namespace zuna {
namespace {

using namespace ew_test;

// ---- the plan --------------------------------------------------------------------------------------------

struct PlanCase {
  const char* what;
  std::vector<std::uint64_t> shape;
  std::vector<std::int64_t> out;
  std::uint64_t out_offset;
  std::vector<std::int64_t> in;
  std::uint64_t in_offset;
  bool in_same_buffer;  // the input reads the output's buffer
  bool planned;
  std::vector<std::uint64_t> merged;  // the merged extents, outer first
  std::vector<std::int64_t> merged_in;
};

const PlanCase kPlans[] = {
    {"dense rank 4 is one run", {100, 16, 8, 8}, {1024, 64, 8, 1}, 0, {1024, 64, 8, 1}, 0, false, true, {102400}, {1}},
    {"a single element broadcast to rank 4 is one run", {100, 16, 8, 8}, {1024, 64, 8, 1}, 0, {0, 0, 0, 0}, 0, false, true,
     {102400}, {0}},
    {"a bias over channels keeps the channel axis", {100, 16, 8, 8}, {1024, 64, 8, 1}, 0, {0, 1, 0, 0}, 0, false, true,
     {100, 16, 64}, {0, 1, 0}},
    {"an offset slice (8 of every 9) is rows of 8", {100, 16, 8, 8}, {1024, 64, 8, 1}, 0, {1152, 72, 9, 1}, 1, false, true,
     {12800, 8}, {9, 1}},
    {"extent-1 axes are dropped whatever their stride", {1, 5, 1, 7}, {99, 7, 3, 1}, 0, {5, 1, 77, 5}, 0, false, true,
     {5, 7}, {1, 5}},
    {"a permuted view puts its unit axis next to the rows", {4, 3, 5, 6}, {90, 30, 6, 1}, 0, {1, 4, 12, 60}, 0, false,
     true, {3, 5, 4, 6}, {4, 12, 1, 60}},
    {"an in-place update over the output's own layout", {4, 6, 5}, {1, 20, 4}, 0, {1, 20, 4}, 0, true, true, {120},
     {1}},
    {"an output laid out backwards is walked along its memory", {3, 4}, {-4, -1}, 11, {4, 1}, 0, false, true, {12}, {1}},
    {"an input overlapping the output in another layout is refused", {4, 4}, {4, 1}, 0, {1, 4}, 0, true, false, {}, {}},
    {"an input shifted by one element over the output is refused", {4, 4}, {4, 1}, 1, {4, 1}, 0, true, false, {}, {}},
    {"an output that reaches an element twice is refused", {3, 4}, {1, 1}, 0, {4, 1}, 0, false, false, {}, {}},
};

TEST(MergedWalkPlan, MergesDropsReordersAndRefusesAsItShould) {
  std::vector<double> out_buf(200000, 0.0), in_buf(200000, 0.0);
  for (const PlanCase& c : kPlans) {
    SCOPED_TRACE(c.what);
    const double* in_data = c.in_same_buffer ? out_buf.data() : in_buf.data();
    const ew::WalkOperand in{in_data, c.in.data(), c.in_offset};
    ew::WalkPlan plan;
    const bool planned = ew::plan_walk(c.shape, out_buf.data(), c.out.data(), c.out_offset, {&in, 1}, plan);
    ASSERT_EQ(planned, c.planned);
    if (!planned) continue;
    ASSERT_EQ(plan.rank, c.merged.size());
    for (std::size_t a = 0; a < plan.rank; ++a) {
      EXPECT_EQ(plan.shape[a], c.merged[a]) << "axis " << a;
      EXPECT_EQ(plan.in_strides[0][a], c.merged_in[a]) << "axis " << a;
    }
    EXPECT_EQ(plan.cols, c.merged.back());
  }
}

// ---- operands --------------------------------------------------------------------------------------------

enum class Kind { dense, permuted, slice, broadcast, single };
constexpr Kind kKinds[] = {Kind::dense, Kind::permuted, Kind::slice, Kind::broadcast, Kind::single};
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::dense: return "dense";
    case Kind::permuted: return "permuted";
    case Kind::slice: return "offset slice";
    case Kind::broadcast: return "broadcast";
    case Kind::single: return "single element";
  }
  return "?";
}

// An operand of logical shape `shape`: its buffer (unreached elements hold the sentinel) and its layout. A
// broadcast or single-element operand of a binary call keeps extent 1 on its repeated axes (the kernel
// broadcasts it); of a unary or selection call it is already expanded (stride 0 on those axes).
template <std::size_t D>
struct Operand {
  std::vector<double> buf;
  ZunaLayout<D> layout;
  ZunaView<D> view() const { return {buf.data(), buf.size(), layout}; }
};

// The value at linear number l of operand `seed`: special values (NaN payloads, signed zeros, infinities,
// subnormals) among spread ordinary ones. Broadcast operands of binary calls hold no NaN: a lane op with two
// NaN operands leaves open which payload survives.
double value_at(std::uint64_t l, unsigned seed, bool nan_free) {
  const auto& sv = special_values();
  double v;
  if ((l * 7 + seed) % 5 == 0) {
    v = sv[(l * 13 + seed * 3) % sv.size()];
  } else {
    v = std::ldexp(static_cast<double>((l * 2654435761u + seed * 40503u) % 2001) - 1000.0, -7);
  }
  return nan_free && std::isnan(v) ? 0.375 : v;
}

// The axes repeated by a broadcast operand: every other axis from the first (all of them for a single element);
// at rank 1 the only axis.
template <std::size_t D>
bool repeated_axis(Kind k, std::size_t a) {
  if (k == Kind::single) return true;
  if (k != Kind::broadcast) return false;
  return D == 1 || a % 2 == 0;
}

template <std::size_t D>
Operand<D> make_operand(const std::array<std::uint64_t, D>& shape, Kind kind, unsigned seed, bool expanded,
                        bool nan_free) {
  // The operand's own extents and the axis order of its buffer (innermost first).
  std::array<std::uint64_t, D> own = shape;
  for (std::size_t a = 0; a < D; ++a)
    if (repeated_axis<D>(kind, a)) own[a] = 1;
  StridedSpec<D> spec{own, row_major_order<D>()};
  if (kind == Kind::permuted) {
    // The first axis innermost, then the last axes: the inner axis of the call steps through the buffer.
    spec.order[0] = 0;
    for (std::size_t i = 1; i < D; ++i) spec.order[i] = D - i;
  }
  if (kind == Kind::slice) {
    // A buffer one element wider along the last axis, viewed from its second element.
    std::array<std::uint64_t, D> wide = own;
    wide[D - 1] += 1;
    spec.shape = wide;
  }
  Placed<D> p = place(spec, 3, 2);
  ZunaLayout<D> l = p.layout;
  if (kind == Kind::slice) {
    l.shape = own;
    l.offset += static_cast<std::uint64_t>(l.strides[D - 1] == 0 ? 0 : 1);
    if (own[D - 1] == 1) l.strides[D - 1] = 0;
  }
  Operand<D> op{std::vector<double>(p.len, kSentinel), l};
  for_each_index<D>(own, [&](std::uint64_t n, const std::array<std::uint64_t, D>& idx) {
    op.buf[static_cast<std::size_t>(offset_of(l, idx))] = value_at(n, seed, nan_free);
  });
  if (expanded) {
    for (std::size_t a = 0; a < D; ++a)
      if (own[a] != shape[a]) op.layout.strides[a] = 0;
    op.layout.shape = shape;
  }
  return op;
}

// The operand's values at every index of `shape` in row-major order (repeated where it broadcasts).
template <std::size_t D>
std::vector<double> logical(const Operand<D>& op, const std::array<std::uint64_t, D>& shape) {
  std::vector<double> v;
  for_each_index<D>(shape, [&](std::uint64_t, const std::array<std::uint64_t, D>& idx) {
    std::array<std::uint64_t, D> own = idx;
    for (std::size_t a = 0; a < D; ++a)
      if (op.layout.shape[a] == 1) own[a] = 0;
    v.push_back(op.buf[static_cast<std::size_t>(offset_of(op.layout, own))]);
  });
  return v;
}

// A dense rank-1 view of values.
ZunaView<1> flat(const std::vector<double>& v) { return {v.data(), v.size(), {{v.size()}, {1}, 0}}; }
ZunaViewMut<1> flat_mut(std::vector<double>& v) { return {v.data(), v.size(), {{v.size()}, {1}, 0}}; }

// Compares the output elements in row-major order with `want`, bit for bit (any NaN where `open` says the
// payload is open), and checks that no other element of the buffer was written.
template <std::size_t D>
void expect_output(const Operand<D>& out, const std::vector<double>& want, const std::vector<bool>& open,
                   const std::string& what) {
  std::vector<bool> reached(out.buf.size(), false);
  for_each_index<D>(out.layout.shape, [&](std::uint64_t n, const std::array<std::uint64_t, D>& idx) {
    const auto at = static_cast<std::size_t>(offset_of(out.layout, idx));
    reached[at] = true;
    const double got = out.buf[at];
    if (open[n]) {
      ASSERT_TRUE(std::isnan(got)) << what << " at " << n;
    } else {
      ASSERT_EQ(bits(got), bits(want[n])) << what << " at " << n << ": " << got << " vs " << want[n];
    }
  });
  for (std::size_t i = 0; i < reached.size(); ++i) {
    if (reached[i]) continue;
    ASSERT_EQ(bits(out.buf[i]), bits(kSentinel)) << what << ": element " << i << " written";
  }
}

// ---- the calls -------------------------------------------------------------------------------------------

// Shapes of each rank: extents that leave partial vectors and squares (not multiples of 4 or 8), an extent-1
// axis at rank 6, planes of several rows.
template <std::size_t D>
std::array<std::uint64_t, D> test_shape() {
  if constexpr (D == 1) return {37};
  if constexpr (D == 2) return {11, 19};
  if constexpr (D == 3) return {3, 10, 11};
  if constexpr (D == 4) return {2, 3, 9, 10};
  if constexpr (D == 5) return {2, 2, 3, 9, 5};
  if constexpr (D == 6) return {2, 1, 3, 2, 9, 5};
}

struct ForcedIsa {
  orlix::platform::CpuFeatures features;
  const char* name;
};
std::vector<ForcedIsa> runnable_isas() {
  std::vector<ForcedIsa> out;
  for (tavrel::Isa i : tavrel::runnable_isas()) out.push_back({tavrel::features_of(i), tavrel::isa_name(i)});
  return out;
}

const UnaryKernelOp kUnaryOps[] = {UnaryKernelOp::relu,  UnaryKernelOp::neg,        UnaryKernelOp::abs,
                                   UnaryKernelOp::exp,   UnaryKernelOp::erf,        UnaryKernelOp::leaky_relu,
                                   UnaryKernelOp::hardtanh, UnaryKernelOp::sign,    UnaryKernelOp::sqrt};

UnaryScalarParam param_of(UnaryKernelOp k) {
  switch (unary_kernel_op_param_form(k)) {
    case UnaryParamForm::F64: return pack_unary_param_f64(0.125);
    case UnaryParamForm::PairF64:
    case UnaryParamForm::PairFirstF64: return pack_unary_param_pair(-0.5, 2.0);
    case UnaryParamForm::None: break;
  }
  return 0;
}

// A unary call over an input of kind `in_kind` (expanded where it broadcasts) into a dense output, or in place
// over the input's own layout, against the dense rank-1 kernel on the input's values.
template <std::size_t D>
void unary_case(const std::array<std::uint64_t, D>& shape, UnaryKernelOp k, Kind in_kind, bool in_place,
                const std::string& what) {
  Operand<D> in = make_operand<D>(shape, in_kind, 1, true, false);
  const std::vector<double> xs = logical(in, shape);
  std::vector<double> want(xs.size());
  ASSERT_TRUE(unary_kernel_for<1>(k)(flat(xs), flat_mut(want), param_of(k)).ok());
  const std::vector<bool> open(xs.size(), false);
  if (in_place) {
    if (in_kind == Kind::broadcast || in_kind == Kind::single) return;  // a repeating output is refused
    ASSERT_TRUE(unary_kernel_for<D>(k)(in.view(), ZunaViewMut<D>{in.buf.data(), in.buf.size(), in.layout}, param_of(k)).ok());
    return expect_output(in, want, open, what + " in place");
  }
  Operand<D> out = make_operand<D>(shape, Kind::dense, 9, false, false);
  std::fill(out.buf.begin(), out.buf.end(), kSentinel);
  ASSERT_TRUE(unary_kernel_for<D>(k)(in.view(), ZunaViewMut<D>{out.buf.data(), out.buf.size(), out.layout}, param_of(k)).ok());
  expect_output(out, want, open, what);
}

double compare_ref(BinaryOp op, double l, double r) {
  switch (op) {
    case BinaryOp::Eq: return l == r ? 1.0 : 0.0;
    case BinaryOp::Ne: return l != r ? 1.0 : 0.0;
    case BinaryOp::Lt: return l < r ? 1.0 : 0.0;
    case BinaryOp::Gt: return l > r ? 1.0 : 0.0;
    case BinaryOp::Le: return l <= r ? 1.0 : 0.0;
    case BinaryOp::Ge: return l >= r ? 1.0 : 0.0;
    default: return 0.0;
  }
}

// A binary call: lhs of kind `lk`, rhs of kind `rk` (repeated operands keep extent 1 and are broadcast by the
// kernel), into a dense output or in place over lhs; against the dense rank-1 kernel on the values (a rank-1
// call with a one-element operand where that operand is a single element).
template <std::size_t D>
void binary_case(const std::array<std::uint64_t, D>& shape, BinaryOp op, Kind lk, Kind rk, bool in_place,
                 const std::string& what) {
  const bool compare = is_comparison(op);
  if (compare && (lk == Kind::broadcast || lk == Kind::single || rk == Kind::broadcast || rk == Kind::single)) return;
  if (in_place && (lk == Kind::broadcast || lk == Kind::single)) return;
  const bool repeated = lk == Kind::broadcast || lk == Kind::single || rk == Kind::broadcast || rk == Kind::single;
  Operand<D> lhs = make_operand<D>(shape, lk, 2, false, lk == Kind::broadcast);
  Operand<D> rhs = make_operand<D>(shape, rk, 3, false, rk == Kind::broadcast);
  const std::vector<double> ls = logical(lhs, shape), rs = logical(rhs, shape);
  const std::uint64_t n = ls.size();
  std::vector<double> want(n);
  std::vector<bool> open(n, false);
  if (compare) {
    for (std::uint64_t i = 0; i < n; ++i) want[i] = compare_ref(op, ls[i], rs[i]);
  } else if (repeated) {
    // The dense rank-1 call of the same values, a single-element operand kept as one element.
    const bool l1 = lk == Kind::single, r1 = rk == Kind::single;
    const std::vector<double> lv = l1 ? std::vector<double>{ls[0]} : ls, rv = r1 ? std::vector<double>{rs[0]} : rs;
    ASSERT_TRUE(elementwise_binary_views<1>(op, flat(lv), flat(rv), flat_mut(want)).ok());
    // Two NaN operands: a repeated element against a run goes first, against anything else the right operand.
    for (std::uint64_t i = 0; i < n; ++i) open[i] = std::isnan(ls[i]) && std::isnan(rs[i]);
  } else {
    ASSERT_TRUE(elementwise_binary_views<1>(op, flat(ls), flat(rs), flat_mut(want)).ok());
  }
  if (in_place) {
    ASSERT_TRUE(elementwise_binary_views<D>(op, lhs.view(), rhs.view(),
                                            ZunaViewMut<D>{lhs.buf.data(), lhs.buf.size(), lhs.layout})
                    .ok());
    return expect_output(lhs, want, open, what + " in place");
  }
  Operand<D> out = make_operand<D>(shape, Kind::dense, 9, false, false);
  std::fill(out.buf.begin(), out.buf.end(), kSentinel);
  ASSERT_TRUE(elementwise_binary_views<D>(op, lhs.view(), rhs.view(),
                                          ZunaViewMut<D>{out.buf.data(), out.buf.size(), out.layout})
                  .ok());
  expect_output(out, want, open, what);
}

// A binary call whose two operands are one view (x op x), into a dense output.
template <std::size_t D>
void self_case(const std::array<std::uint64_t, D>& shape, BinaryOp op, Kind k, const std::string& what) {
  const Operand<D> x = make_operand<D>(shape, k, 8, true, false);
  const std::vector<double> xs = logical(x, shape);
  std::vector<double> want(xs.size());
  if (is_comparison(op)) {
    for (std::size_t i = 0; i < xs.size(); ++i) want[i] = compare_ref(op, xs[i], xs[i]);
  } else {
    ASSERT_TRUE(elementwise_binary_views<1>(op, flat(xs), flat(xs), flat_mut(want)).ok());
  }
  Operand<D> out = make_operand<D>(shape, Kind::dense, 9, false, false);
  std::fill(out.buf.begin(), out.buf.end(), kSentinel);
  ASSERT_TRUE(elementwise_binary_views<D>(op, x.view(), x.view(), ZunaViewMut<D>{out.buf.data(), out.buf.size(), out.layout}).ok());
  expect_output(out, want, std::vector<bool>(xs.size(), false), what);
}

// The selection over three expanded operands of the kinds given, into a dense output.
template <std::size_t D>
void select_case(const std::array<std::uint64_t, D>& shape, Kind ck, Kind tk, Kind fk, const std::string& what) {
  const Operand<D> c = make_operand<D>(shape, ck, 4, true, false);
  const Operand<D> t = make_operand<D>(shape, tk, 5, true, false);
  const Operand<D> f = make_operand<D>(shape, fk, 6, true, false);
  const std::vector<double> cs = logical(c, shape), ts = logical(t, shape), fs = logical(f, shape);
  std::vector<double> want(cs.size());
  for (std::size_t i = 0; i < cs.size(); ++i) want[i] = (cs[i] > 0.0 || cs[i] < 0.0) ? ts[i] : fs[i];
  Operand<D> out = make_operand<D>(shape, Kind::dense, 9, false, false);
  std::fill(out.buf.begin(), out.buf.end(), kSentinel);
  auto w = [](const Operand<D>& o) { return ew::WalkOperand{o.buf.data(), o.layout.strides.data(), o.layout.offset}; };
  ASSERT_TRUE(select_walk(std::span<const std::uint64_t>(shape.data(), D), w(c), w(t), w(f), out.buf.data(),
                          out.layout.strides.data(), out.layout.offset));
  expect_output(out, want, std::vector<bool>(cs.size(), false), what);
}

template <std::size_t D>
void every_case_at_rank(const std::string& isa) {
  const std::array<std::uint64_t, D> shape = test_shape<D>();
  const std::string rank = isa + " rank " + std::to_string(D) + " ";
  for (Kind k : kKinds) {
    for (UnaryKernelOp op : kUnaryOps)
      for (bool in_place : {false, true})
        unary_case<D>(shape, op, k, in_place, rank + std::string(unary_kernel_op_name(op)) + " " + kind_name(k));
  }
  for (unsigned code = 0; code < kBinaryOpCount; ++code)
    for (Kind lk : kKinds)
      for (Kind rk : kKinds)
        for (bool in_place : {false, true})
          binary_case<D>(shape, static_cast<BinaryOp>(code), lk, rk, in_place,
                         rank + "op " + std::to_string(code) + " " + kind_name(lk) + " x " + kind_name(rk));
  for (unsigned code = 0; code < kBinaryOpCount; ++code)
    for (Kind k : {Kind::dense, Kind::permuted, Kind::slice})
      self_case<D>(shape, static_cast<BinaryOp>(code), k, rank + "op " + std::to_string(code) + " self " + kind_name(k));
  for (Kind ck : kKinds)
    for (Kind tk : {Kind::dense, Kind::permuted, Kind::broadcast})
      select_case<D>(shape, ck, tk, Kind::slice, rank + "where " + kind_name(ck) + " " + kind_name(tk));
}

TEST(MergedWalk, EveryRankAndLayoutGivesTheDenseRankOneBits) {
  for (const ForcedIsa& f : runnable_isas()) {
    orlix::platform::ScopedCpuFeatures force(f.features);
    every_case_at_rank<1>(f.name);
    every_case_at_rank<2>(f.name);
    every_case_at_rank<3>(f.name);
    every_case_at_rank<4>(f.name);
    every_case_at_rank<5>(f.name);
    every_case_at_rank<6>(f.name);
  }
}

// Strided blocks copied row-major: squares turned over in registers where the source rows are adjacent, partial
// squares and other strides element by element, bits unchanged, nothing past the block written.
TEST(MergedWalk, GatheredBlocksHoldTheSourceElements) {
  std::vector<double> src(5000);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = value_at(i, 7, false);
  struct Block {
    std::int64_t s_row, s_col;
    std::uint64_t rows, cols;
  };
  const Block blocks[] = {{1, 37, 8, 8}, {1, 37, 19, 13}, {1, 64, 64, 16}, {1, 9, 3, 5}, {40, 1, 7, 30}, {3, 70, 9, 11}, {0, 2, 4, 6}};
  for (const ForcedIsa& f : runnable_isas()) {
    orlix::platform::ScopedCpuFeatures force(f.features);
    for (const Block& b : blocks) {
      const std::uint64_t dst_rs = b.cols + 3;
      std::vector<double> dst(b.rows * dst_rs + 2, kSentinel);
      gather_block(src.data() + 5, b.s_row, b.s_col, b.rows, b.cols, dst.data(), dst_rs);
      for (std::uint64_t r = 0; r < b.rows; ++r)
        for (std::uint64_t c = 0; c < dst_rs; ++c) {
          const double want = c < b.cols ? src[5 + static_cast<std::int64_t>(r) * b.s_row + static_cast<std::int64_t>(c) * b.s_col] : kSentinel;
          ASSERT_EQ(bits(dst[r * dst_rs + c]), bits(want)) << f.name << " block " << b.rows << "x" << b.cols << " at " << r << "," << c;
        }
      ASSERT_EQ(bits(dst[b.rows * dst_rs]), bits(kSentinel));
    }
  }
}

// Calls split over the workers: binary maps with no cache budget and unary calls of 65,536 elements or more,
// both in more than 16,383 rows or slabs (a merged run long enough to be cut into segments, planes of permuted
// views cut mid-plane by the chunks). The bits are the serial ones.
TEST(MergedWalk, SplitCallsGiveTheDenseRankOneBits) {
  ew::set_l3_override_for_testing(0);
  for (const ForcedIsa& f : runnable_isas()) {
    orlix::platform::ScopedCpuFeatures force(f.features);
    const std::array<std::uint64_t, 3> shape{4, 33'000, 3};
    for (Kind lk : {Kind::dense, Kind::permuted, Kind::slice})
      for (Kind rk : {Kind::single, Kind::broadcast, Kind::permuted})
        binary_case<3>(shape, BinaryOp::Mul, lk, rk, false,
                       std::string(f.name) + " split mul " + kind_name(lk) + " x " + kind_name(rk));
    for (Kind k : {Kind::permuted, Kind::slice})
      for (UnaryKernelOp op : {UnaryKernelOp::relu, UnaryKernelOp::exp})
        unary_case<3>(shape, op, k, false, std::string(f.name) + " split " + std::string(unary_kernel_op_name(op)) + " " + kind_name(k));
  }
  ew::set_l3_override_for_testing(std::nullopt);
}

}  // namespace
}  // namespace zuna
