// The byte budget of the plan and table caches: eviction, planning again with the same bits, plans in use, the
// per-thread levels, the working set of the current transform, concurrent use, and the scratch slots that follow
// the transforms.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "fft/entry.hpp"
#include "fft/factors.hpp"
#include "fft/plan.hpp"
#include "fft/rader.hpp"
#include "fft/rader_tables.hpp"
#include "fft/scratch.hpp"
#include "fft/table_budget.hpp"
#include "fft/tiered_cache.hpp"
#include "fft/twiddles.hpp"
#include "evict.hpp"
#include "reference.hpp"

namespace ostrel {
namespace {

using test::CVec;
using test::evict_all;

// One length of each route, all with tables above the pinned sizes: a power of two (Stockham, 2^17), a four-step
// sub-length inside a mixed-radix one (3 x 2^16), a mixed-radix length (5 x 7 x 11 x 13 x 17), primes served
// by Rader convolutions (65,537; 100,003), a prime-factor split with a large prime power (19^2 x 256) and a
// Good-Thomas length with a prime factor (2 x 3 x 10,007).
constexpr std::uint64_t kLengths[] = {131072, 196608, 85085, 65537, 100003, 92416, 60042};

std::vector<double> real_input(std::uint64_t n) {
  std::vector<double> x(n);
  for (std::uint64_t i = 0; i < n; ++i) x[i] = std::sin(0.37 * static_cast<double>(i) + 0.1) + 0.25;
  return x;
}

CVec forward(std::uint64_t n) {
  const std::vector<double> x = real_input(n);
  CVec out(n);
  EXPECT_TRUE(fft_1d_into(x, std::span<Complex64>(out.data(), out.size())).has_value());
  return out;
}

TEST(TableBudget, EvictedLengthsArePlannedAgainWithTheSameBits) {
  std::vector<CVec> first;
  for (std::uint64_t n : kLengths) first.push_back(forward(n));
  EXPECT_GT(TableBudget::charged(), 0u);
  const FftPlanRef before = FftPlanCache::get_or_create(kLengths[0]);
  const std::uint64_t evictions = TableBudget::evictions();
  evict_all();
  EXPECT_GT(TableBudget::evictions(), evictions);
  EXPECT_EQ(TableBudget::entries(), 0u);
  EXPECT_EQ(TableBudget::charged(), 0u);
  EXPECT_EQ(FftPlanCache::size(), 0u);
  // A length seen again is planned again (a new record) and gives the same bits, in either order.
  EXPECT_NE(FftPlanCache::get_or_create(kLengths[0]).get(), before.get());
  for (std::size_t i = std::size(kLengths); i-- > 0;) {
    EXPECT_TRUE(test::bits_equal(forward(kLengths[i]), first[i])) << kLengths[i];
  }
  // Under a budget smaller than any one length's tables every transform plans again: still the same bits.
  TableBudget::set_limit(1);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(kLengths); ++i) {
      EXPECT_TRUE(test::bits_equal(forward(kLengths[i]), first[i])) << kLengths[i];
    }
  }
}

TEST(TableBudget, ChargedBytesStayWithinTheLimitOutsideTheCurrentTransform) {
  TableBudget::set_limit(std::size_t{8} << 20);
  std::size_t peak = 0;
  for (std::uint64_t n = 100'000; n < 100'000 + 40 * 7'919; n += 7'919) {
    forward(n);
    peak = std::max(peak, TableBudget::charged());
  }
  EXPECT_GT(peak, TableBudget::limit());  // the tables of one transform may exceed it while it is current
  TableBudget::begin_use();
  TableBudget::trim();
  EXPECT_LE(TableBudget::charged(), TableBudget::limit());
}

// The current transform's tables stay even when they alone exceed the budget: a repeated length is not planned
// again, however large.
TEST(TableBudget, ARepeatedLengthKeepsItsPlanBeyondTheLimit) {
  TableBudget::set_limit(1024);
  forward(131072);
  const FftPlanRef a = FftPlanCache::get_or_create(131072);
  forward(131072);
  EXPECT_EQ(FftPlanCache::get_or_create(131072).get(), a.get());
  forward(100003);  // another length: the first one goes
  EXPECT_NE(FftPlanCache::get_or_create(131072).get(), a.get());
}

TEST(TableBudget, APlanInUseStaysAliveAfterEviction) {
  const std::uint64_t n = 131072;
  const FftPlanRef plan = FftPlanCache::get_or_create(n);
  const CVec x = test::random_values(n, 5);
  CVec want = x;
  plan->forward(*plan, want.data(), n);
  evict_all();
  EXPECT_EQ(FftPlanCache::size(), 0u);
  // The evicted plan still owns its twiddle tables and transforms with them.
  CVec got = x;
  plan->forward(*plan, got.data(), n);
  EXPECT_TRUE(test::bits_equal(got, want));
  const FftPlanRef again = FftPlanCache::get_or_create(n);
  EXPECT_NE(again.get(), plan.get());
  CVec fresh = x;
  again->forward(*again, fresh.data(), n);
  EXPECT_TRUE(test::bits_equal(fresh, want));
}

