// Axis reductions of every operation and rank against a per-lane reference, plus the texts of their errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "platform/cpu.hpp"
#include "simd/slice.hpp"
#include "strided/kernels/reduction/axis_reduce.hpp"

namespace {

using namespace zuna;
using u64 = std::uint64_t;
using i64 = std::int64_t;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, 8) == 0; }

double member_slice(ReduceOp op, const double* p, u64 n) {
  const tavrel::ConstSlice s(p, n);
  const tavrel::SliceKernels& k = tavrel::slice_kernels();
  if (op == ReduceOp::Max) return k.max(s);
  if (op == ReduceOp::Min) return k.min(s);
  return k.sum(s);
}

// Reference: walk every output multi-index, fold its lane element by element.
template <std::size_t D>
std::vector<double> reference(ReduceOp op, const std::vector<double>& buf, const ZunaLayout<D>& in, u64 axis) {
  std::array<u64, D> oshape = in.shape;
  oshape[axis] = 1;
  u64 count = 1;
  for (u64 e : oshape) count *= e;
  std::vector<double> out(count);
  const u64 n = in.shape[axis];
  for (u64 j = 0; j < count; ++j) {
    std::array<u64, D> idx{};
    u64 rem = j;
    for (std::size_t d = D; d-- > 0;) { idx[d] = rem % oshape[d]; rem /= oshape[d]; }
    i64 p = in.offset;
    for (std::size_t d = 0; d < D; ++d) p += static_cast<i64>(idx[d]) * in.strides[d];
    const i64 s = in.strides[axis];
    double r;
    if (n == 0) r = 0.0;
    else if (s == 1) r = member_slice(op, buf.data() + p, n);
    else {
      r = buf[p];
      for (u64 k = 1; k < n; ++k) {
        const double x = buf[p + static_cast<i64>(k) * s];
        if (op == ReduceOp::Max) { if (x > r) r = x; }
        else if (op == ReduceOp::Min) { if (x < r) r = x; }
        else r = r + x;
      }
    }
    if (op == ReduceOp::Mean) r = r / static_cast<double>(n);
    out[j] = r;
  }
  return out;
}

template <std::size_t D>
Result<void> run(ReduceOp op, const ZunaView<D>& in, u64 axis, const ZunaViewMut<D>& out) {
  switch (op) {
    case ReduceOp::Sum: return reduce_axis_kernel<ReduceOp::Sum, D>(in, axis, out);
    case ReduceOp::Mean: return reduce_axis_kernel<ReduceOp::Mean, D>(in, axis, out);
    case ReduceOp::Max: return reduce_axis_kernel<ReduceOp::Max, D>(in, axis, out);
    default: return reduce_axis_kernel<ReduceOp::Min, D>(in, axis, out);
  }
}

enum class Form { Dense, Reversed, Broadcast };

// A rank-D input of small extents in one of three layouts; values include NaN and signed zeros.
template <std::size_t D>
void check_all(Form form, u64 seed) {
  std::mt19937_64 rng(seed);
  ZunaLayout<D> l;
  for (std::size_t d = 0; d < D; ++d) l.shape[d] = 1 + rng() % 4;
  l.shape[D - 1] += 5;  // a last axis long enough for the several-lanes path
  i64 s = 1;
  for (std::size_t d = D; d-- > 0;) { l.strides[d] = s; s *= static_cast<i64>(l.shape[d]); }
  std::vector<double> buf(static_cast<std::size_t>(s) + 3);
  std::uniform_real_distribution<double> u(-4, 4);
  for (auto& x : buf) { const u64 k = rng() % 40; x = k == 0 ? kNaN : k == 1 ? -0.0 : k == 2 ? 0.0 : std::round(u(rng) * 8) / 8 + u(rng) * 1e-9; }
  if (form == Form::Reversed) {  // axis 0 walked backwards
    l.offset = static_cast<u64>(l.strides[0] * static_cast<i64>(l.shape[0] - 1));
    l.strides[0] = -l.strides[0];
  } else if (form == Form::Broadcast && D >= 2) {
    l.strides[D - 2] = 0;
  }
  for (ReduceOp op : {ReduceOp::Sum, ReduceOp::Mean, ReduceOp::Max, ReduceOp::Min}) {
    for (u64 axis = 0; axis < D; ++axis) {
      const auto want = reference<D>(op, buf, l, axis);
      ZunaLayout<D> ol;
      ol.shape = l.shape;
      ol.shape[axis] = 1;
      i64 os = 1;
      for (std::size_t d = D; d-- > 0;) { ol.strides[d] = ol.shape[d] == 1 ? 0 : os; os *= static_cast<i64>(ol.shape[d]); }
      std::vector<double> out(want.size(), 99.0);
      ASSERT_TRUE(run<D>(op, ZunaView<D>{buf.data(), buf.size(), l}, axis, ZunaViewMut<D>{out.data(), out.size(), ol}).ok());
      for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_TRUE(same_bits(out[i], want[i])) << "rank " << D << " op " << int(op) << " axis " << axis << " out " << i << ": " << out[i] << " vs " << want[i];
    }
  }
}

