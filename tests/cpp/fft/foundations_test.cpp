// Scratch pools, shared arrays, the integer caches and the twiddle tables.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>
#include <vector>

#include "failure_capture.hpp"
#include "fft/error.hpp"
#include "fft/factors.hpp"
#include "fft/scratch.hpp"
#include "fft/twiddles.hpp"

namespace ostrel {
namespace {

// ---- scratch pools -------------------------------------------------------------------------------------------

TEST(ScratchPool, SlotsGrowZeroedAndAreReusedInNestingOrder) {
  std::thread([] {
    FftScratchPool& pool = fft_scratch_pool(0);
    pool.borrow(1024, [&](Complex64* b, std::size_t n) {
      EXPECT_EQ(n, 1024u);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(b[i], (Complex64{0.0, 0.0}));
      b[5] = {7.0, 8.0};
    });
    EXPECT_EQ(pool.slot(0).capacity(), 1024u);
    // The next borrower of slot 0 sees what the previous one left; no allocation.
    pool.borrow(128, [&](Complex64* b, std::size_t) { EXPECT_EQ(b[5], (Complex64{7.0, 8.0})); });
    // Growing keeps the contents and zeroes the new part; capacity max(2 * 1024, 2000).
    pool.borrow(2000, [&](Complex64* b, std::size_t) {
      EXPECT_EQ(b[5], (Complex64{7.0, 8.0}));
      EXPECT_EQ(b[1500], (Complex64{0.0, 0.0}));
    });
    EXPECT_EQ(pool.slot(0).capacity(), 2048u);
    EXPECT_EQ(pool.slot(0).size(), 2000u);
  }).join();
}

TEST(ScratchPool, FifthNestedBorrowUsesAFreshBufferAndDepthIsRestoredOnFailure) {
  std::thread([] {
    FftScratchPool& pool = fft_scratch_pool(1);
    std::vector<Complex64*> seen;
    auto nest = [&](auto&& self, int level) -> void {
      pool.borrow(8, [&](Complex64* b, std::size_t) {
        seen.push_back(b);
        if (level == 4) {
          EXPECT_EQ(pool.depth(), 4);
          for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], (Complex64{0.0, 0.0}));
          return;
        }
        self(self, level + 1);
      });
    };
    nest(nest, 0);
    EXPECT_EQ(pool.depth(), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], pool.slot(static_cast<std::size_t>(i)).data());
    pool.borrow(0, [](Complex64*, std::size_t n) { EXPECT_EQ(n, 0u); });
    const std::string msg = failure_text([&] {
      pool.borrow(4, [](Complex64*, std::size_t) { orlix::invariant_failure("boom"); });
    });
    EXPECT_EQ(msg, "boom");
    EXPECT_EQ(pool.depth(), 0);
  }).join();
}

// A borrow whose buffer cannot be had fails the call at every depth (a slot that cannot grow, or the fresh
// buffer of a borrow with every slot lent): the borrows unwind, the depth is 0 again and the pool serves on.
TEST(ScratchPool, ABorrowThatCannotGetItsBufferFailsAtEveryDepth) {
  constexpr std::size_t kHuge = std::size_t{1} << 44;  // 256 TiB: more than any address space can map
  const std::string want = "memory allocation of " + std::to_string(kHuge * sizeof(Complex64)) + " bytes failed";
  for (int depth = 0; depth <= 5; ++depth) {
    std::thread([&] {
      FftScratchPool& pool = fft_scratch_pool(2);
      auto nest = [&](auto&& self, int level) -> void {
        if (level == depth) {
          pool.borrow(kHuge, [](Complex64*, std::size_t) { ADD_FAILURE() << "lent a buffer that cannot exist"; });
          return;
        }
        pool.borrow(8, [&](Complex64*, std::size_t) { self(self, level + 1); });
      };
      EXPECT_EQ(failure_text([&] { nest(nest, 0); }), want) << depth;
      EXPECT_EQ(pool.depth(), 0) << depth;
      pool.borrow(16, [&](Complex64* b, std::size_t n) {
        EXPECT_EQ(pool.depth(), 1);
        EXPECT_EQ(b, pool.slot(0).data());
        EXPECT_EQ(n, 16u);
      });
    }).join();
  }
}

