// Element iteration, owned arrays, view materialisation and sub-views along an axis.
#include "strided/iter.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <tuple>

#include "base/failure.hpp"
#include "failure_capture.hpp"
#include "strided/array.hpp"

namespace {

using zuna::ZunaLayout;

std::vector<double> iota(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = double(i);
  return v;
}

template <std::size_t N>
std::vector<double> walk(const std::vector<double>& buf, ZunaLayout<N> l, bool* run = nullptr) {
  zuna::ZunaView<N> v{buf.data(), buf.size(), l};
  zuna::ElementIter<N> it(v);
  if (run) *run = it.is_run();
  std::vector<double> out;
  const std::uint64_t total = it.total();
  while (const double* p = it.next()) {
    out.push_back(*p);
    EXPECT_EQ(out.size() + it.remaining(), total);
  }
  EXPECT_EQ(it.next(), nullptr);  // exhausted for ever
  EXPECT_EQ(it.next(), nullptr);
  EXPECT_EQ(it.remaining(), 0u);
  return out;
}

TEST(ElementIter, VisitsRowMajorWhateverTheStrides) {
  const auto buf = iota(12);
  struct Case {
    const char* what;
    std::vector<double> got;
    bool run;
    std::vector<double> want;
    bool want_run;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto layout, std::vector<double> want, bool want_run) {
    bool run = false;
    auto got = walk(buf, layout, &run);
    cases.push_back({what, got, run, want, want_run});
  };
  add("transposed 3x2 block", ZunaLayout<2>{{2, 3}, {1, 2}, 0}, {0, 2, 4, 1, 3, 5}, false);
  add("negative stride", ZunaLayout<1>{{3}, {-1}, 2}, {2, 1, 0}, false);
  add("broadcast rows", ZunaLayout<2>{{2, 2}, {0, 1}, 0}, {0, 1, 0, 1}, false);
  add("extent-1 axis with any stride is a run", ZunaLayout<2>{{1, 4}, {5, 1}, 3}, {3, 4, 5, 6}, true);
  add("offset and row stride", ZunaLayout<2>{{2, 2}, {3, 1}, 5}, {5, 6, 8, 9}, false);
  add("zero extent", ZunaLayout<3>{{2, 0, 3}, {1, 1, 1}, 4}, {}, false);
  add("zero extent, contiguous", ZunaLayout<3>{{2, 0, 3}, {0, 3, 1}, 4}, {}, true);
  add("zero extent, offset beyond storage", ZunaLayout<2>{{0, 3}, {3, 1}, 1000}, {}, true);
  add("rank 0 single element", ZunaLayout<0>{{}, {}, 7}, {7}, true);
  add("rank 6 mixed", ZunaLayout<6>{{1, 2, 1, 2, 1, 2}, {9, 6, -4, -3, 0, 1}, 3},
      {3, 4, 0, 1, 9, 10, 6, 7}, false);
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(c.run, c.want_run) << c.what;
  }
}

TEST(ElementIter, InvariantFailuresOfUnvalidatedViews) {
  const auto buf = iota(3);
  // Not validated: the walk reaches position 5 of a 3-element storage.
  EXPECT_EQ(failure_text([&] { walk(buf, ZunaLayout<1>{{2}, {5}, 0}); }),
            "index out of bounds: the len is 3 but the index is 5");
  EXPECT_EQ(failure_text([&] { walk(buf, ZunaLayout<1>{{2}, {-1}, 0}); }),
            "invariant: last index is valid: StorageError { reason: \"layout index accesses negative physical offset -1\" }");
  EXPECT_EQ(failure_text([&] { walk(buf, ZunaLayout<1>{{4}, {1}, 0}); }),
            "range end index 4 out of range for slice of length 3");
  EXPECT_EQ(failure_text([&] { walk(buf, ZunaLayout<2>{{1ull << 32, 1ull << 32}, {0, 0}, 0}); }),
            "layout shape product must fit in usize: Overflow { reason: \"layout shape product\" }");
}