TEST(AxisReduce, EveryOperationRankAxisAndLayoutMatchesTheLaneReference) {
  using orlix::platform::CpuFeatures;
  std::vector<CpuFeatures> sets{CpuFeatures::baseline(), CpuFeatures::avx2_fma(), CpuFeatures::avx512()};
  for (const CpuFeatures& f : sets) {
    orlix::platform::ScopedCpuFeatures scope(f);
    for (Form form : {Form::Dense, Form::Reversed, Form::Broadcast}) {
      check_all<1>(form, 1);
      check_all<2>(form, 2);
      check_all<3>(form, 3);
      check_all<4>(form, 4);
      check_all<5>(form, 5);
      check_all<6>(form, 6);
    }
  }
}

TEST(AxisReduce, ChunkedAndSerialPathsAgreeAtTheThreshold) {
  // [n, cols] reduced along axis 0: 32,767 outputs stay serial, 32,768 and 32,769 go to chunks of 512.
  for (u64 cols : {32767u, 32768u, 32769u}) {
    const u64 n = 3;
    std::vector<double> in(n * cols);
    std::mt19937_64 rng(cols);
    for (auto& x : in) x = static_cast<double>(rng() % 1000) / 7.0;
    ZunaView<2> iv{in.data(), in.size(), {{n, cols}, {static_cast<i64>(cols), 1}, 0}};
    std::vector<double> out(cols), chunked(cols, -1.0);
    ZunaViewMut<2> ov{out.data(), out.size(), {{1, cols}, {0, 1}, 0}};
    ASSERT_TRUE((reduce_axis_kernel<ReduceOp::Sum, 2>(iv, 0, ov)).ok());
    ReduceChunkedRange<2> range{{{1, cols}, 0, n, iv.layout, ov.layout, chunked.data(), in.data()}, 512, cols};
    const u64 chunks = (cols + 511) / 512;
    EXPECT_EQ(chunks, cols == 32767 ? 64u : cols == 32768 ? 64u : 65u);
    for (u64 c = 0; c < chunks + 1; ++c) reduce_chunk_kernel<ReduceOp::Sum, 2>(range, c);  // one past the end: no-op
    for (u64 j = 0; j < cols; ++j) {
      const double want = (in[j] + in[cols + j]) + in[2 * cols + j];
      ASSERT_TRUE(same_bits(out[j], want));
      ASSERT_TRUE(same_bits(chunked[j], want));
    }
  }
}