// A thread's own level holds nodes, not tables: after eviction neither the process-wide map nor an idle thread
// that used the table keeps a reference to it.
TEST(TableBudget, AnIdleThreadKeepsNoEvictedTable) {
  const std::uint64_t n = std::uint64_t{1} << 18;
  const TwiddleTable held = stockham_twiddles_fwd(n);
  std::atomic<int> stage{0};
  std::thread idle([&] {
    EXPECT_TRUE(stockham_twiddles_fwd(n).same_as(held));  // now in this thread's level too
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    // The thread's level answers no more: it gets a new table, with the same values.
    const TwiddleTable t = stockham_twiddles_fwd(n);
    EXPECT_FALSE(t.same_as(held));
    EXPECT_EQ(std::memcmp(t.data(), held.data(), held.size() * sizeof(Complex64)), 0);
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_EQ(held.use_count(), 2u);  // the cache's and ours
  evict_all();
  EXPECT_EQ(held.use_count(), 1u);  // ours alone: the idle thread's level keeps nothing alive
  stage = 2;
  idle.join();
}

// Small twiddle tables are pinned (sub-transforms reach them by plain pointer): eviction leaves them.
TEST(TableBudget, PinnedTablesStay) {
  const TwiddleTable small = stockham_twiddles_fwd(kPinnedTwiddleLength);
  const TwiddleView view = stockham_twiddle_view(kPinnedTwiddleLength, Direction::Forward);
  evict_all();
  EXPECT_TRUE(stockham_twiddles_fwd(kPinnedTwiddleLength).same_as(small));
  EXPECT_EQ(stockham_twiddle_view(kPinnedTwiddleLength, Direction::Forward).data, view.data);
  // A longer view holds its table.
  const TwiddleView big = stockham_twiddle_view(2 * kPinnedTwiddleLength, Direction::Inverse);
  ASSERT_TRUE(big.keep);
  EXPECT_EQ(big.data, big.keep.data());
  evict_all();
  EXPECT_EQ(big.keep.use_count(), 1u);
}

// Threads transform lengths of every route at once while a tiny budget evicts all the time: the same bits as
// alone (tables are dropped and rebuilt under the threads' feet without a use after free or a mixed result).
TEST(TableBudget, ConcurrentTransformsUnderEviction) {
  const std::uint64_t lengths[] = {4096 * 3, 8192, 5 * 7 * 11 * 13, 4099, 2 * 3 * 1009, 361 * 16, 32768, 10007};
  std::vector<CVec> want;
  for (std::uint64_t n : lengths) want.push_back(forward(n));
  TableBudget::set_limit(64 << 10);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        for (std::size_t i = 0; i < std::size(lengths); ++i) {
          const std::size_t k = (i + static_cast<std::size_t>(t)) % std::size(lengths);
          if (!test::bits_equal(forward(lengths[k]), want[k])) ++mismatches;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(TableBudget::evictions(), 0u);
}

// A new entry is charged its record, the header of each of its arrays and every element: the bytes are computed
// here from the lengths, apart from the caches' own accounting.
TEST(TableBudget, AnEntryIsChargedItsRecordHeadersAndElements) {
  TableBudget::set_limit(std::size_t{1} << 40);  // nothing is evicted meanwhile
  constexpr std::size_t kRecord = TableBudget::kEntryOverhead;
  constexpr std::size_t kHeader = SharedArray<Complex64>::kHeaderBytes;
  static_assert(SharedArray<std::uint64_t>::kHeaderBytes == kHeader);
  constexpr std::size_t kC = sizeof(Complex64), kU = sizeof(std::uint64_t);
  constexpr std::uint64_t kPow2 = std::uint64_t{1} << 17, kPlanPow2 = std::uint64_t{1} << 18;
  constexpr std::uint64_t kRaderP = 2003;     // convolution in two halves of 1001 values
  constexpr std::uint64_t kPermP = 100'003;   // generator powers of p - 1 entries
  constexpr std::uint64_t kMixed = 85'085;    // 5 x 7 x 11 x 13 x 17: a plan with its own radix list
  const std::uint64_t g_inv = rader_generator(kRaderP).second;
  const std::size_t radices = radix_factors(kMixed)->size();
  struct Case {
    const char* what;
    std::function<void()> warm;  // the tables the entry's own build uses, charged beforehand
    std::function<void()> make;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"power-of-two twiddles", [] {}, [] { stockham_twiddles_fwd(kPow2); }, kRecord + kHeader + (kPow2 - 1) * kC},
      {"four-step matrix", [] {}, [] { four_step_twiddles_inv(3 << 16, 384, 512); },
       kRecord + kHeader + 384 * 512 * kC},
      {"half-turn twiddles", [] {}, [] { half_twiddles(5003); }, kRecord + kHeader + 5003 * kC},
      {"generator powers", [] {}, [] { generator_power_table(kPermP, rader_generator(kPermP).first); },
       kRecord + kHeader + (kPermP - 1) * kU},
      {"half kernels", [&] { rader_half_kernels_fwd({kRaderP, 0, g_inv}); },
       [&] { rader_half_kernels_inv({kRaderP, 1, g_inv}); }, kRecord + 2 * (kHeader + 1001 * kC)},
      {"power-of-two plan",
       [] {
         stockham_twiddles_fwd(kPlanPow2);
         stockham_twiddles_inv(kPlanPow2);
       },
       [] { FftPlanCache::get_or_create(kPlanPow2); },
       sizeof(FftPlan) + kRecord + 2 * (kHeader + (kPlanPow2 - 1) * kC)},
      {"mixed-radix plan", [] {}, [] { FftPlanCache::get_or_create(kMixed); },
       sizeof(FftPlan) + kRecord + kHeader + radices * kU},
  };
  for (const Case& c : cases) {
    c.warm();
    const std::size_t before = TableBudget::charged(), entries = TableBudget::entries();
    c.make();
    EXPECT_EQ(TableBudget::charged() - before, c.bytes) << c.what;
    EXPECT_EQ(TableBudget::entries(), entries + 1) << c.what;
  }
}

// Evicted nodes are freed, and the calling thread lets go of its own references at its next new length: after an
// eviction and one new length, the nodes alive and the thread's plans are those of one length again.
TEST(TableBudget, EvictedNodesAndThreadPlansGoAfterTheNextNewLength) {
  // Powers of two beyond the pinned sizes: each keeps a plan node and the nodes of its two twiddle tables.
  const auto run = [](std::uint64_t n) {
    const FftPlanRef plan = FftPlanCache::get_or_create(n);
    CVec x = test::random_values(n, 1);
    plan->forward(*plan, x.data(), n);
  };
  TableBudget::set_limit(std::size_t{1} << 40);  // evictions only where the test asks for them
  run(std::uint64_t{1} << 17);
  evict_all();
  run(std::uint64_t{1} << 18);
  const std::size_t nodes = cache_nodes_alive();
  EXPECT_EQ(FftPlanCache::thread_entries(), 1u);
  for (unsigned k = 19; k <= 20; ++k) run(std::uint64_t{1} << k);
  EXPECT_GT(cache_nodes_alive(), nodes);
  EXPECT_EQ(FftPlanCache::thread_entries(), 3u);
  evict_all();
  run(std::uint64_t{1} << 17);  // new again
  EXPECT_EQ(cache_nodes_alive(), nodes);
  EXPECT_EQ(FftPlanCache::thread_entries(), 1u);
}

// Lowering the limit evicts in as many batches as it takes: with entries for several batches, all of them used
// again since they were admitted (each passed over once first), none is left at limit 0.
TEST(TableBudget, ALimitOfZeroLeavesNoEntry) {
  for (int pass = 0; pass < 2; ++pass) {
    TableBudget::begin_use();
    for (std::uint64_t n = 5000; n < 5100; ++n) half_twiddles(n);
  }
  ASSERT_GE(TableBudget::entries(), 100u);
  TableBudget::begin_use();
  TableBudget::set_limit(0);
  EXPECT_EQ(TableBudget::entries(), 0u);
  EXPECT_EQ(TableBudget::charged(), 0u);
}

// A plan request ends with a trim: under a budget of one byte only the last transform's plan stays.
TEST(TableBudget, APlanRequestEndsWithATrim) {
  // The (pinned) tables of both lengths exist beforehand, so no table look-up inside the requests trims.
  for (std::uint64_t n : {1024u, 2048u}) {
    stockham_twiddles_fwd(n);
    stockham_twiddles_inv(n);
  }
  TableBudget::set_limit(1);
  forward(1024);
  forward(2048);
  EXPECT_EQ(FftPlanCache::size(), 1u);
}

// Large scratch slots follow the transforms: a repeated length keeps its buffer, a smaller next transform frees it.
TEST(ScratchPool, LargeSlotsThatTheLastTransformLeftIdleAreFreed) {
  const std::uint64_t big = std::uint64_t{1} << 19;  // 8 MiB of scratch, above what is always kept
  forward(big);
  FftScratchPool& pool = fft_scratch_pool(0);
  ASSERT_GE(pool.slot(0).capacity(), big);
  const Complex64* buffer = pool.slot(0).data();
  forward(big);
  EXPECT_EQ(pool.slot(0).data(), buffer);  // the same length: the same buffer
  forward(1000);   // starts a period after a transform that used the slot: kept
  EXPECT_GE(pool.slot(0).capacity(), big);
  forward(1000);   // the last transform used little of it: freed
  EXPECT_EQ(pool.slot(0).capacity(), 0u);
  // Small slots stay whatever their use.
  forward(4096);
  const std::size_t small = pool.slot(0).capacity();
  ASSERT_GT(small, 0u);
  forward(5);
  forward(5);
  EXPECT_EQ(pool.slot(0).capacity(), small);
}

}  // namespace
}  // namespace ostrel
