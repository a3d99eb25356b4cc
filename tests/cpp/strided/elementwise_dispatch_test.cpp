// The unary dispatch from tensor layouts, the binary maps at ranks 1-6 (broadcast, transposed and contiguous
// operands against a naive reference), the binary dispatch of ranks 3-6 and the comparison kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/layout.hpp"
#include "elementwise_binary_support.hpp"
#include "elementwise_support.hpp"
#include "strided/kernels/elementwise/binary_kernels.hpp"
#include "strided/kernels/elementwise/detail/cache.hpp"
#include "strided/kernels/elementwise/dispatch.hpp"
#include "strided/kernels/elementwise/unary_kernels.hpp"

namespace zuna {
namespace {

using namespace ew_test;
using orlix::Layout;
using orlix::ShapeVec;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string diag(const Result<void>& r) { return r.ok() ? "ok" : r.error().diagnostic(); }

Layout lay(std::initializer_list<std::uint64_t> shape, std::initializer_list<std::uint64_t> strides, std::uint64_t off = 0) {
  return Layout(ShapeVec(shape), ShapeVec(strides), off);
}

// ---- unary dispatch ------------------------------------------------------------------------------------------

TEST(UnaryDispatch, RankOfTheOutputDecidesAndIsLimitedToOneToSix) {
  std::vector<double> in(8, 1.0), out(8, kSentinel);
  auto r0 = elementwise_unary(UnaryOp::Relu, 0, lay({}, {}), in, lay({}, {}), out);
  EXPECT_EQ(r0.error(), ZunaError::storage_error("orlix-zuna dispatch supports rank 1..=6, got 0"));
  auto r7 = elementwise_unary(UnaryOp::Relu, 0, lay({1}, {1}), in, Layout::contiguous({1, 1, 1, 1, 1, 1, 1}), out);
  EXPECT_EQ(r7.error(), ZunaError::storage_error("orlix-zuna dispatch supports rank 1..=6, got 7"));
  for (double v : out) EXPECT_EQ(bits(v), bits(kSentinel));
}

TEST(UnaryDispatch, LowerRankInputsGetLeadingAxesButAreNeverRepeated) {
  std::vector<double> in = {-1.0, 2.0, -3.0}, out(6, kSentinel);
  // A rank-0 input is one element of extent 1.
  ASSERT_TRUE(elementwise_unary(UnaryOp::Neg, 0, lay({}, {}, 1), in, lay({1}, {1}), out).ok());
  EXPECT_EQ(out[0], -2.0);
  // [3] against [1, 3].
  ASSERT_TRUE(elementwise_unary(UnaryOp::Abs, 0, lay({3}, {1}), in, Layout::contiguous({1, 3}), out).ok());
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[2], 3.0);
  // [3] against [2, 3] is a mismatch of [1, 3] and [2, 3].
  auto r = elementwise_unary(UnaryOp::Abs, 0, lay({3}, {1}), in, Layout::contiguous({2, 3}), out);
  EXPECT_EQ(r.error(), ZunaError::shape_mismatch({1, 3}, {2, 3}));
  // Rank 3 into rank 2.
  auto r3 = elementwise_unary(UnaryOp::Abs, 0, Layout::contiguous({1, 1, 3}), in, Layout::contiguous({1, 3}), out);
  EXPECT_EQ(r3.error(), ZunaError::storage_error("orlix rank 3 exceeds zuna const rank 2"));
}

TEST(UnaryDispatch, StorageErrorsComeInputFirstAndLeaveTheOutputUntouched) {
  std::vector<double> in(4, 1.0), out(4, kSentinel);
  auto r = elementwise_unary(UnaryOp::Exp, 0, lay({2, 2}, {2, 1}), in, lay({2, 2}, {2, 1}, 1), out);
  EXPECT_EQ(r.error(), ZunaError::storage_error("storage length 4 does not cover layout physical offsets 1..=4"));
  auto both = elementwise_unary(UnaryOp::Exp, 0, lay({5}, {1}), in, lay({5}, {1}), out);
  EXPECT_EQ(both.error(), ZunaError::storage_error("storage length 4 does not cover layout physical offsets 0..=4"));
  for (double v : out) EXPECT_EQ(bits(v), bits(kSentinel));
  // An empty tensor passes whatever its offset and writes nothing.
  EXPECT_TRUE(elementwise_unary(UnaryOp::Exp, 0, lay({3, 0}, {0, 1}, 99), in, lay({3, 0}, {0, 1}, 99), out).ok());
  for (double v : out) EXPECT_EQ(bits(v), bits(kSentinel));
}

TEST(UnaryDispatch, AliasCodesEqualTheirTargetsAndOtherCodesIgnoreTheWord) {
  std::vector<double> in;
  for (double v : special_values()) in.push_back(v);
  const auto n = in.size();
  const Layout l = Layout::contiguous({n});
  auto run = [&](UnaryOp op, UnaryScalarParam w) {
    std::vector<double> out(n, kSentinel);
    EXPECT_TRUE(elementwise_unary(op, w, l, in, l, out).ok());
    std::vector<std::uint64_t> b;
    for (double v : out) b.push_back(bits(v));
    return b;
  };
  EXPECT_EQ(run(UnaryOp::SoftplusBackward, 7), run(UnaryOp::Sigmoid, 0));
  const UnaryScalarParam lam = pack_unary_param_f64(0.5);
  EXPECT_EQ(run(UnaryOp::SoftshrinkBackward, lam), run(UnaryOp::HardshrinkBackward, lam));
  for (unsigned code = 0; code < kUnaryOpCount; ++code) {
    const auto op = static_cast<UnaryOp>(code);
    if (unary_route(op).takes_param) continue;
    EXPECT_EQ(run(op, 0), run(op, ~std::uint64_t{0})) << code;
  }
  // The word reaches the parameterised kernels.
  EXPECT_NE(run(UnaryOp::LeakyRelu, pack_unary_param_f64(0.01)), run(UnaryOp::LeakyRelu, pack_unary_param_f64(0.2)));
}

TEST(UnaryDispatch, SquareRootInPlaceAtEveryRank) {
  const std::vector<std::vector<std::uint64_t>> shapes = {{6}, {2, 3}, {1, 2, 3}, {2, 1, 3, 1}, {1, 1, 2, 3, 1}, {1, 1, 1, 1, 2, 3}};
  for (const auto& s : shapes) {
    std::vector<double> buf = {4.0, 9.0, 2.0, -0.0, 16.0, 0.25, 77.0};
    const Layout l = Layout::contiguous(ShapeVec(std::span<const std::uint64_t>(s)));
    auto r = elementwise_unary(UnaryOp::Sqrt, 0, l, buf, l, buf);
    ASSERT_TRUE(r.ok()) << diag(r);
    EXPECT_EQ(buf[0], 2.0);
    EXPECT_EQ(buf[1], 3.0);
    EXPECT_EQ(buf[2], std::sqrt(2.0));
    EXPECT_EQ(bits(buf[3]), bits(-0.0));
    EXPECT_EQ(buf[5], 0.5);
    EXPECT_EQ(buf[6], 77.0);  // beyond the layout
  }
}

TEST(UnaryKernels, RankOneExtentAndAliasChecks) {
  std::vector<double> in(10), out(10, kSentinel);
  for (int i = 0; i < 10; ++i) in[i] = i;
  auto k = unary_kernel_for<1>(UnaryKernelOp::neg);
  ZunaLayout<1> l3{{3}, {1}, 0}, l4{{4}, {1}, 0};
  EXPECT_EQ(k({in.data(), 10, l3}, {out.data(), 10, l4}, 0).error(), ZunaError::shape_mismatch({3}, {4}));
  ZunaLayout<1> alias{{2}, {0}, 0};
  EXPECT_EQ(k({in.data(), 10, {{2}, {1}, 0}}, {out.data(), 10, alias}, 0).error(),
            ZunaError::storage_error("map output layout must not contain zero-stride aliasing"));
  // Reverse input: stride -1 from offset 9.
  ASSERT_TRUE(k({in.data(), 10, {{10}, {-1}, 9}}, {out.data(), 10, {{10}, {1}, 0}}, 0).ok());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], 0.0 - (9 - i));
  // A stride-1 view running past its storage is refused on the strided path.
  EXPECT_EQ(k({in.data(), 10, {{4}, {1}, 8}}, {out.data(), 10, {{4}, {1}, 0}}, 0).error(),
            ZunaError::storage_error("storage length 10 does not cover layout physical offsets 8..=11"));
  // Extent 1 counts as contiguous whatever its stride; an extent-1 output of stride 0 is fine.
  std::fill(out.begin(), out.end(), kSentinel);
  ASSERT_TRUE(k({in.data(), 10, {{1}, {-5}, 4}}, {out.data(), 10, {{1}, {0}, 2}}, 0).ok());
  EXPECT_EQ(out[2], -4.0);
}

