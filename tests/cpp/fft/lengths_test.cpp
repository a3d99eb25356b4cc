// The routes of the lengths without a power of two or a codelet: the radix-composite transform, Rader's algorithm,
// the Good-Thomas driver, and the sweep over every length.
#include <gtest/gtest.h>

#include <thread>

#include "failure_capture.hpp"
#include "fft/dispatch.hpp"
#include "fft/good_thomas.hpp"
#include "fft/plan.hpp"
#include "fft/radix_composite.hpp"
#include "fft/rader.hpp"
#include "reference.hpp"
#include "simd/isa.hpp"

namespace ostrel {
namespace {

using test::CVec;

// ---- radix-composite ------------------------------------------------------------------------------------------

TEST(RadixComposite, EveryRadixInListsOfEveryOrder) {
  using L = std::vector<std::uint64_t>;
  const L lists[] = {{2}, {3}, {4}, {5}, {7}, {8}, {11}, {13}, {16}, {17}, {19}, {23}, {5, 3, 3, 4, 2},
                     {2, 3, 3, 5}, {11, 4, 4}, {23, 17, 2}, {19, 3, 4}, {8, 16, 7}, {13, 11, 7, 5, 3, 2}, {3, 5, 7, 4}};
  // Every instruction set: the vector stages take two blocks (span 1) or two columns at a time, the odd one left
  // to the portable kernel.
  for (tavrel::Isa isa : tavrel::runnable_isas()) {
    tavrel::ScopedIsa scoped(isa);
    for (const L& list : lists) {
      std::uint64_t n = 1;
      for (std::uint64_t r : list) n *= r;
      const CVec x = test::random_values(n, static_cast<std::uint32_t>(n));
      for (int sign : {-1, 1}) {
        CVec y = x;
        sign < 0 ? radix_composite_fwd(y.data(), n, list) : radix_composite_inv(y.data(), n, list);
        if (n <= 2000) {
          EXPECT_LT(test::relative_error(y, test::reference_dft(x, sign)), 1e-13) << n << " " << tavrel::isa_name(isa);
        } else {
          EXPECT_LT(test::sampled_error(x, y, sign, 8), 1e-13) << n << " " << tavrel::isa_name(isa);
        }
      }
    }
  }
}

TEST(RadixComposite, PostTableAndGroupedPath) {
  const std::vector<std::uint64_t> list = {5, 3, 4};
  const CVec x = test::random_values(60, 1), post = test::random_values(60, 2);
  CVec y = x, want = test::reference_dft(x, -1);
  radix_composite_fwd(y.data(), 60, list, post);
  for (std::size_t i = 0; i < 60; ++i)
    want[i] = {want[i].re * post[i].re - want[i].im * post[i].im, want[i].re * post[i].im + want[i].im * post[i].re};
  EXPECT_LT(test::relative_error(y, want), 1e-13);
  // Above 65,536 values the stages run in groups: two passes for [23, 3, 4, 4, 4, 4, 4], three (and the copy back)
  // for [3, 4 x 9]; both with and without a post table, checked at sampled bins and by the round trip.
  for (const std::vector<std::uint64_t>& big : {std::vector<std::uint64_t>{23, 3, 4, 4, 4, 4, 4},
                                                std::vector<std::uint64_t>{3, 4, 4, 4, 4, 4, 4, 4, 4, 4}}) {
    std::uint64_t n = 1;
    for (std::uint64_t r : big) n *= r;
    const CVec v = test::random_values(n, 3);
    CVec f = v;
    radix_composite_fwd(f.data(), n, big);
    EXPECT_LT(test::sampled_error(v, f, -1, 3), 1e-13) << n;
    const CVec ones(n, Complex64{1.0, 0.0});
    CVec g = v;
    radix_composite_fwd(g.data(), n, big, ones);
    EXPECT_TRUE(test::bits_equal(f, g)) << n;
    radix_composite_inv(f.data(), n, big);
    for (Complex64& e : f) e = {e.re / static_cast<double>(n), e.im / static_cast<double>(n)};
    EXPECT_LT(test::relative_error(f, v), 1e-13) << n;
  }
}

// The post table multiplies the transform by the portable product, each term rounded on its own, on every
// instruction set and at every optimisation level: with post table p the result is the plain transform times p
// component by component, bit for bit (the Rader convolutions of the primes from 33 to 2,048 run this way).
TEST(RadixComposite, PostTableProductIsRoundedTermByTerm) {
  using L = std::vector<std::uint64_t>;
  const L lists[] = {{5, 5, 5}, {4, 5, 13}, {2, 3, 3, 7}, {7}, {11, 2}, {3, 4, 4, 4, 4, 4, 4, 4, 4}};
  for (tavrel::Isa isa : tavrel::runnable_isas()) {
    tavrel::ScopedIsa scoped(isa);
    for (const L& list : lists) {
      std::uint64_t n = 1;
      for (std::uint64_t r : list) n *= r;
      const CVec x = test::random_values(n, static_cast<std::uint32_t>(n)), post = test::random_values(n, 7);
      CVec want = x, got = x;
      radix_composite_fwd(want.data(), n, list);
      for (std::uint64_t i = 0; i < n; ++i) {
        const Complex64 a = want[i], w = post[i];
        want[i] = {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re};
      }
      radix_composite_fwd(got.data(), n, list, post);
      EXPECT_TRUE(test::bits_equal(got, want)) << n << " " << tavrel::isa_name(isa);
    }
  }
}

TEST(RadixComposite, UnsupportedRadixAndTwiddleLayout) {
  CVec x(18);
  const std::vector<std::uint64_t> bad = {2, 9};
  EXPECT_EQ(failure_text([&] { radix_composite_fwd(x.data(), 18, bad); }),
            "internal error: entered unreachable code: unsupported radix 9");
  // Stage k's rows of s_k values start at o_k; the first stage's entries are all 1.
  const RadixTables t = build_radix_twiddles(std::vector<std::uint64_t>{3, 4}, Direction::Forward);
  ASSERT_EQ(t.twiddles.size(), 11u);
  EXPECT_EQ(t.offsets[1], 2u);
  EXPECT_EQ(t.twiddles[0], (Complex64{1.0, 0.0}));
  EXPECT_EQ(t.twiddles[1], (Complex64{1.0, 0.0}));
  // Stage 1 (s = 3, r = 4): row q, column j = w_12^(q j).
  for (std::uint64_t q = 1; q < 4; ++q)
    for (std::uint64_t j = 0; j < 3; ++j) {
      const double a = -6.283185307179586 * static_cast<double>(q * j) / 12.0;
      EXPECT_NEAR(t.twiddles[2 + (q - 1) * 3 + j].re, std::cos(a), 1e-15);
      EXPECT_NEAR(t.twiddles[2 + (q - 1) * 3 + j].im, std::sin(a), 1e-15);
    }
}

// ---- Rader ----------------------------------------------------------------------------------------------------

TEST(Rader, GeneratorsPowersAndMethods) {
  EXPECT_EQ(primitive_root(103), 5u);
  EXPECT_EQ(primitive_root(191), 19u);
  EXPECT_EQ(primitive_root(10007), 5u);
  EXPECT_EQ(rader_generator(23), (std::pair<std::uint64_t, std::uint64_t>{5, 14}));
  EXPECT_EQ(rader_generator(4099), rader_generator(4099));
  const SharedArray<std::uint64_t> t = generator_power_table(7, 3);
  EXPECT_EQ(std::vector<std::uint64_t>(t.begin(), t.end()), (std::vector<std::uint64_t>{1, 3, 2, 6, 4, 5}));
  EXPECT_EQ(rader_method(31), RaderMethod::Spectrum);
  for (std::uint64_t p : {37u, 61u, 97u, 2017u}) EXPECT_EQ(rader_method(p), RaderMethod::Scalar) << p;
  for (std::uint64_t p : {59u, 83u, 191u, 2053u}) EXPECT_EQ(rader_method(p), RaderMethod::Bluestein) << p;
}

// Every method of both the whole transform and the ordered one, read through the generator orders.
TEST(Rader, TransformsOfEveryMethodAndTheOrderedForm) {
  for (std::uint64_t p : {2u, 3u, 5u, 7u, 13u, 31u, 37u, 47u, 53u, 59u, 61u, 83u, 97u, 191u, 2017u, 2053u}) {
    const CVec x = test::random_values(p, static_cast<std::uint32_t>(p));
    for (Direction dir : {Direction::Forward, Direction::Inverse}) {
      const int sign = dir == Direction::Forward ? -1 : 1;
      const CVec want = p <= 200 ? test::reference_dft(x, sign) : CVec{};
      CVec y = x;
      dir == Direction::Forward ? static_rader_fwd(y.data(), p) : static_rader_inv(y.data(), p);
      if (!want.empty()) {
        EXPECT_LT(test::relative_error(y, want), 1e-13) << p;
      } else {
        EXPECT_LT(test::sampled_error(x, y, sign, 16), 1e-13) << p;
      }
      if (p < 3) continue;
      // Ordered: input in generator order, output in inverse-generator order.
      const auto [g, g_inv] = rader_generator(p);
      const SharedArray<std::uint64_t> perm = generator_power_table(p, g);
      CVec o(p);
      o[0] = x[0];
      for (std::uint64_t q = 0; q + 1 < p; ++q) o[1 + q] = x[perm[q]];
      dir == Direction::Forward ? rader_ordered_fwd(o.data(), p, p, g_inv) : rader_ordered_inv(o.data(), p, p, g_inv);
      CVec natural(p);
      natural[0] = o[0];
      natural[perm[0]] = o[1];
      for (std::uint64_t m = 1; m + 1 < p; ++m) natural[perm[p - 1 - m]] = o[1 + m];
      EXPECT_LT(test::relative_error(natural, y), 1e-13) << p;
    }
  }
  CVec two = {{1.0, 0.0}, {2.0, 0.0}};
  EXPECT_EQ(failure_text([&] { rader_ordered_fwd(two.data(), 2, 3, 2); }),
            "range end index 3 out of range for slice of length 2");
}

// ---- Good-Thomas ----------------------------------------------------------------------------------------------

TEST(GoodThomas, ShapesAndEveryPath) {
  EXPECT_EQ(radix_shape(3, 2).kind, RadixShape::Kind::TwoByPrimeDirect);
  EXPECT_EQ(radix_shape(53, 2).kind, RadixShape::Kind::TwoByPrimeDirect);
  const RadixShape s59 = radix_shape(59, 2);
  EXPECT_EQ(s59.kind, RadixShape::Kind::TwoByPrimeRader);
  EXPECT_EQ(s59.g, 2u);
  EXPECT_EQ(s59.g_inv, 30u);
  for (auto [a, b] : {std::pair<std::uint64_t, std::uint64_t>{9, 2}, {25, 2}, {5, 3}, {2, 3}, {1, 2}})
    EXPECT_EQ(radix_shape(a, b).kind, RadixShape::Kind::NotTwoByPrime) << a << "," << b;
  EXPECT_EQ(*odd_prime_generator_pair(10007), (std::pair<std::uint64_t, std::uint64_t>{5, 4003}));
  EXPECT_FALSE(odd_prime_generator_pair(9));

  // Inline kernels, the special pairs, the fixed table and the generic path with dispatch and Rader columns.
  const std::pair<std::uint64_t, std::uint64_t> splits[] = {
      {3, 2}, {2, 3}, {5, 2}, {7, 2}, {59, 2}, {11, 2}, {53, 2}, {5, 3}, {3, 5}, {3, 19}, {19, 3}, {59, 3},
      {5, 12}, {12, 5}, {7, 12}, {9, 10}, {6, 25}, {41, 4}, {43, 4}, {47, 4}, {9, 2}, {4, 25}, {49, 4}, {3, 8},
      {361, 2}, {13, 10}, {73, 7}};
  for (auto [n1, n2] : splits) {
    const std::uint64_t n = n1 * n2;
    const CVec x = test::random_values(n, static_cast<std::uint32_t>(n + n1));
    for (Direction dir : {Direction::Forward, Direction::Inverse}) {
      CVec y = x;
      good_thomas_driver(y.data(), n, n1, n2, dir);
      EXPECT_LT(test::relative_error(y, test::reference_dft(x, dir == Direction::Forward ? -1 : 1)), 1e-13)
          << n1 << " x " << n2;
    }
  }
  CVec x21(21);
  EXPECT_EQ(failure_text([&] { good_thomas_driver_fwd(x21.data(), 21, 11, 2); }),
            "index out of bounds: the len is 21 but the index is 21");
  CVec x165(165);
  EXPECT_NE(failure_text([&] { good_thomas_driver_fwd(x165.data(), 165, 41, 4); }), "<nothing raised>");
}

TEST(GoodThomas, EveryFixedPairRunsItsCodelet) {
  int listed = 0;
  for (std::uint64_t n1 = 3; n1 <= 47; n1 += 2) {
    for (std::uint64_t n2 = 2; n2 <= 36; ++n2) {
      const auto c = fixed_good_thomas_codelet(n1, n2);
      if (!c) continue;
      ++listed;
      const std::uint64_t n = n1 * n2;
      EXPECT_EQ(*good_thomas_split(n), (GoodThomasSplit{n1, n2})) << n;
      const CVec x = test::random_values(n, static_cast<std::uint32_t>(n));
      CVec y = x;
      c->first(y.data());
      EXPECT_LT(test::relative_error(y, test::reference_dft(x, -1)), 1e-13) << n;
    }
  }
  EXPECT_EQ(listed, 89);
}

// ---- every length ---------------------------------------------------------------------------------------------

// Lengths 1 .. 1,200, then every 97th to 20,000, both directions through the plans: sampled bins against the
// long-double sum and the round trip, within a tolerance that grows with n.
TEST(AllLengths, SweepBothDirections) {
  std::vector<std::uint64_t> lengths;
  for (std::uint64_t n = 1; n <= 1200; ++n) lengths.push_back(n);
  for (std::uint64_t n = 1201; n <= 20000; n += 97) lengths.push_back(n);
  for (std::uint64_t n : lengths) {
    const double tol = 2e-15 * std::log2(static_cast<double>(n) + 1.0) + 2e-15;
    const CVec x = test::random_values(n, static_cast<std::uint32_t>(n));
    const FftPlanRef plan = FftPlanCache::get_or_create(n);
    CVec f = x;
    plan->forward(*plan, f.data(), n);
    ASSERT_LT(test::sampled_error(x, f, -1, 4), tol) << n;
    CVec u = x;
    plan->inverse_unscaled(*plan, u.data(), n);
    ASSERT_LT(test::sampled_error(x, u, 1, 2), tol) << n;
    plan->inverse_scaled(*plan, f.data(), n);
    ASSERT_LT(test::relative_error(f, x), tol) << n;
  }
}

// The primes from 59 to 65,537 (a sample above 2,100) within 1e-12 of the direct sum.
TEST(AllLengths, PrimesWithin1e12) {
  std::vector<std::uint64_t> primes;
  for (std::uint64_t p = 59; p <= 2100; ++p)
    if (is_prime_uncached(p)) primes.push_back(p);
  for (std::uint64_t p : {4099u, 8191u, 10007u, 16411u, 32771u, 65521u, 65537u}) primes.push_back(p);
  for (std::uint64_t p : primes) {
    const CVec x = test::random_values(p, static_cast<std::uint32_t>(p));
    const FftPlanRef plan = FftPlanCache::get_or_create(p);
    CVec f = x;
    plan->forward(*plan, f.data(), p);
    ASSERT_LT(test::sampled_error(x, f, -1, p <= 2100 ? 3 : 6), 1e-12) << p;
  }
}

// Transforms of mixed lengths on several threads at once (the caches and plans are shared).
TEST(AllLengths, ConcurrentMixedLengths) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t n : {360u, 1000u, 10007u, 4099u, 722u, 361u, 65537u, 30030u, 1024u, 189u}) {
        const std::uint64_t len = n + static_cast<std::uint64_t>(t % 2);
        const CVec x = test::random_values(len, static_cast<std::uint32_t>(len));
        const FftPlanRef plan = FftPlanCache::get_or_create(len);
        CVec f = x;
        plan->forward(*plan, f.data(), len);
        plan->inverse_scaled(*plan, f.data(), len);
        if (test::relative_error(f, x) > 1e-12) ++bad;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ostrel
