// AlignedVec: 64-byte-aligned storage, growth by doubling, zeroed extension, and the layout limit.
#include <gtest/gtest.h>

#include <complex>

#include "alloc/aligned_vec.hpp"
#include "base/failure.hpp"
#include "test_support.hpp"

namespace dwellmire {
namespace {

struct Complex64 {
  double re, im;
};
static_assert(sizeof(Complex64) == 16);

TEST(AlignedVec, EmptyVectorOwnsNothing) {
  auto v = AlignedVec<Complex64>::with_capacity(0);
  EXPECT_EQ(v.data(), nullptr);
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(v.capacity(), 0u);
}

TEST(AlignedVec, FourElementsAreOne64ByteBlock) {
  auto v = AlignedVec<Complex64>::with_capacity(4);
  ASSERT_NE(v.data(), nullptr);
  EXPECT_EQ(testing::addr(v.data()) % 64, 0u);
  EXPECT_FALSE(testing::is_large(v.data()));
  EXPECT_EQ(testing::block_size_of(v.data()), 64u);  // class 3
}

TEST(AlignedVec, ResizeZeroedGrowsByDoubling) {
  AlignedVec<Complex64> v;
  v.resize_zeroed(10);
  EXPECT_EQ(v.capacity(), 10u);
  ASSERT_EQ(v.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(v[i].re, 0.0);
    EXPECT_EQ(v[i].im, 0.0);
    v[i] = Complex64{double(i), -double(i)};
  }
  v.resize_zeroed(12);
  EXPECT_EQ(v.capacity(), 20u);
  EXPECT_EQ(v.size(), 12u);
  EXPECT_EQ(testing::addr(v.data()) % 64, 0u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(v[i].re, double(i)) << i;
  EXPECT_EQ(v[10].re, 0.0);
  EXPECT_EQ(v[11].im, 0.0);
  v.resize_zeroed(5);
  EXPECT_EQ(v.size(), 12u);
  EXPECT_EQ(v.capacity(), 20u);
  // Growth far beyond the small classes keeps the contents and the alignment.
  v.resize_zeroed(100000);
  EXPECT_EQ(v.capacity(), 100000u);
  EXPECT_EQ(testing::addr(v.data()) % 64, 0u);
  EXPECT_EQ(v[9].im, -9.0);
  EXPECT_EQ(v[99999].re, 0.0);
}

TEST(AlignedVec, SetCapacityKeepsTheElements) {
  auto v = AlignedVec<std::complex<double>>::with_capacity(3);
  v.resize_zeroed(3);
  v[2] = {1.5, 2.5};
  v.set_capacity(1000);
  EXPECT_EQ(v.capacity(), 1000u);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2], std::complex<double>(1.5, 2.5));
}

TEST(AlignedVec, LayoutLimit) {
  EXPECT_EQ(AlignedVec<Complex64>::kMaxCapacity, 576460752303423484ull);
  try {
    (void)AlignedVec<Complex64>::with_capacity(576460752303423485ull);
    ADD_FAILURE() << "no failure";
  } catch (const orlix::InvariantFailure& e) {
    EXPECT_EQ(e.message(), "AlignedVec: invalid layout: LayoutError");
  }
  AlignedVec<Complex64> v;
  EXPECT_THROW(v.set_capacity(576460752303423485ull), orlix::InvariantFailure);
  EXPECT_EQ(v.capacity(), 0u) << "nothing half-changed";
}

TEST(CapacityOverflow, StdAllocatorRejectsAnOverflowingCount) {
  StdAllocator<std::uint64_t> a;
  try {
    (void)a.allocate(std::size_t{1} << 61);
    ADD_FAILURE() << "no failure";
  } catch (const orlix::InvariantFailure& e) {
    EXPECT_EQ(e.message(), "capacity overflow");
  }
}

}  // namespace
}  // namespace dwellmire