// Rank D with the reduced axis (extent 3) at `axis` and the other extents chosen so that the output holds 38,400
// elements: enough for the parallel path, whose parts start at outputs in the middle of the multi-index.
template <std::size_t D>
void check_parallel_path(u64 axis) {
  static const std::vector<std::vector<u64>> kOthers = {{64, 600}, {8, 40, 120}, {4, 8, 30, 40}, {2, 4, 8, 15, 40}};
  const std::vector<u64>& others = kOthers[D - 3];
  ZunaLayout<D> l;
  for (std::size_t d = 0, k = 0; d < D; ++d) l.shape[d] = d == axis ? 3 : others[k++];
  i64 s = 1;
  for (std::size_t d = D; d-- > 0;) { l.strides[d] = s; s *= static_cast<i64>(l.shape[d]); }
  std::vector<double> buf(static_cast<std::size_t>(s));
  std::mt19937_64 rng(D * 10 + axis);
  for (auto& x : buf) x = static_cast<double>(rng() % 2001) / 16.0 - 60.0;
  ZunaLayout<D> ol;
  ol.shape = l.shape;
  ol.shape[axis] = 1;
  i64 os = 1;
  for (std::size_t d = D; d-- > 0;) { ol.strides[d] = ol.shape[d] == 1 ? 0 : os; os *= static_cast<i64>(ol.shape[d]); }
  ASSERT_EQ(os, 38400);
  for (ReduceOp op : {ReduceOp::Sum, ReduceOp::Mean, ReduceOp::Max, ReduceOp::Min}) {
    const auto want = reference<D>(op, buf, l, axis);
    std::vector<double> out(want.size(), 99.0);
    ASSERT_TRUE(run<D>(op, ZunaView<D>{buf.data(), buf.size(), l}, axis, ZunaViewMut<D>{out.data(), out.size(), ol}).ok());
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_TRUE(same_bits(out[i], want[i])) << "rank " << D << " op " << int(op) << " axis " << axis << " out " << i << ": " << out[i] << " vs " << want[i];
  }
}

TEST(AxisReduce, ParallelPathOfEveryAxisAtRanksThreeToSixMatchesTheLaneReference) {
  for (u64 axis = 0; axis < 3; ++axis) check_parallel_path<3>(axis);
  for (u64 axis = 0; axis < 4; ++axis) check_parallel_path<4>(axis);
  for (u64 axis = 0; axis < 5; ++axis) check_parallel_path<5>(axis);
  for (u64 axis = 0; axis < 6; ++axis) check_parallel_path<6>(axis);
}

// Few outputs over long lanes (2^20 elements or more in all) are split over the workers too.
TEST(AxisReduce, FewOutputsOverLongLanesMatchTheLaneReference) {
  const std::vector<std::array<u64, 2>> shapes = {{3, 350'000}, {40, 26'215}};
  for (const auto& shape : shapes) {
    ZunaLayout<2> l;
    l.shape = shape;
    l.strides = {static_cast<i64>(shape[1]), 1};
    std::vector<double> buf(shape[0] * shape[1]);
    std::mt19937_64 rng(shape[0]);
    for (auto& x : buf) x = static_cast<double>(rng() % 2001) / 16.0 - 60.0 + static_cast<double>(rng() % 7) * 1e-9;
    for (u64 axis = 0; axis < 2; ++axis) {
      ZunaLayout<2> ol;
      ol.shape = shape;
      ol.shape[axis] = 1;
      ol.strides = {ol.shape[0] == 1 ? 0 : static_cast<i64>(ol.shape[1]), ol.shape[1] == 1 ? 0 : 1};
      for (ReduceOp op : {ReduceOp::Sum, ReduceOp::Max}) {
        const auto want = reference<2>(op, buf, l, axis);
        std::vector<double> out(want.size(), 99.0);
        ASSERT_TRUE(run<2>(op, ZunaView<2>{buf.data(), buf.size(), l}, axis, ZunaViewMut<2>{out.data(), out.size(), ol}).ok());
        for (std::size_t i = 0; i < want.size(); ++i)
          ASSERT_TRUE(same_bits(out[i], want[i])) << shape[0] << "x" << shape[1] << " axis " << axis << " out " << i;
      }
    }
  }
}