TEST(ZunaArray, Constructors) {
  auto z = zuna::ZunaArray<2>::zeros({2, 3});
  EXPECT_EQ(z.layout(), (ZunaLayout<2>{{2, 3}, {3, 1}, 0}));
  EXPECT_EQ(std::vector<double>(z.data().begin(), z.data().end()), std::vector<double>(6, 0.0));
  auto e = zuna::ZunaArray<3>::zeros({4, 0, 2});
  EXPECT_EQ(e.layout().strides, (std::array<std::int64_t, 3>{0, 2, 1}));
  EXPECT_TRUE(e.data().empty());
  EXPECT_EQ(failure_text([] { (void)zuna::ZunaArray<2>::zeros({1ull << 62, 4}); }),
            "C-contiguous layout must construct: Overflow { reason: \"C-contiguous stride multiplication\" }");

  zuna::Buffer<double> four = {1, 2, 3, 4};
  auto cm = zuna::ZunaArray<2>::from_layout_vec(ZunaLayout<2>{{2, 2}, {1, 2}, 0}, four);
  ASSERT_TRUE(cm.ok());
  EXPECT_EQ(cm->view().layout.strides, (std::array<std::int64_t, 2>{1, 2}));
  auto short3 = zuna::ZunaArray<2>::from_layout_vec(ZunaLayout<2>{{2, 2}, {1, 2}, 0}, zuna::Buffer<double>(3));
  ASSERT_FALSE(short3.ok());
  EXPECT_EQ(short3.error().diagnostic(),
            "StorageError { reason: \"storage length 3 does not cover layout physical offsets 0..=3\" }");
  auto mismatch = zuna::ZunaArray<2>::from_shape_vec({2, 3}, zuna::Buffer<double>(5));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().diagnostic(), "StorageError { reason: \"Vector length 5 does not match layout size 6\" }");
  auto fits = zuna::ZunaArray<2>::from_shape_vec({2, 3}, zuna::Buffer<double>(6, 1.5));
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(std::move(*fits).take_data().size(), 6u);
}

TEST(MaterializeView, CopiesRowMajorWithOffsetZero) {
  const auto buf = iota(12);
  struct Case {
    const char* what;
    zuna::ZunaArray<2> got;
    std::vector<double> want;
  };
  auto mat = [&](ZunaLayout<2> l) { return zuna::materialize_view(zuna::ZunaView<2>{buf.data(), buf.size(), l}); };
  const Case cases[] = {
      {"transposed", mat({{2, 3}, {1, 2}, 0}), {0, 2, 4, 1, 3, 5}},
      {"run with offset", mat({{2, 3}, {3, 1}, 4}), {4, 5, 6, 7, 8, 9}},
      {"broadcast", mat({{3, 2}, {0, -1}, 6}), {6, 5, 6, 5, 6, 5}},
      {"row gap (inner runs)", mat({{2, 2}, {5, 1}, 1}), {1, 2, 6, 7}},
      {"empty", mat({{0, 2}, {1, 1}, 50}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::vector<double>(c.got.data().begin(), c.got.data().end()), c.want) << c.what;
    EXPECT_EQ(c.got.layout().offset, 0u);
    EXPECT_TRUE(zuna::is_c_contiguous(c.got.layout()));
  }
}

TEST(AxisSubviews, SubViewsDropTheAxisAndStepTheOffset) {
  const auto buf = iota(24);
  zuna::ZunaView<3> v{buf.data(), buf.size(), ZunaLayout<3>{{2, 3, 4}, {12, 4, 1}, 0}};
  auto s = zuna::axis_subviews(v, 1);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->sub_layout(), (ZunaLayout<2>{{2, 4}, {12, 1}, 0}));
  std::vector<std::uint64_t> offsets;
  while (auto sv = s->next()) offsets.push_back(sv->layout.offset);
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 4, 8}));
  zuna::ZunaView<3> bad{buf.data(), 10, v.layout};
  auto e = zuna::axis_subviews(bad, 0);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().diagnostic(),
            "StorageError { reason: \"storage length 10 does not cover layout physical offsets 0..=23\" }");
}

}  // namespace

