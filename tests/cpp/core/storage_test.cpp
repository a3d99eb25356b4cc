#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/dtype.hpp"
#include "core/storage.hpp"
#include "failure_capture.hpp"
#include "platform/cpu.hpp"
#include "simd/slice.hpp"

namespace {

using orlix::CpuStorage;
using orlix::StorageRef;

TEST(CpuStorage, AllocateLimits) {
  auto empty = CpuStorage::allocate(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->data(), nullptr);
  EXPECT_EQ(empty->align(), 8u);

  EXPECT_FALSE(CpuStorage::allocate(std::uint64_t{1} << 63).has_value());
  EXPECT_FALSE(CpuStorage::allocate(CpuStorage::kMaxBytes + 1).has_value());

  auto some = CpuStorage::allocate(24);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->size(), 24u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(some->data()) % 8, 0u);
}

TEST(StorageRef, OversizedElementCountIsTheAllocationFailure) {
  EXPECT_EQ(failure_text([] { (void)StorageRef::allocate(std::uint64_t{1} << 61, 8); }),
            "Dwellmire allocation failed in CpuStorage");
  EXPECT_EQ(failure_text([] { (void)StorageRef::allocate(std::uint64_t{1} << 60, 16); }),
            "Dwellmire allocation failed in CpuStorage");
}

TEST(StorageRef, WriteToSharedBufferCopiesOnceThenWritesInPlace) {
  StorageRef first = StorageRef::allocate(4, 8);
  {
    auto w = first.make_mut();
    for (std::size_t i = 0; i < 4; ++i) w[i] = double(i);
  }
  const double* original = first.as_f64().data();
  StorageRef second = first;
  EXPECT_EQ(first.use_count(), 2u);

  auto w1 = first.make_mut();
  w1[0] = 100.0;
  EXPECT_NE(w1.data(), original);                       // copied
  EXPECT_EQ(first.use_count(), 1u);                     // the first holds the only reference to the new buffer
  EXPECT_EQ(second.as_f64().data(), original);          // the other holder keeps the old buffer
  EXPECT_EQ(second.as_f64()[0], 0.0);                   // and its contents
  EXPECT_EQ(first.as_f64()[3], 3.0);                    // the whole buffer was copied

  const double* after_copy = first.as_f64().data();
  auto w2 = first.make_mut();
  w2[1] = 200.0;
  EXPECT_EQ(w2.data(), after_copy);                     // second write: no copy
  EXPECT_EQ(second.as_f64()[1], 1.0);
  EXPECT_EQ(second.use_count(), 1u);
  EXPECT_EQ(second.make_mut().data(), original);        // the other holder is now alone too: in place
}

TEST(StorageRef, ComplexCopyOnWriteCopiesSixteenByteElements) {
  StorageRef a = StorageRef::allocate(2, 16);
  a.make_mut_complex()[1] = orlix::Complex64{1.5, -2.5};
  StorageRef b = a;
  b.make_mut_complex()[0] = orlix::Complex64{9.0, 9.0};
  EXPECT_TRUE((b.as_complex()[1] == orlix::Complex64{1.5, -2.5}));
  EXPECT_FALSE(a.shares_buffer_with(b));
}

TEST(StorageRef, EmptyStorageCanBeWritten) {
  StorageRef a = StorageRef::allocate(0, 8);
  StorageRef b = a;
  EXPECT_EQ(a.make_mut().size(), 0u);
  EXPECT_EQ(b.len(), 0u);
}

TEST(DotSlice, LengthsAndEmpty) {
  std::vector<double> a{1, 2, 3}, b{1, 2, 3, 4};
  EXPECT_EQ(failure_text([&] { (void)orlix::Float::dot_slice(a, b); }),
            "assertion `left == right` failed: dot_slice: length mismatch\n  left: 3\n right: 4");
  EXPECT_EQ(orlix::Float::dot_slice({}, {}), 0.0);
  EXPECT_EQ(orlix::Float::dot_eight_partial_sums({}, {}), 0.0);
}

TEST(DotSlice, EveryPathAgreesOnExactIntegerSums) {
  for (std::size_t n : {1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 100u}) {
    std::vector<double> a(n), b(n);
    double expect = 0;
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = double(i % 7) - 3;
      b[i] = double(i % 5) + 1;
      expect += a[i] * b[i];
    }
    EXPECT_EQ(orlix::Float::dot_slice(a, b), expect) << n;
    EXPECT_EQ(orlix::Float::dot_eight_partial_sums(a, b), expect) << n;
  }
}

TEST(DotSlice, PortablePathKeepsEightLanesAndFusesThePairs) {
  // Lane 0 sees 1e16 then -1e16 (cancelling exactly), lane 1 sees 1 + 1: the sum is 2 where a running sum gives 1.
  std::vector<double> a(16, 0.0), ones(16, 1.0);
  a[0] = 1e16;
  a[1] = 1;
  a[8] = -1e16;
  a[9] = 1;
  EXPECT_EQ(orlix::Float::dot_eight_partial_sums(a, ones), 2.0);

  // After the blocks of eight, pairs are fused: x*x - 1 keeps the 2^-60 that a rounded product loses ...
  const double x = 1.0 + std::ldexp(1.0, -30);
  std::vector<double> p(10, 0.0), q(10, 0.0);
  p[0] = -1;
  q[0] = 1;
  p[8] = x;
  q[8] = x;
  EXPECT_EQ(orlix::Float::dot_eight_partial_sums(p, q), std::ldexp(1.0, -29) + std::ldexp(1.0, -60));
  // ... while the odd last element is a plain product and a plain addition.
  p.resize(9);
  q.resize(9);
  EXPECT_EQ(orlix::Float::dot_eight_partial_sums(p, q), std::ldexp(1.0, -29));
  // Below eight elements the first pair starts the even and odd sums as plain products.
  std::vector<double> r{x, 0, x}, s{x, 0, -x};
  EXPECT_EQ(orlix::Float::dot_eight_partial_sums(r, s), 0.0);
}

TEST(DotSlice, EachProcessorPathRunsItsOwnKernel) {
  // Large terms cancel in different lanes for the portable order and for 4 and 8 lanes: the three results differ
  // (30000000000000048, ...056 and ...040), so a wrong path choice shows in the bits.
  const double big = 1e16;
  const std::vector<double> a = {big,  3,    2,    4,   0,    big,  big, big, big, big, -big, -big, 6,
                                 5,    big,  3,    big, big,  -big, big, 1,   5,   5,   2,    big,  5,
                                 4,    -big, big,  2,   -big, -big, -big, -big, 1,  -big, 2};
  const std::vector<double> b(a.size(), 1.0);
  EXPECT_EQ(orlix::Float::dot_eight_partial_sums(a, b), 30000000000000048.0);
  using orlix::platform::CpuFeatures;
  using orlix::platform::ScopedCpuFeatures;
  {
    ScopedCpuFeatures forced(CpuFeatures::baseline());
    EXPECT_EQ(orlix::Float::dot_slice(a, b), orlix::Float::dot_eight_partial_sums(a, b));
  }
  {
    ScopedCpuFeatures forced(CpuFeatures::avx2_fma());
    if (orlix::platform::has_avx2_fma()) {
      EXPECT_EQ(orlix::Float::dot_slice(a, b), tavrel::tavrel_dot_avx2(a, b).value());
    }
  }
  {
    ScopedCpuFeatures forced(CpuFeatures::avx512());
    if (orlix::platform::has_avx512()) {
      EXPECT_EQ(orlix::Float::dot_slice(a, b), tavrel::tavrel_dot_avx512(a, b).value());
    }
  }
}

}  // namespace