// Large slots (beyond kScratchKeepBytes) stay while the period's borrows use at least half of them, and are freed
// at the end of a period that used less.
TEST(ScratchPool, ALargeSlotStaysWhileHalfOfItIsUsed) {
  constexpr std::size_t kBig = std::size_t{1} << 19;  // 8 MiB
  static_assert(kBig * sizeof(Complex64) > kScratchKeepBytes);
  const std::pair<std::size_t, bool> cases[] = {{300'000, true}, {kBig / 2, true}, {kBig / 2 - 1, false}, {1000, false}};
  for (const auto& [used, kept] : cases) {
    FftScratchPool pool;
    pool.borrow(kBig, [](Complex64*, std::size_t) {});
    pool.release_idle();  // the period that grew the slot used all of it
    ASSERT_EQ(pool.slot(0).capacity(), kBig);
    pool.borrow(used, [](Complex64*, std::size_t) {});
    pool.release_idle();
    EXPECT_EQ(pool.slot(0).capacity(), kept ? kBig : 0) << used;
  }
}

TEST(ScratchPool, UseAfterTheThreadsTeardownFails) {
  // A thread-exit action that runs after the pools were torn down meets the access failure.
  struct LateUser {
    std::string* out;
    ~LateUser() { *out = failure_text([] { fft_scratch_pool(0).borrow(1, [](Complex64*, std::size_t) {}); }); }
  };
  std::string msg;
  std::thread([&] {
    static thread_local LateUser late{&msg};  // constructed first, so destroyed after the pools
    (void)late;
    fft_scratch_pool(0).borrow(1, [](Complex64*, std::size_t) {});
  }).join();
  EXPECT_EQ(msg, "cannot access a Thread Local Storage value during or after destruction: AccessError");
}

TEST(FftError, ValidationCarriesTheThreeTexts) {
  const FftError e = FftError::validation("n", "0");
  EXPECT_EQ(e.field(), "n");
  EXPECT_EQ(e.value(), "0");
  EXPECT_EQ(e.constraint(), "must be > 0");
  EXPECT_EQ(e.debug(), "Validation { field: \"n\", value: \"0\", constraint: \"must be > 0\" }");
}

// ---- integer caches -------------------------------------------------------------------------------------------

TEST(IntegerCaches, PrimesSplitsAndRadixLists) {
  for (std::uint64_t n : {65u, 91u, 121u, 4095u}) EXPECT_FALSE(is_prime_cached(n)) << n;
  for (std::uint64_t n : {67u, 4093u, 4099u}) EXPECT_TRUE(is_prime_cached(n)) << n;
  EXPECT_TRUE(is_prime_cached(4099));  // the second answer comes from the thread's map
  EXPECT_TRUE(is_small_prime(61));
  EXPECT_TRUE(is_small_prime(10007));
  EXPECT_FALSE(is_small_prime(63));

  for (std::uint64_t n : {1u, 97u, 1024u, 3125u, 3481u}) EXPECT_FALSE(good_thomas_split(n)) << n;
  const std::pair<std::uint64_t, GoodThomasSplit> splits[] = {
      {12, {3, 4}}, {42, {7, 6}}, {90, {5, 18}}, {360, {5, 72}}, {12288, {3, 4096}}, {30, {5, 6}}, {722, {361, 2}}};
  for (const auto& [n, want] : splits) EXPECT_EQ(*good_thomas_split(n), want) << n;

  auto list = [](std::uint64_t n) {
    const std::optional<RadixList> l = radix_factors(n);
    return l ? std::vector<std::uint64_t>(l->begin(), l->end()) : std::vector<std::uint64_t>{0};
  };
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(list(360), (V{5, 3, 3, 4, 2}));
  EXPECT_EQ(list(96), (V{3, 4, 4, 2}));
  EXPECT_EQ(list(6), (V{3, 2}));
  EXPECT_EQ(list(45), (V{5, 3, 3}));
  EXPECT_EQ(list(92), (V{23, 4}));
  EXPECT_EQ(list(23), (V{23}));
  EXPECT_EQ(list(12), (V{3, 4}));
  EXPECT_EQ(list(24), (V{3, 4, 2}));
  EXPECT_EQ(list(1000), (V{5, 5, 5, 4, 2}));
  EXPECT_EQ(list(289), (V{17, 17}));
  for (std::uint64_t n : {2u, 4u, 512u, 4096u, 38u, 29u * 3u}) EXPECT_EQ(list(n), (V{0})) << n;
}

TEST(IntegerCaches, CrtIndexMapsOfOrderedPairs) {
  const CrtIndexMaps m = crt_index_maps(3, 4);
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(V(m.input.begin(), m.input.end()), (V{0, 3, 6, 9, 4, 7, 10, 1, 8, 11, 2, 5}));
  EXPECT_EQ(V(m.output.begin(), m.output.end()), (V{0, 4, 8, 9, 1, 5, 6, 10, 2, 3, 7, 11}));
  const CrtIndexMaps r = crt_index_maps(4, 3);
  EXPECT_FALSE(r.input.same_as(m.input));
  EXPECT_TRUE(crt_index_maps(3, 4).input.same_as(m.input));  // cached
  const GcdTriple g = extended_gcd(240, 46);
  EXPECT_EQ(g.g, 2);
  EXPECT_EQ(240 * g.s + 46 * g.t, 2);
}

TEST(IntegerCaches, ThreadsAgreeOnOneStoredValue) {
  std::vector<std::thread> threads;
  std::vector<RadixList> got(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = *radix_factors(5 * 7 * 11 * 13 * 17); });
  for (std::thread& t : threads) t.join();
  for (const RadixList& l : got) EXPECT_TRUE(l.same_as(got[0]));
}

// ---- twiddle tables ---------------------------------------------------------------------------------------------

TEST(TwiddleTables, StagesStartAtOneAndTablesAreShared) {
  EXPECT_EQ(stockham_twiddles_fwd(1).size(), 0u);
  const TwiddleTable t2 = stockham_twiddles_fwd(2);
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_EQ(t2[0], (Complex64{1.0, 0.0}));
  const TwiddleTable f = stockham_twiddles_fwd(1024), i = stockham_twiddles_inv(1024);
  ASSERT_EQ(f.size(), 1023u);
  for (std::uint64_t h = 1; h < 1024; h *= 2) EXPECT_EQ(f[h - 1], (Complex64{1.0, 0.0}));
  EXPECT_EQ(f[2], (Complex64{std::cos(-6.283185307179586 / 4), std::sin(-6.283185307179586 / 4)}));
  EXPECT_EQ(f[2].im, -1.0);
  EXPECT_EQ(i[2].im, 1.0);
  EXPECT_FALSE(f.same_as(i));
  EXPECT_TRUE(stockham_twiddles_fwd(1024).same_as(f));
  // Another thread gets the same table.
  TwiddleTable other;
  std::thread([&] { other = stockham_twiddles_fwd(1024); }).join();
  EXPECT_TRUE(other.same_as(f));
  // The pointer view names the cached table.
  EXPECT_EQ(stockham_twiddle_view(1024, Direction::Forward).data, f.data());
  // Stage of half-span 256 holds w_512^j to rounding.
  for (std::uint64_t j = 0; j < 256; j += 37) {
    const double a = -6.283185307179586 * static_cast<double>(j) / 512.0;
    EXPECT_NEAR(f[255 + j].re, std::cos(a), 1e-13);
    EXPECT_NEAR(f[255 + j].im, std::sin(a), 1e-13);
  }
}

TEST(TwiddleTables, FourStepMatrixRowsAndColumns) {
  const FourStepTwiddleMatrix w = four_step_twiddles_fwd(4096, 64, 64);
  ASSERT_EQ(w.size(), 4096u);
  for (std::uint64_t j = 0; j < 64; ++j) EXPECT_EQ(w[j], (Complex64{1.0, 0.0}));
  for (std::uint64_t r = 0; r < 64; ++r) EXPECT_EQ(w[r * 64], (Complex64{1.0, 0.0}));
  const double theta = -6.283185307179586 / 4096.0;
  EXPECT_EQ(w[65], (Complex64{std::cos(theta), std::sin(theta)}));
  const FourStepTwiddleMatrix inv = four_step_twiddles_inv(4096, 64, 64);
  EXPECT_NEAR(inv[63 * 64 + 63].im, -w[63 * 64 + 63].im, 1e-13);
  // Keyed by (n, direction): another N1 x N2 gets the table built first.
  EXPECT_TRUE(four_step_twiddles_fwd(4096, 32, 128).same_as(w));
  const FourStepTwiddleMatrix one = build_four_step_twiddles(8, 8, 1, Direction::Forward);
  for (const Complex64& v : one) EXPECT_EQ(v, (Complex64{1.0, 0.0}));
}

}  // namespace
}  // namespace ostrel