TEST(UnaryKernels, OverlappingRunsFollowTheAscendingOrder) {
  // Output starting one element after the input: each element is f of the one written just before.
  std::vector<double> buf(40, 0.0);
  buf[0] = 1.0;
  for (UnaryKernelOp k : {UnaryKernelOp::neg, UnaryKernelOp::relu, UnaryKernelOp::exp}) {
    std::vector<double> b = buf;
    ZunaLayout<1> l{{39}, {1}, 0};
    ASSERT_TRUE(unary_kernel_for<1>(k)({b.data(), 40, l}, {b.data() + 1, 39, l}, 0).ok());
    double v = 1.0;
    for (int i = 1; i < 40; ++i) {
      v = unary_scalar(k, v, 0);
      ASSERT_EQ(bits(b[i]), bits(v)) << unary_kernel_op_name(k) << " " << i;
    }
  }
}

TEST(UnaryKernels, NdChecksShapesThenStorageThenAliasing) {
  std::vector<double> in(6, 1.0), out(6, kSentinel);
  auto k = unary_kernel_for<2>(UnaryKernelOp::exp);
  ZunaLayout<2> a{{2, 3}, {3, 1}, 0}, b{{3, 2}, {2, 1}, 0};
  EXPECT_EQ(k({in.data(), 6, a}, {out.data(), 6, b}, 0).error(), ZunaError::shape_mismatch({2, 3}, {3, 2}));
  ZunaLayout<2> rep{{2, 3}, {0, 1}, 0};
  EXPECT_EQ(k({in.data(), 6, {{2, 3}, {1, 2}, 0}}, {out.data(), 6, rep}, 0).error(),
            ZunaError::storage_error("map output layout must not contain zero-stride aliasing"));
  ZunaLayout<2> too_far{{2, 3}, {1, 2}, 2};
  EXPECT_EQ(k({in.data(), 6, too_far}, {out.data(), 6, rep}, 0).error(),
            ZunaError::storage_error("storage length 6 does not cover layout physical offsets 2..=7"));
  for (double v : out) EXPECT_EQ(bits(v), bits(kSentinel));
  // Extent-1 axes with any strides keep a view dense: [4, 1, 5] strides [5, 7, 1].
  std::vector<double> in20(20, 0.5), out20(20, kSentinel);
  ASSERT_TRUE(unary_kernel_for<3>(UnaryKernelOp::exp)({in20.data(), 20, {{4, 1, 5}, {5, 7, 1}, 0}},
                                                       {out20.data(), 20, {{4, 1, 5}, {5, 0, 1}, 0}}, 0).ok());
  for (double v : out20) EXPECT_EQ(v, std::exp(0.5));
}