namespace {

// Planes large enough for the tiled copy, with transposed, negative and broadcast strides and odd sizes: the
// copy must equal the element-by-element walk.
TEST(MaterializeView, TiledPlanesMatchTheElementWalk) {
  std::vector<double> buf(3 * 40 * 37 + 10);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = double(i) * 0.5;
  const zuna::ZunaLayout<3> layouts[] = {
      {{3, 37, 40}, {1480, 1, 37}, 0},       // last two axes transposed
      {{3, 40, 37}, {-1480, -37, -1}, 4439},  // everything reversed
      {{2, 37, 40}, {0, 1, 37}, 5},          // broadcast outer axis
      {{3, 16, 16}, {2, 96, 7}, 1},           // odd strides
  };
  for (const auto& l : layouts) {
    zuna::ZunaView<3> v{buf.data(), buf.size(), l};
    ASSERT_TRUE(l.check_storage_len(buf.size()).ok());
    std::vector<double> walked;
    zuna::ElementIter<3> it(v);
    while (const double* p = it.next()) walked.push_back(*p);
    const auto arr = zuna::materialize_view(v);
    EXPECT_EQ(std::vector<double>(arr.data().begin(), arr.data().end()), walked);
  }
}

}  // namespace

namespace {

// A view that repeats one element (stride 0 on every axis longer than 1, whatever the strides of axes of extent
// 1) is written as that element filled; a view with one axis that steps, however short, is walked: both must
// equal the element-by-element walk.
TEST(MaterializeView, RepeatedElementViewsMatchTheElementWalk) {
  std::vector<double> buf(64);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = double(i) * 0.25 - 3.0;
  buf[9] = -0.0;
  const auto check = [&](const auto& l) {
    constexpr std::size_t N = std::tuple_size_v<decltype(l.shape)>;
    zuna::ZunaView<N> v{buf.data(), buf.size(), l};
    ASSERT_TRUE(l.check_storage_len(buf.size()).ok());
    std::vector<double> walked;
    zuna::ElementIter<N> it(v);
    while (const double* p = it.next()) walked.push_back(*p);
    std::vector<double> written(walked.size() + 1, 99.0);
    EXPECT_EQ(zuna::write_row_major(v, written.data()), written.data() + walked.size());
    EXPECT_EQ(written.back(), 99.0);  // nothing past the end
    written.pop_back();
    ASSERT_EQ(written.size(), walked.size());
    for (std::size_t i = 0; i < walked.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(written[i]), std::bit_cast<std::uint64_t>(walked[i])) << i;
  };
  check(zuna::ZunaLayout<1>{{7}, {0}, 9});                            // -0.0 repeated
  check(zuna::ZunaLayout<4>{{10, 16, 4, 4}, {0, 0, 0, 0}, 3});        // a sum's gradient
  check(zuna::ZunaLayout<3>{{5, 1, 6}, {0, 7, 0}, 2});                // extent 1 with a stride
  check(zuna::ZunaLayout<6>{{2, 1, 3, 2, 1, 2}, {0, 5, 0, 0, 11, 0}, 40});
  check(zuna::ZunaLayout<4>{{10, 16, 2, 4}, {0, 0, 1, 0}, 3});        // one short axis steps
  check(zuna::ZunaLayout<2>{{6, 5}, {0, 1}, 20});                     // the last axis steps
  check(zuna::ZunaLayout<2>{{5, 6}, {-1, 0}, 20});                    // the first axis steps backwards
  check(zuna::ZunaLayout<1>{{0}, {0}, 0});                            // empty
}

}  // namespace
