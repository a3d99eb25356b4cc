// The Rader tables, the per-thread convolution-kernel level, the pointwise product and the radix-17 pass.
#include "fft/rader_tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "failure_capture.hpp"
#include "fft/dispatch.hpp"
#include "reference.hpp"

namespace ostrel {
namespace {

using test::CVec;

CVec untransformed(const ComplexTable& t) {
  CVec v(t.begin(), t.end());
  subfft_dispatch_inv(v.data(), v.size());
  for (Complex64& e : v) e = {e.re / static_cast<double>(v.size()), e.im / static_cast<double>(v.size())};
  return v;
}

// The thread's table slots are keyed by the prime alone (every caller passes the same multiplier for a prime), so
// these tests ask with their own multipliers on threads of their own.
TEST(RaderTables, KernelIsTheTransformOfThePermutedRoots) {
  std::thread([] {
    for (std::uint64_t dir : {0u, 1u}) {
      const RaderKey key{5, dir, 2};
      const ComplexTable k = dir == 0 ? rader_prime_kernel_fwd(key) : rader_prime_kernel_inv(key);
      ASSERT_EQ(k.size(), 4u);
      const double s = dir == 0 ? -1.0 : 1.0;
      CVec roots;
      for (std::uint64_t h : {1u, 2u, 4u, 3u}) {
        const double a = (static_cast<double>(h) * (s * 6.283185307179586)) / 5.0;
        roots.push_back({std::cos(a), std::sin(a)});
      }
      EXPECT_LT(test::relative_error(CVec(k.begin(), k.end()), test::reference_dft(roots, -1)), 1e-15);
      // Cached per key: the same table again; the two directions are separate entries.
      EXPECT_TRUE(rader_prime_kernel_fwd(key).same_as(k));
    }
    EXPECT_FALSE(rader_prime_kernel_fwd({5, 0, 2}).same_as(rader_prime_kernel_inv({5, 1, 2})));
    // A prime from 4096 on goes through the thread's map and is found there again.
    const ComplexTable big = rader_prime_kernel_fwd({4099, 0, 2});
    EXPECT_EQ(big.size(), 4098u);
    EXPECT_TRUE(rader_prime_kernel_fwd({4099, 0, 2}).same_as(big));
  }).join();
}

TEST(RaderTables, HalfKernelsFoldTheSequence) {
  std::thread([] {
    const std::uint64_t p = 37, m = 18;
    const HalfKernels h = rader_half_kernels_fwd({p, 0, 2});
    ASSERT_EQ(h.a.size(), m);
    const CVec a = untransformed(h.a), b = untransformed(h.b);
    std::uint64_t pw[36];
    pw[0] = 1;
    for (int i = 1; i < 36; ++i) pw[i] = pw[i - 1] * 2 % p;
    for (std::uint64_t k = 0; k < m; ++k) {
      const double t0 = -6.283185307179586 * static_cast<double>(pw[k]) / 37.0;
      const double t1 = -6.283185307179586 * static_cast<double>(pw[k + m]) / 37.0;
      const Complex64 sum{std::cos(t0) + std::cos(t1), std::sin(t0) + std::sin(t1)};
      const Complex64 d{std::cos(t0) - std::cos(t1), std::sin(t0) - std::sin(t1)};
      const double phi = static_cast<double>(k) * (3.141592653589793 / 18.0);
      const Complex64 tw{std::cos(phi) * d.re - std::sin(phi) * d.im, std::cos(phi) * d.im + std::sin(phi) * d.re};
      EXPECT_NEAR(a[k].re, sum.re, 1e-14);
      EXPECT_NEAR(a[k].im, sum.im, 1e-14);
      EXPECT_NEAR(b[k].re, tw.re, 1e-14);
      EXPECT_NEAR(b[k].im, tw.im, 1e-14);
    }
    const ComplexTable t = half_twiddles(4);
    EXPECT_EQ(t[2], (Complex64{6.123233995736766e-17, 1.0}));
    EXPECT_EQ(t[0], (Complex64{1.0, 0.0}));
  }).join();
}

TEST(RaderTables, ThreadLevelSlotsAndMap) {
  std::thread([] {
    const ComplexTable t1 = half_twiddles(3), t2 = half_twiddles(5);
    EXPECT_FALSE(rader_kernel_tls_get({10, 0, 3}));
    rader_kernel_tls_put({10, 0, 3}, t1);
    // Below length 4096 the multiplier plays no part: another generator finds the same slot.
    EXPECT_TRUE(rader_kernel_tls_get({10, 0, 7})->same_as(t1));
    EXPECT_FALSE(rader_kernel_tls_get({10, 1, 3}));
    rader_kernel_tls_put({4095, 1, 3}, t2);  // the last slot, 8191
    EXPECT_TRUE(rader_kernel_tls_get({4095, 1, 3})->same_as(t2));
    rader_kernel_tls_put({4096, 0, 3}, t1);
    EXPECT_TRUE(rader_kernel_tls_get({4096, 0, 3})->same_as(t1));
    EXPECT_FALSE(rader_kernel_tls_get({4096, 0, 5}));
  }).join();
}

TEST(RaderTables, PointwiseProduct) {
  for (std::size_t n : {0u, 3u, 16383u, 16384u, 16385u}) {
    CVec v = test::random_values(n, 4), f = test::random_values(n, 5);
    CVec want = v;
    for (std::size_t i = 0; i < n; ++i)
      want[i] = {v[i].re * f[i].re - v[i].im * f[i].im, v[i].re * f[i].im + v[i].im * f[i].re};
    complex_pointwise_mul(v, f);
    EXPECT_TRUE(test::bits_equal(v, want));
  }
  CVec a(5), b(4);
  EXPECT_EQ(failure_text([&] { complex_pointwise_mul(a, b); }),
            "pointwise operands must have matching complex lengths: LengthMismatch");
}

TEST(Radix17Pass, ColumnsTwiddlesAndPostTable) {
  // b = 1: the plain 17-point DFT of x[c + k d].
  const std::uint64_t d = 3;
  const CVec x = test::random_values(17 * d * 5, 8);
  CVec y(17);
  radix17_pass_fwd(x.data(), x.size(), y.data(), 1, 2, d, nullptr, nullptr, nullptr);
  CVec col;
  for (std::uint64_t k = 0; k < 17; ++k) col.push_back(x[2 + k * d]);
  EXPECT_LT(test::relative_error(y, test::reference_dft(col, -1)), 1e-14);
  // b = 5 with twiddles: column i is the DFT of the twiddled inputs; a post table of ones changes nothing.
  const std::uint64_t b = 5;
  const CVec tw = test::random_values(16 * b, 9);
  CVec y5(17 * b), y5p(17 * b);
  const CVec ones(17 * b, Complex64{1.0, 0.0});
  radix17_pass_inv(x.data(), x.size(), y5.data(), b, 1, d, tw.data(), nullptr, nullptr);
  radix17_pass_inv(x.data(), x.size(), y5p.data(), b, 1, d, tw.data(), nullptr, ones.data());
  EXPECT_TRUE(test::bits_equal(y5, y5p));
  for (std::uint64_t i = 0; i < b; ++i) {
    CVec in;
    for (std::uint64_t k = 0; k < 17; ++k) {
      Complex64 v = x[1 * b + i + k * d * b];
      if (i != 0 && k != 0) {
        const Complex64 w = tw[(k - 1) * b + i];
        v = {v.re * w.re - v.im * w.im, v.re * w.im + v.im * w.re};
      }
      in.push_back(v);
    }
    CVec got;
    for (std::uint64_t k = 0; k < 17; ++k) got.push_back(y5[i + k * b]);
    EXPECT_LT(test::relative_error(got, test::reference_dft(in, 1)), 1e-14) << i;
  }
}

}  // namespace
}  // namespace ostrel
