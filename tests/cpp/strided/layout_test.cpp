// Fixed-rank layouts: offsets, bounds, validation, aliasing, C-contiguous layouts and error diagnostics.
#include "strided/layout.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "failure_capture.hpp"

namespace {

using zuna::ZunaError;
using zuna::ZunaLayout;

constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;
constexpr std::uint64_t k2p32 = std::uint64_t{1} << 32;
constexpr std::uint64_t k2p62 = std::uint64_t{1} << 62;

template <std::size_t N>
ZunaLayout<N> L(std::array<std::uint64_t, N> shape, std::array<std::int64_t, N> strides, std::uint64_t offset) {
  return ZunaLayout<N>{shape, strides, offset};
}

std::string diag(const zuna::Result<void>& r) { return r.ok() ? "ok" : r.error().diagnostic(); }
template <class T>
std::string diag(const zuna::Result<T>& r) {
  return r.ok() ? "ok" : r.error().diagnostic();
}

TEST(ZunaErrorDiagnostic, EveryVariantPrintsItsFormAndCode) {
  struct Case {
    ZunaError err;
    std::string text;
    int code;
  };
  const Case cases[] = {
      {ZunaError::out_of_bounds({2, 0}, {2, 3}), "OutOfBounds { index: [2, 0], shape: [2, 3] }", 0},
      {ZunaError::incompatible_slice(3, 7, {5}), "IncompatibleSlice { range: (3, 7), shape: [5] }", 1},
      {ZunaError::shape_mismatch({2, 3}, {4}), "ShapeMismatch { lhs: [2, 3], rhs: [4] }", 2},
      {ZunaError::incompatible_broadcast({1}, {}), "IncompatibleBroadcast { from: [1], to: [] }", 3},
      {ZunaError::overflow("layout shape product"), "Overflow { reason: \"layout shape product\" }", 4},
      {ZunaError::storage_error("say \"hi\"\\\n\t"), "StorageError { reason: \"say \\\"hi\\\"\\\\\\n\\t\" }", 5},
      {ZunaError::convergence_error(100, 2.5e16, 1e-5),
       "ConvergenceError { max_iters: 100, residual: 2.5e16, tol: 1e-5 }", 6},
      {ZunaError::convergence_error(3, 1.0, 0.25), "ConvergenceError { max_iters: 3, residual: 1.0, tol: 0.25 }", 6},
      {ZunaError::convergence_error(0, 0.0, 0.0001), "ConvergenceError { max_iters: 0, residual: 0.0, tol: 0.0001 }",
       6},
      {ZunaError::convergence_error(0, 1234567.5, -3e-7),
       "ConvergenceError { max_iters: 0, residual: 1234567.5, tol: -3e-7 }", 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.diagnostic(), c.text);
    EXPECT_EQ(static_cast<int>(c.err.code()), c.code);
  }
  zuna::Result<int> ok = 3;
  zuna::Result<int> bad = ZunaError::overflow("x");
  EXPECT_EQ(ok.tag(), 7);
  EXPECT_EQ(bad.tag(), 4);
}

TEST(ZunaErrorDiagnostic, ExpectTurnsAnErrorIntoTheExpectationFailure) {
  EXPECT_EQ(failure_text([] {
              zuna::Result<int> r = ZunaError::shape_mismatch({2, 3}, {4});
              (void)std::move(r).expect("orlix-zuna reshape validation failed");
            }),
            "orlix-zuna reshape validation failed: ShapeMismatch { lhs: [2, 3], rhs: [4] }");
}

TEST(ShapeProduct, CountsAndOverflow) {
  EXPECT_EQ(*zuna::shape_product(std::array<std::uint64_t, 3>{2, 3, 4}), 24u);
  EXPECT_EQ(*zuna::shape_product(std::array<std::uint64_t, 3>{k2p63, 0, k2p63}), 0u);  // zero wins before multiplying
  EXPECT_EQ(diag(zuna::shape_product(std::array<std::uint64_t, 2>{k2p32, k2p32})),
            "Overflow { reason: \"layout shape product\" }");
  EXPECT_EQ(failure_text([] { (void)L<2>({k2p32, k2p32}, {0, 0}, 0).numel(); }),
            "layout shape product must fit in usize: Overflow { reason: \"layout shape product\" }");
}

TEST(CheckStorageLen, EdgeCasesWithTheirTexts) {
  struct Case {
    const char* what;
    zuna::Result<void> r;
    std::string expected;
  };
  const Case cases[] = {
      {"empty layout, far offset", L<2>({0, 5}, {7, -3}, 1000).check_storage_len(0), "ok"},
      {"all-zero strides", L<2>({4, 3}, {0, 0}, 2).check_storage_len(3), "ok"},
      {"negative stride", L<1>({3}, {-1}, 2).check_storage_len(3), "ok"},
      {"negative stride below 0", L<1>({3}, {-1}, 1).check_storage_len(3),
       "StorageError { reason: \"layout accesses negative physical offset -1\" }"},
      {"too short", L<2>({2, 3}, {3, 1}, 0).check_storage_len(5),
       "StorageError { reason: \"storage length 5 does not cover layout physical offsets 0..=5\" }"},
      {"exactly long enough", L<2>({2, 3}, {3, 1}, 0).check_storage_len(6), "ok"},
      {"mixed signs", L<2>({2, 2}, {-4, 4}, 2).check_storage_len(100),
       "StorageError { reason: \"layout accesses negative physical offset -2\" }"},
      {"offset 2^63", L<2>({1, 1}, {0, 0}, k2p63).check_storage_len(~0ull),
       "Overflow { reason: \"layout base offset conversion\" }"},
      {"product", L<2>({k2p32, k2p32}, {0, 0}, 0).check_storage_len(~0ull),
       "Overflow { reason: \"layout shape product\" }"},
      {"dimension bound multiplication", L<1>({3}, {INT64_MAX}, 0).check_storage_len(~0ull),
       "Overflow { reason: \"layout dimension bound multiplication\" }"},
      {"maximum accumulation", L<2>({2, 2}, {INT64_MAX / 2 + 1, INT64_MAX / 2 + 1}, 0).check_storage_len(~0ull),
       "Overflow { reason: \"layout maximum offset accumulation\" }"},
      {"minimum accumulation", L<2>({2, 2}, {INT64_MIN / 2 - 0, -(INT64_MAX / 2) - 2}, 0).check_storage_len(~0ull),
       "Overflow { reason: \"layout minimum offset accumulation\" }"},
      {"empty storage, one element", L<1>({1}, {0}, 0).check_storage_len(0),
       "StorageError { reason: \"storage length 0 does not cover layout physical offsets 0..=0\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(diag(c.r), c.expected) << c.what;
}

TEST(LayoutOffsetBounds, ReturnsExtremesAndTheUnconvertedOffsetWhenEmpty) {
  auto b = zuna::layout_offset_bounds(L<3>({2, 3, 4}, {-12, 4, -1}, 20));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->first, 20 - 12 - 3);
  EXPECT_EQ(b->second, 20 + 8);
  auto e = zuna::layout_offset_bounds(L<2>({0, 3}, {1, 1}, 7));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, (std::pair<std::int64_t, std::int64_t>{7, 7}));
}

TEST(PhysicalOffset, ChecksInOrder) {
  struct Case {
    const char* what;
    zuna::Result<std::int64_t> r;
    std::string expected;  // "=<value>" or a diagnostic
  };
  auto l22 = L<2>({2, 2}, {-4, 4}, 2);
  const Case cases[] = {
      {"negative stride", L<1>({3}, {-1}, 2).physical_offset({2}), "=0"},
      {"partial sums may go negative", l22.physical_offset({1, 1}), "=2"},
      {"negative result", l22.physical_offset({1, 0}),
       "StorageError { reason: \"layout index accesses negative physical offset -2\" }"},
      {"out of bounds", L<2>({2, 3}, {3, 1}, 0).physical_offset({2, 0}),
       "OutOfBounds { index: [2, 0], shape: [2, 3] }"},
      {"wrong index length", L<2>({2, 3}, {3, 1}, 0).physical_offset(std::span<const std::uint64_t>(
                                 std::array<std::uint64_t, 3>{0, 0, 0})),
       "OutOfBounds { index: [0, 0, 0], shape: [2, 3] }"},
      {"base offset", L<1>({2}, {1}, k2p63).physical_offset({0}),
       "Overflow { reason: \"layout base offset conversion\" }"},
      {"index conversion", L<1>({~0ull}, {1}, 0).physical_offset({k2p63}),
       "Overflow { reason: \"layout index conversion\" }"},
      {"multiplication", L<1>({10}, {INT64_MAX}, 0).physical_offset({2}),
       "Overflow { reason: \"layout offset multiplication\" }"},
      {"accumulation", L<2>({2, 2}, {INT64_MAX, 1}, 5).physical_offset({1, 0}),
       "Overflow { reason: \"layout offset accumulation\" }"},
      {"empty layout has no index", L<2>({2, 0}, {1, 1}, 0).physical_offset({0, 0}),
       "OutOfBounds { index: [0, 0], shape: [2, 0] }"},
  };
  for (const auto& c : cases) {
    std::string got = "=";
    if (c.r.ok()) {
      got += std::to_string(*c.r);
    } else {
      got = c.r.error().diagnostic();
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(ZeroStrideAlias, ExtentOneIsNoAlias) {
  EXPECT_FALSE(zuna::has_zero_stride_alias(L<2>({1, 4}, {0, 1}, 0)));
  EXPECT_TRUE(zuna::has_zero_stride_alias(L<2>({2, 4}, {0, 1}, 0)));
  EXPECT_FALSE(zuna::has_zero_stride_alias(L<2>({0, 4}, {0, 0}, 0)));
  EXPECT_FALSE(zuna::has_zero_stride_alias(L<3>({0, k2p32, k2p32}, {0, 0, 0}, 0)));  // empty before the count
  EXPECT_EQ(failure_text([] { (void)zuna::has_zero_stride_alias(L<2>({k2p32, k2p32}, {0, 0}, 0)); }),
            "layout shape product must fit in usize: Overflow { reason: \"layout shape product\" }");
}

TEST(CContiguousLayout, StridesAndOverflow) {
  auto a = zuna::c_contiguous_layout<3>({2, 3, 4});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->strides, (std::array<std::int64_t, 3>{12, 4, 1}));
  EXPECT_EQ(a->offset, 0u);
  EXPECT_EQ(zuna::c_contiguous_layout<3>({2, 0, 3})->strides, (std::array<std::int64_t, 3>{0, 3, 1}));
  EXPECT_EQ(zuna::c_contiguous_layout<3>({2, 1, 4})->strides, (std::array<std::int64_t, 3>{4, 4, 1}));
  EXPECT_EQ(diag(zuna::c_contiguous_layout<2>({k2p62, 4})),
            "Overflow { reason: \"C-contiguous stride multiplication\" }");
  EXPECT_EQ(diag(zuna::c_contiguous_layout<2>({4, k2p63})),
            "Overflow { reason: \"C-contiguous dimension conversion\" }");
  EXPECT_TRUE(zuna::c_contiguous_layout<0>({}).ok());
}

TEST(Contiguity, TestsRangesAndSlices) {
  EXPECT_TRUE(zuna::is_c_contiguous(L<3>({3, 1, 4}, {4, 99, 1}, 0)));
  EXPECT_FALSE(zuna::is_c_contiguous(L<2>({3, 4}, {1, 3}, 0)));
  EXPECT_FALSE(zuna::is_c_contiguous(L<2>({2, 4}, {0, 1}, 0)));
  EXPECT_FALSE(zuna::is_c_contiguous(L<1>({2}, {-1}, 0)));
  EXPECT_TRUE(zuna::is_c_contiguous(L<1>({1}, {-5}, 0)));
  EXPECT_FALSE(zuna::is_c_contiguous(L<2>({k2p32, k2p32}, {std::int64_t(k2p32), 1}, 0)));
  EXPECT_FALSE(zuna::element_range(L<2>({k2p32, k2p32}, {std::int64_t(k2p32), 1}, 0)).has_value());
  EXPECT_FALSE(zuna::element_range(L<1>({2}, {1}, ~0ull)).has_value());

  std::vector<double> buf(11);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = double(i);
  auto slice = [&](ZunaLayout<3> l, std::uint64_t len) -> std::optional<std::pair<std::size_t, std::size_t>> {
    zuna::ZunaView<3> v{buf.data(), len, l};
    auto s = zuna::contiguous_slice(v);
    if (!s) return std::nullopt;
    return std::pair<std::size_t, std::size_t>(std::size_t(s->data() - buf.data()), s->size());
  };
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(slice(L<3>({1, 1, 1}, {7, -9, 3}, 4), 5), (P{4, 1}));
  EXPECT_EQ(slice(L<3>({1, 2, 3}, {0, 3, 1}, 5), 11), (P{5, 6}));
  EXPECT_EQ(slice(L<3>({1, 2, 3}, {0, 3, 1}, 5), 10), std::nullopt);
  EXPECT_EQ(slice(L<3>({2, 0, 3}, {0, 3, 1}, 7), 7), (P{7, 0}));
  EXPECT_EQ(slice(L<3>({2, 0, 3}, {0, 3, 1}, 7), 6), std::nullopt);
  EXPECT_EQ(slice(L<3>({2, 0, 3}, {3, 3, 1}, 7), 11), std::nullopt);

  zuna::ZunaViewMut<2> m{buf.data(), 11, L<2>({2, 3}, {3, 1}, 5)};
  auto ms = zuna::contiguous_slice_mut(m);
  ASSERT_TRUE(ms.has_value());
  (*ms)[0] = -1.0;
  EXPECT_EQ(buf[5], -1.0);
}

TEST(BroadcastTo, EdgeCases) {
  auto r = L<2>({1, 3}, {3, 1}, 5).broadcast_to({4, 3});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, L<2>({4, 3}, {0, 1}, 5));
  EXPECT_EQ(*L<2>({2, 1}, {1, 1}, 0).broadcast_to({2, 5}), L<2>({2, 5}, {1, 0}, 0));
  EXPECT_EQ(*L<2>({2, 1}, {1, 7}, 0).broadcast_to({2, 1}), L<2>({2, 1}, {1, 7}, 0));
  EXPECT_EQ(*L<1>({1}, {3}, 0).broadcast_to({0}), L<1>({0}, {0}, 0));
  EXPECT_EQ(diag(L<1>({0}, {1}, 0).broadcast_to({1})), "IncompatibleBroadcast { from: [0], to: [1] }");
  EXPECT_EQ(diag(L<2>({2, 3}, {3, 1}, 0).broadcast_to({4, 3})), "IncompatibleBroadcast { from: [2, 3], to: [4, 3] }");
}

TEST(Views, CheckedRefusesInvalidLayouts) {
  std::vector<double> buf(5);
  auto bad = zuna::ZunaView<2>::checked(buf.data(), buf.size(), L<2>({2, 3}, {3, 1}, 0));
  EXPECT_EQ(diag(bad), "StorageError { reason: \"storage length 5 does not cover layout physical offsets 0..=5\" }");
  auto good = zuna::ZunaViewMut<2>::checked(buf.data(), buf.size(), L<2>({2, 2}, {1, 2}, 1));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->as_view().layout.offset, 1u);
}

}  // namespace