// Columns of a [rows, cols] matrix folded as bands of neighbouring lanes, under every instruction set: row counts
// around the four-row passes of the fold (a pass and its tail), widths around the vector widths and beyond one
// band, rows walked forwards and backwards, NaN and signed zeros among the values; and shapes large enough for the
// parallel path (few outputs over long lanes, at most a few parts), which must give the same bits.
TEST(AxisReduce, ColumnBandsOfEveryRowCountWidthAndInstructionSetMatchTheLaneReference) {
  using orlix::platform::CpuFeatures;
  struct Shape { u64 rows, cols; };
  const std::vector<Shape> shapes = {{1, 9}, {2, 3}, {3, 17}, {4, 8}, {5, 1}, {5, 33}, {6, 7}, {8, 530},
                                     {9, 16}, {13, 1031}, {37, 28'340}, {129, 8'200}};
  for (const CpuFeatures& f : {CpuFeatures::baseline(), CpuFeatures::avx2_fma(), CpuFeatures::avx512()}) {
    orlix::platform::ScopedCpuFeatures scope(f);
    for (const Shape& sh : shapes) {
      std::vector<double> buf(sh.rows * sh.cols);
      std::mt19937_64 rng(sh.rows * 131 + sh.cols);
      for (auto& x : buf) {
        const u64 k = rng() % 50;
        x = k == 0 ? kNaN : k == 1 ? -0.0 : k == 2 ? 0.0 : static_cast<double>(rng() % 2001) / 16.0 - 60.0 + static_cast<double>(rng() % 7) * 1e-9;
      }
      for (bool reversed : {false, true}) {
        ZunaLayout<2> l;
        l.shape = {sh.rows, sh.cols};
        l.strides = {static_cast<i64>(reversed ? -static_cast<i64>(sh.cols) : static_cast<i64>(sh.cols)), 1};
        l.offset = reversed ? (sh.rows - 1) * sh.cols : 0;
        const ZunaLayout<2> ol{{1, sh.cols}, {0, 1}, 0};
        for (ReduceOp op : {ReduceOp::Sum, ReduceOp::Mean, ReduceOp::Max, ReduceOp::Min}) {
          const auto want = reference<2>(op, buf, l, 0);
          std::vector<double> out(want.size(), 99.0);
          ASSERT_TRUE(run<2>(op, ZunaView<2>{buf.data(), buf.size(), l}, 0, ZunaViewMut<2>{out.data(), out.size(), ol}).ok());
          for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_TRUE(same_bits(out[i], want[i])) << sh.rows << "x" << sh.cols << " reversed " << reversed << " op "
                                                    << int(op) << " out " << i << ": " << out[i] << " vs " << want[i];
        }
      }
    }
  }
}

TEST(AxisReduce, ErrorsAndEdgeCases) {
  std::vector<double> buf(16, 1.0);
  std::vector<double> out(8, 7.0);
  auto view2 = [&](u64 r, u64 c) { return ZunaView<2>{buf.data(), buf.size(), {{r, c}, {static_cast<i64>(c), 1}, 0}}; };
  auto out2 = [&](u64 r, u64 c) { return ZunaViewMut<2>{out.data(), out.size(), {{r, c}, {static_cast<i64>(c), 1}, 0}}; };
  auto r = reduce_axis_kernel<ReduceOp::Sum, 2>(view2(2, 2), 2, out2(2, 1));
  EXPECT_EQ(r.error().reason(), "axis 2 out of bounds for rank 2");
  r = reduce_axis_kernel<ReduceOp::Sum, 2>(view2(4, 3), 1, out2(4, 3));
  EXPECT_EQ(r.error(), ZunaError::shape_mismatch({4, 1}, {4, 3}));
  // [3, 0] along axis 1: Sum writes three +0.0, the others refuse.
  ASSERT_TRUE((reduce_axis_kernel<ReduceOp::Sum, 2>(view2(3, 0), 1, out2(3, 1))).ok());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(out[i], 0.0));
  r = reduce_axis_kernel<ReduceOp::Mean, 2>(view2(3, 0), 1, out2(3, 1));
  EXPECT_EQ(r.error().reason(), "axis 1 has zero length for non-empty reduction");
  r = reduce_axis_kernel<ReduceOp::Max, 2>(view2(0, 0), 1, out2(0, 1));
  EXPECT_EQ(r.error().reason(), "axis 1 has zero length for non-empty reduction");
  std::fill(out.begin(), out.end(), 7.0);
  ASSERT_TRUE((reduce_axis_kernel<ReduceOp::Sum, 2>(view2(0, 4), 1, out2(0, 1))).ok());
  EXPECT_EQ(out[0], 7.0);
  // Rank 1: output [1]; a [2] output is refused; an empty input sums to +0.0.
  ZunaView<1> v5{buf.data(), 5, {{5}, {1}, 0}};
  ZunaViewMut<1> o1{out.data(), 1, {{1}, {0}, 0}}, o2{out.data(), 2, {{2}, {1}, 0}};
  ASSERT_TRUE((reduce_axis_kernel<ReduceOp::Sum, 1>(v5, 0, o1)).ok());
  EXPECT_EQ(out[0], 5.0);
  EXPECT_EQ((reduce_axis_kernel<ReduceOp::Sum, 1>(v5, 0, o2)).error(), ZunaError::shape_mismatch({1}, {2}));
  // Storage: the input is checked before the output.
  ZunaView<2> short_in{buf.data(), 3, {{2, 2}, {2, 1}, 0}};
  r = reduce_axis_kernel<ReduceOp::Sum, 2>(short_in, 1, ZunaViewMut<2>{out.data(), 1, {{2, 1}, {1, 0}, 0}});
  EXPECT_EQ(r.error().reason(), "storage length 3 does not cover layout physical offsets 0..=3");
}