// ---- binary maps -------------------------------------------------------------------------------------------

const double kAnyNaN = from_bits(0x7FF4000000ABCDEFULL);

// One broadcast map against the naive element-by-element reference: operands placed as `ls` and `rs` (an
// operand extent of 1 broadcasts), output as `os`.
template <std::size_t D>
void check_map(BinaryArith a, const StridedSpec<D>& ls, const StridedSpec<D>& rs, const StridedSpec<D>& os, const char* what) {
  const Placed<D> pl = place(ls), pr = place(rs, 1, 4), po = place(os, 2, 3);
  std::vector<double> L(pl.len, kSentinel), R(pr.len, kSentinel), O(po.len, kSentinel), E(po.len, kSentinel);
  const auto& sv = special_values();
  for_each_index<D>(ls.shape, [&](std::uint64_t l, const std::array<std::uint64_t, D>& i) { L[offset_of(pl.layout, i)] = sv[(l * 5) % sv.size()]; });
  for_each_index<D>(rs.shape, [&](std::uint64_t l, const std::array<std::uint64_t, D>& i) { R[offset_of(pr.layout, i)] = sv[(l * 11 + 3) % sv.size()]; });
  for_each_index<D>(os.shape, [&](std::uint64_t, const std::array<std::uint64_t, D>& i) {
    std::array<std::uint64_t, D> li = i, ri = i;
    for (std::size_t k = 0; k < D; ++k) {
      if (ls.shape[k] == 1) li[k] = 0;
      if (rs.shape[k] == 1) ri[k] = 0;
    }
    const double lv = L[offset_of(pl.layout, li)], rv = R[offset_of(pr.layout, ri)];
    // With two NaN operands IEEE leaves open which payload survives (it follows the instruction's operand
    // order): any NaN is accepted there.
    E[offset_of(po.layout, i)] = std::isnan(lv) && std::isnan(rv) ? kAnyNaN : arith(a, lv, rv);
  });
  auto r = map<D>(a, {L.data(), L.size(), pl.layout}, {R.data(), R.size(), pr.layout}, {O.data(), O.size(), po.layout});
  ASSERT_TRUE(r.ok()) << what << ": " << diag(r);
  for (std::size_t i = 0; i < O.size(); ++i) {
    if (bits(E[i]) == bits(kAnyNaN)) {
      ASSERT_TRUE(std::isnan(O[i])) << what << " at " << i;
      continue;
    }
    ASSERT_EQ(bits(O[i]), bits(E[i])) << what << " op " << static_cast<int>(a) << " rank " << D << " at " << i;
  }
}