TEST(AxisReduce, StridedLaneRulesForNaNAndSignedZeros) {
  struct Case { ReduceOp op; std::vector<double> lane; double want; };
  const std::vector<Case> cases = {
      {ReduceOp::Max, {kNaN, 1.0, 2.0}, kNaN}, {ReduceOp::Max, {1.0, kNaN, 2.0}, 2.0},
      {ReduceOp::Min, {2.0, kNaN, 1.0}, 1.0},  {ReduceOp::Max, {0.0, -0.0}, 0.0},
      {ReduceOp::Max, {-0.0, 0.0}, -0.0},      {ReduceOp::Min, {-0.0, 0.0}, -0.0},
      {ReduceOp::Sum, {-0.0}, -0.0},           {ReduceOp::Mean, {1.0, 2.0, 4.0}, 7.0 / 3.0},
      {ReduceOp::Mean, {5.0}, 5.0},
  };
  for (const Case& c : cases) {
    // The lane runs along axis 0 of a [len, 1] column with stride 2 (not a slice call).
    std::vector<double> buf(2 * c.lane.size());
    for (std::size_t i = 0; i < c.lane.size(); ++i) buf[2 * i] = c.lane[i];
    ZunaView<2> in{buf.data(), buf.size(), {{c.lane.size(), 1}, {2, 0}, 0}};
    double out = 99.0;
    ZunaViewMut<2> ov{&out, 1, {{1, 1}, {0, 0}, 0}};
    ASSERT_TRUE(run<2>(c.op, in, 0, ov).ok());
    if (std::isnan(c.want)) EXPECT_TRUE(std::isnan(out));
    else EXPECT_TRUE(same_bits(out, c.want)) << out;
  }
  // A broadcast lane (stride 0) adds its element n times in sequence.
  double x = 0.1, out = 0;
  ASSERT_TRUE((reduce_axis_kernel<ReduceOp::Sum, 2>(ZunaView<2>{&x, 1, {{3, 1}, {0, 0}, 0}}, 0, ZunaViewMut<2>{&out, 1, {{1, 1}, {0, 0}, 0}})).ok());
  EXPECT_TRUE(same_bits(out, (0.1 + 0.1) + 0.1));
}

TEST(AxisReduce, AliasedOutputRunsSeriallyAndTheLastStoreWins) {
  // 32,768 outputs all stored into one element (stride 0): serial, so the last lane's result remains.
  const u64 cols = 32768;
  std::vector<double> in(2 * cols);
  for (u64 i = 0; i < in.size(); ++i) in[i] = static_cast<double>(i);
  double out = 0;
  ZunaView<2> iv{in.data(), in.size(), {{2, cols}, {static_cast<i64>(cols), 1}, 0}};
  ZunaViewMut<2> ov{&out, 1, {{1, cols}, {0, 0}, 0}};
  ASSERT_TRUE((reduce_axis_kernel<ReduceOp::Sum, 2>(iv, 0, ov)).ok());
  EXPECT_EQ(out, static_cast<double>(cols - 1) + static_cast<double>(2 * cols - 1));
}

}  // namespace