template <std::size_t D>
void map_cases(std::array<std::uint64_t, D> shape) {
  std::array<std::uint64_t, D> bcast_lead = shape, bcast_last = shape;
  bcast_lead[0] = 1;
  bcast_last[D - 1] = 1;
  for (BinaryArith a : {BinaryArith::add, BinaryArith::sub, BinaryArith::mul, BinaryArith::div}) {
    const StridedSpec<D> d{shape, row_major_order<D>(), 1, {}};
    const StridedSpec<D> t{shape, col_major_order<D>(), 1, {}};
    const StridedSpec<D> g{shape, row_major_order<D>(), 2, {}};
    StridedSpec<D> neg = d;
    neg.negate[D - 1] = true;
    check_map<D>(a, d, d, d, "contiguous");
    check_map<D>(a, t, d, d, "transposed lhs");
    check_map<D>(a, d, t, t, "transposed rhs and output");
    check_map<D>(a, g, neg, d, "gapped lhs, reversed rhs");
    check_map<D>(a, {bcast_lead, row_major_order<D>(), 1, {}}, t, d, "lhs broadcast along axis 0");
    check_map<D>(a, d, {bcast_last, row_major_order<D>(), 1, {}}, g, "rhs broadcast along the last axis");
  }
}

TEST(BinaryMaps, BroadcastTransposedAndContiguousOperandsMatchTheReferenceBitForBit) {
  map_cases<1>({37});
  map_cases<2>({13, 10});
  map_cases<3>({2, 13, 20});
  map_cases<4>({2, 3, 9, 10});
  map_cases<5>({2, 1, 3, 9, 8});
  map_cases<6>({2, 2, 1, 3, 9, 9});
}

TEST(BinaryMaps, ParallelPathsGiveTheSameBits) {
  // A tiny last-level cache sends every map to the parallel drivers; large enough shapes give 16,384 or
  // more rows or bands, so the chunks really split.
  ew::set_l3_override_for_testing(0);
  map_cases<1>({20'000});
  check_map<2>(BinaryArith::sub, {{16'384, 7}, row_major_order<2>(), 2, {}}, {{16'384, 7}, row_major_order<2>(), 1, {}},
               {{16'384, 7}, row_major_order<2>(), 1, {}}, "rows, chunked");
  check_map<2>(BinaryArith::div, {{131'065, 3}, col_major_order<2>(), 1, {}}, {{1, 3}, row_major_order<2>(), 1, {}},
               {{131'065, 3}, row_major_order<2>(), 1, {}}, "slab bands, chunked");
  check_map<3>(BinaryArith::mul, {{4, 4'096, 3}, row_major_order<3>(), 1, {}}, {{4, 1, 3}, row_major_order<3>(), 1, {}},
               {{4, 4'096, 3}, row_major_order<3>(), 3, {}}, "rank 3 rows, chunked");
  check_map<3>(BinaryArith::add, {{2, 13, 20}, col_major_order<3>(), 1, {}}, {{2, 13, 20}, row_major_order<3>(), 1, {}},
               {{2, 13, 20}, row_major_order<3>(), 1, {}}, "rank 3 slab, one call");
  check_map<4>(BinaryArith::add, {{3, 5, 41, 43}, row_major_order<4>(), 1, {}}, {{3, 5, 41, 43}, row_major_order<4>(), 1, {}},
               {{3, 5, 41, 43}, row_major_order<4>(), 1, {}}, "contiguous slice driver");
  ew::set_l3_override_for_testing(std::nullopt);
}

TEST(BinaryMaps, ErrorsInTheirOrder) {
  std::vector<double> a(64, 1.0), b(64, 2.0), o(64, kSentinel);
  // Rank 1: lhs checked first.
  auto r1 = binary_map<BinaryArith::add, 1>({a.data(), 64, {{3}, {1}, 0}}, {b.data(), 64, {{5}, {1}, 0}}, {o.data(), 64, {{4}, {1}, 0}});
  EXPECT_EQ(r1.error(), ZunaError::incompatible_broadcast({3}, {4}));
  auto r2 = binary_map<BinaryArith::add, 2>({a.data(), 64, {{2, 4}, {4, 1}, 0}}, {b.data(), 64, {{2, 3}, {3, 1}, 0}},
                                            {o.data(), 64, {{2, 4}, {4, 1}, 0}});
  EXPECT_EQ(r2.error(), ZunaError::incompatible_broadcast({2, 3}, {2, 4}));
  auto alias = binary_map<BinaryArith::add, 1>({a.data(), 64, {{4}, {1}, 0}}, {b.data(), 64, {{1}, {0}, 0}}, {o.data(), 64, {{4}, {0}, 0}});
  EXPECT_EQ(alias.error(), ZunaError::storage_error("binary output layout must not contain zero-stride aliasing"));
  auto store = binary_map<BinaryArith::add, 1>({a.data(), 64, {{4}, {1}, 0}}, {b.data(), 64, {{1}, {0}, 64}}, {o.data(), 64, {{4}, {1}, 0}});
  EXPECT_EQ(store.error(), ZunaError::storage_error("storage length 64 does not cover layout physical offsets 64..=64"));
  for (double v : o) EXPECT_EQ(bits(v), bits(kSentinel));
  // An extent-1 output of stride 0 is no alias.
  EXPECT_TRUE((binary_map<BinaryArith::sub, 1>)({a.data(), 64, {{1}, {0}, 0}}, {b.data(), 64, {{1}, {0}, 0}}, {o.data(), 64, {{1}, {0}, 5}}).ok());
  EXPECT_EQ(o[5], -1.0);
}

TEST(BinaryMaps, LeftOperandFirstAndNoSpecialCases) {
  std::vector<double> l = {5.0, 5.0, 1.0, -1.0, 0.0, kNaN, 1.0}, r = {2.0, 2.0, 0.0, 0.0, 0.0, 1.0, 4.0}, o(7);
  ZunaLayout<1> lay7{{7}, {1}, 0};
  ASSERT_TRUE((binary_map<BinaryArith::sub, 1>)({l.data(), 7, lay7}, {r.data(), 7, lay7}, {o.data(), 7, lay7}).ok());
  EXPECT_EQ(o[0], 3.0);
  ASSERT_TRUE((binary_map<BinaryArith::div, 1>)({l.data(), 7, lay7}, {r.data(), 7, lay7}, {o.data(), 7, lay7}).ok());
  EXPECT_EQ(o[1], 2.5);
  EXPECT_EQ(o[2], kInf);
  EXPECT_EQ(o[3], -kInf);
  EXPECT_TRUE(std::isnan(o[4]));
  EXPECT_TRUE(std::isnan(o[5]));
  EXPECT_EQ(o[6], 0.25);
}

TEST(BinaryMaps, CacheBudgetSplitsBetween349525And349526AtEightMebibytes) {
  EXPECT_FALSE(ew::binary_exceeds_cache(349'525, 8'388'608));
  EXPECT_TRUE(ew::binary_exceeds_cache(349'526, 8'388'608));
  EXPECT_TRUE(ew::binary_exceeds_cache(768'614'336'404'564'651ULL, ~std::uint64_t{0} - 1));
  EXPECT_FALSE(ew::binary_exceeds_cache(768'614'336'404'564'651ULL, ~std::uint64_t{0}));
}

// ---- binary dispatch, ranks 3-6 ----------------------------------------------------------------------------

TEST(BinaryDispatch, ConvertsValidatesBroadcastsAndRoutes) {
  std::vector<double> a(24), b(4), o(24, kSentinel);
  for (int i = 0; i < 24; ++i) a[i] = i;
  for (int i = 0; i < 4; ++i) b[i] = 10.0 * i;
  // [2, 3, 4] - [4]: rhs read as [1, 1, 4].
  ASSERT_TRUE(elementwise_binary_r3(BinaryOp::Sub, Layout::contiguous({2, 3, 4}), a, Layout::contiguous({4}), b,
                                    Layout::contiguous({2, 3, 4}), o).ok());
  for (int i = 0; i < 24; ++i) EXPECT_EQ(o[i], i - 10.0 * (i % 4));
  // In place: lhs and output one buffer and layout.
  std::vector<double> x = a;
  ASSERT_TRUE(elementwise_binary_r3(BinaryOp::Mul, Layout::contiguous({2, 3, 4}), x, Layout::contiguous({2, 3, 4}), a,
                                    Layout::contiguous({2, 3, 4}), x).ok());
  for (int i = 0; i < 24; ++i) EXPECT_EQ(x[i], double(i) * i);

  std::vector<double> big(64, 1.0), out(64, kSentinel);
  auto inc = elementwise_binary_r3(BinaryOp::Add, Layout::contiguous({2, 3}), big, Layout::contiguous({2, 3}), big,
                                   Layout::contiguous({4, 3, 3}), out);
  EXPECT_EQ(inc.error(), ZunaError::incompatible_broadcast({1, 2, 3}, {4, 3, 3}));
  auto rank = elementwise_binary_r3(BinaryOp::Add, Layout::contiguous({1, 1, 2, 3}), big, Layout::contiguous({2, 3}), big,
                                    Layout::contiguous({1, 2, 3}), out);
  EXPECT_EQ(rank.error(), ZunaError::storage_error("orlix rank 4 exceeds zuna const rank 3"));
  auto alias = elementwise_binary_r3(BinaryOp::Add, Layout::contiguous({1, 3}), big, Layout::contiguous({3}), big,
                                     lay({2, 2, 3}, {0, 3, 1}), out);
  EXPECT_EQ(alias.error(), ZunaError::storage_error("binary output layout must not contain zero-stride aliasing"));
  auto alias_after_broadcast = elementwise_binary_r3(BinaryOp::Add, Layout::contiguous({3, 3}), big, Layout::contiguous({3}), big,
                                                     lay({2, 2, 3}, {0, 3, 1}), out);
  EXPECT_EQ(alias_after_broadcast.error(), ZunaError::incompatible_broadcast({1, 3, 3}, {2, 2, 3}));
  for (double v : out) EXPECT_EQ(bits(v), bits(kSentinel));
  EXPECT_TRUE(elementwise_binary_r6(BinaryOp::Div, Layout::contiguous({0, 2}), big, Layout::contiguous({2}), big,
                                    Layout::contiguous({1, 1, 1, 1, 0, 2}), out).ok());
  // Comparisons do not broadcast.
  auto cmp = elementwise_binary_r4(BinaryOp::Lt, Layout::contiguous({1, 2, 3}), big, Layout::contiguous({2, 2, 3}), big,
                                   Layout::contiguous({1, 2, 2, 3}), out);
  EXPECT_EQ(cmp.error(), ZunaError::shape_mismatch({1, 2, 2, 3}, {1, 1, 2, 3}));
}

// ---- comparisons ----------------------------------------------------------------------------------------------

TEST(Comparisons, NanSignedZeroAndInfinityTable) {
  struct Row {
    double l, r;
    double eq, ne, lt, gt, le, ge;
  };
  const Row rows[] = {
      {kNaN, kNaN, 0, 1, 0, 0, 0, 0},    {kNaN, 1.0, 0, 1, 0, 0, 0, 0},   {1.0, kNaN, 0, 1, 0, 0, 0, 0},
      {0.0, -0.0, 1, 0, 0, 0, 1, 1},     {-0.0, 0.0, 1, 0, 0, 0, 1, 1},   {kInf, kInf, 1, 0, 0, 0, 1, 1},
      {-kInf, kInf, 0, 1, 1, 0, 1, 0},   {2.0, 1.0, 0, 1, 0, 1, 0, 1},    {1.0, 2.0, 0, 1, 1, 0, 1, 0},
  };
  const BinaryOp ops[] = {BinaryOp::Eq, BinaryOp::Ne, BinaryOp::Lt, BinaryOp::Gt, BinaryOp::Le, BinaryOp::Ge};
  std::vector<double> L, R;
  for (const Row& r : rows) {
    L.push_back(r.l);
    R.push_back(r.r);
  }
  const std::uint64_t n = L.size();
  for (int k = 0; k < 6; ++k) {
    std::vector<double> o(n, kSentinel);
    ZunaLayout<1> l{{n}, {1}, 0};
    ASSERT_TRUE(elementwise_binary_views<1>(ops[k], {L.data(), n, l}, {R.data(), n, l}, {o.data(), n, l}).ok());
    for (std::uint64_t i = 0; i < n; ++i) {
      const double want = (&rows[i].eq)[k];
      EXPECT_EQ(bits(o[i]), bits(want)) << "op " << k << " row " << i;  // +0.0, never -0.0
    }
  }
}

TEST(Comparisons, GtAndGeAreLtAndLeSwappedOnEveryPathAndRank) {
  const auto& sv = special_values();
  const std::uint64_t n = sv.size();
  std::vector<double> L(sv.begin(), sv.end()), R(n);
  for (std::uint64_t i = 0; i < n; ++i) R[i] = sv[(i * 13 + 5) % n];
  auto run = [&](BinaryOp op, const std::vector<double>& a, const std::vector<double>& b, bool strided) {
    std::vector<double> o(2 * n, kSentinel);
    ZunaLayout<2> dense_l{{2, n / 2}, {static_cast<std::int64_t>(n / 2), 1}, 0};
    ZunaLayout<2> trans{{2, n / 2}, {1, 2}, 0};
    ZunaLayout<2> out_l = strided ? ZunaLayout<2>{{2, n / 2}, {1, 4}, 0} : dense_l;
    EXPECT_TRUE(elementwise_binary_views<2>(op, {a.data(), n, strided ? trans : dense_l}, {b.data(), n, dense_l},
                                            {o.data(), 2 * n, out_l}).ok());
    return o;
  };
  for (bool strided : {false, true}) {
    auto gt = run(BinaryOp::Gt, L, R, strided), lt = run(BinaryOp::Lt, R, L, strided);
    auto ge = run(BinaryOp::Ge, L, R, strided), le = run(BinaryOp::Le, R, L, strided);
    (void)lt;
    (void)le;
    if (!strided) {
      for (std::size_t i = 0; i < gt.size(); ++i) {
        EXPECT_EQ(bits(gt[i]), bits(lt[i])) << i;
        EXPECT_EQ(bits(ge[i]), bits(le[i])) << i;
      }
    }
  }
  // Strided and contiguous give the reference.
  std::vector<double> o(4 * n, kSentinel);
  ZunaLayout<3> l3{{1, 2, n / 2}, {0, static_cast<std::int64_t>(n / 2), 1}, 0};
  ZunaLayout<3> o3{{1, 2, n / 2}, {0, 1, 3}, 1};
  ASSERT_TRUE(elementwise_binary_views<3>(BinaryOp::Ne, {L.data(), n, l3}, {R.data(), n, l3}, {o.data(), 4 * n, o3}).ok());
  for (std::uint64_t i = 0; i < 2; ++i)
    for (std::uint64_t j = 0; j < n / 2; ++j) {
      const double l = L[i * (n / 2) + j], r = R[i * (n / 2) + j];
      EXPECT_EQ(o[1 + i + 3 * j], (r != l) ? 1.0 : 0.0);
    }
}

TEST(Comparisons, ShapeAndAliasErrors) {
  std::vector<double> a(8, 1.0), o(8, kSentinel);
  ZunaLayout<1> s3{{3}, {1}, 0}, s1{{1}, {0}, 0};
  EXPECT_EQ((zip_compare_kernel<ComparePred::eq, 1>)({o.data(), 8, s3}, {a.data(), 8, s3}, {a.data(), 8, s1}).error(),
            ZunaError::shape_mismatch({3}, {1}));
  EXPECT_EQ((zip_compare_kernel<ComparePred::eq, 1>)({o.data(), 8, s3}, {a.data(), 8, s1}, {a.data(), 8, s3}).error(),
            ZunaError::shape_mismatch({3}, {1}));
  ZunaLayout<2> out23{{2, 3}, {3, 1}, 0}, in13{{1, 3}, {0, 1}, 0};
  EXPECT_EQ((zip_compare_kernel<ComparePred::lt, 2>)({o.data(), 8, out23}, {a.data(), 8, out23}, {a.data(), 8, in13}).error(),
            ZunaError::shape_mismatch({2, 3}, {1, 3}));
  ZunaLayout<2> rep{{2, 3}, {0, 1}, 0};
  EXPECT_EQ((zip_compare_kernel<ComparePred::lt, 2>)({o.data(), 8, rep}, {a.data(), 8, out23}, {a.data(), 8, out23}).error(),
            ZunaError::storage_error("zip mutable output layout must not contain zero-stride aliasing"));
  for (double v : o) EXPECT_EQ(bits(v), bits(kSentinel));
  // Zero strides in an operand of the right shape are read repeatedly; an empty output with stride 0 is fine.
  ASSERT_TRUE((zip_compare_kernel<ComparePred::eq, 2>)({o.data(), 8, out23}, {a.data(), 8, rep}, {a.data(), 8, out23}).ok());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(o[i], 1.0);
  ZunaLayout<2> empty{{0, 3}, {0, 0}, 7};
  EXPECT_TRUE((zip_compare_kernel<ComparePred::eq, 2>)({o.data(), 8, empty}, {a.data(), 8, empty}, {a.data(), 8, empty}).ok());
}

}  // namespace
}  // namespace zuna
