// Transposes, the four-step transform, the sub-transform dispatch, the planner, the plan cache and the entry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "evict.hpp"
#include "failure_capture.hpp"
#include "fft/dispatch.hpp"
#include "fft/entry.hpp"
#include "fft/four_step.hpp"
#include "fft/plan.hpp"
#include "fft/stockham.hpp"
#include "fft/transpose.hpp"
#include "fft/twiddles.hpp"
#include "reference.hpp"

namespace ostrel {
namespace {

using test::CVec;

TEST(Transpose, OutOfPlaceAndSquareInPlace) {
  for (auto [r, c] : {std::pair<std::uint64_t, std::uint64_t>{17, 33}, {1, 5}, {5, 1}, {16, 16}, {31, 2}}) {
    const CVec src = test::random_values(r * c, static_cast<std::uint32_t>(r + c));
    CVec dst(r * c);
    transpose_complex(src.data(), src.size(), dst.data(), dst.size(), r, c);
    for (std::uint64_t i = 0; i < r; ++i)
      for (std::uint64_t j = 0; j < c; ++j) ASSERT_EQ(dst[j * r + i], src[i * c + j]);
  }
  for (std::uint64_t s : {1u, 16u, 17u, 40u}) {
    const CVec src = test::random_values(s * s, static_cast<std::uint32_t>(s));
    CVec a = src;
    transpose_square_in_place(a.data(), a.size(), s);
    for (std::uint64_t i = 0; i < s; ++i)
      for (std::uint64_t j = 0; j < s; ++j) ASSERT_EQ(a[j * s + i], src[i * s + j]);
    transpose_square_in_place(a.data(), a.size(), s);
    EXPECT_TRUE(test::bits_equal(a, src));
  }
  CVec src(12), dst(11);
  EXPECT_EQ(failure_text([&] { transpose_complex(src.data(), 12, dst.data(), 11, 3, 4); }),
            "index out of bounds: the len is 11 but the index is 11");
}

TEST(FourStep, SquareAndRectangularSplitsAgreeWithTheEngine) {
  // 4096 = 64 x 64 (square, in-place final transpose) and 8192 = 64 x 128 (through scratch); both directions.
  for (auto [n, n1, n2] : {std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{4096, 64, 64}, {8192, 64, 128}}) {
    for (Direction dir : {Direction::Forward, Direction::Inverse}) {
      const TwiddleTable t1 = stockham_twiddles(n1, dir), t2 = stockham_twiddles(n2, dir), tn = stockham_twiddles(n, dir);
      const FourStepTwiddleMatrix w = build_four_step_twiddles(n, n1, n2, dir);
      const CVec x = test::random_values(n, static_cast<std::uint32_t>(n));
      CVec data = x, scratch(n);
      const FourStepContext ctx{data.data(), n, n1, n2, false, t1.data(), t1.size(), w.data(), w.size(), t2.data(), t2.size()};
      four_step_fft(ctx, scratch.data(), n);
      CVec want = x, s2(n);
      stockham_transform(tavrel::Isa::Baseline, want.data(), n, s2.data(), n, tn.data(), tn.size());
      EXPECT_LT(test::relative_error(data, want), 1e-13) << n;
    }
  }
}

TEST(SubfftDispatch, EveryRouteTransformsItsLength) {
  // Codelet lengths, powers of two on each route (leaves, split, Stockham with pooled scratch, four-step serial and
  // parallel) and lengths without a codelet.
  for (std::uint64_t n : {1u, 2u, 3u, 8u, 16u, 32u, 64u, 128u, 200u, 484u, 2048u, 4096u, 8192u, 16384u, 65536u, 57u, 59u,
                          361u, 1000u}) {
    const CVec x = test::random_values(n, static_cast<std::uint32_t>(n));
    for (int sign : {-1, 1}) {
      CVec got = x;
      subfft_dispatch(got.data(), n, sign < 0 ? Direction::Forward : Direction::Inverse);
      if (n <= 4096) {
        EXPECT_LT(test::relative_error(got, test::reference_dft(x, sign)), 1e-12) << n;
      } else {
        subfft_dispatch(got.data(), n, sign < 0 ? Direction::Inverse : Direction::Forward);
        for (Complex64& v : got) v = {v.re / static_cast<double>(n), v.im / static_cast<double>(n)};
        EXPECT_LT(test::relative_error(got, x), 1e-13 + 1e-16 * static_cast<double>(n)) << n;  // twiddles by recurrence
      }
    }
  }
  CVec keep = test::random_values(485, 1), data = keep;
  EXPECT_FALSE(codelet_dispatch_fwd(data.data(), 485));
  EXPECT_TRUE(test::bits_equal(keep, data));
  CVec two = {{1.0, 2.0}, {3.0, 5.0}};
  EXPECT_TRUE(codelet_dispatch_inv_scaled(two.data(), 2));
  EXPECT_EQ(two[0], (Complex64{2.0, 3.5}));
  EXPECT_EQ(two[1], (Complex64{-1.0, -1.5}));
}

TEST(SubfftDispatch, TablesAndScaling) {
  EXPECT_EQ(codelet_lengths().size(), 85u);
  EXPECT_TRUE(has_codelet(56));
  EXPECT_FALSE(has_codelet(57));
  EXPECT_TRUE(is_large_codelet_size(484));
  EXPECT_FALSE(is_large_codelet_size(64));
  auto list = [](std::uint64_t n) {
    const auto l = static_radix_list(n);
    return l ? std::vector<std::uint64_t>(l->begin(), l->end()) : std::vector<std::uint64_t>{};
  };
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(list(24), (V{4, 2, 3}));
  EXPECT_EQ(list(90), (V{2, 3, 3, 5}));
  EXPECT_EQ(list(169), (V{13, 13}));
  EXPECT_EQ(list(360), (V{4, 2, 3, 3, 5}));
  EXPECT_EQ(list(432), (V{4, 4, 3, 3, 3}));
  EXPECT_EQ(list(960), (V{4, 4, 4, 3, 5}));
  EXPECT_EQ(list(200), (V{4, 2, 5, 5}));
  EXPECT_EQ(list(114), V{});
  EXPECT_EQ(list(2048), V{});
  EXPECT_EQ(*fixed_good_thomas_split(57), (GoodThomasSplit{3, 19}));
  EXPECT_EQ(*fixed_good_thomas_split(511), (GoodThomasSplit{73, 7}));
  EXPECT_FALSE(fixed_good_thomas_split(64));
  CVec v = {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}, {7.0, 8.0}};
  scale_by_inverse_length(v.data(), 3, 4);
  EXPECT_EQ(v[2], (Complex64{1.25, 1.5}));
  EXPECT_EQ(v[3], (Complex64{7.0, 8.0}));
  scale_by_inverse_length(v.data(), 0, 4);
  EXPECT_EQ(v[0], (Complex64{0.25, 0.5}));
}

TEST(Planner, ClassesOfTheLengths) {
  const std::pair<std::uint64_t, FftAlgorithm> cases[] = {
      {0, FftAlgorithm::Trivial},      {1, FftAlgorithm::Trivial},      {2, FftAlgorithm::Stockham},
      {128, FftAlgorithm::Stockham},   {2048, FftAlgorithm::Stockham},  {144, FftAlgorithm::MixedRadix},
      {180, FftAlgorithm::MixedRadix}, {36, FftAlgorithm::MixedRadix},  {48, FftAlgorithm::MixedRadix},
      {72, FftAlgorithm::Codelet},     {3, FftAlgorithm::Codelet},      {53, FftAlgorithm::Codelet},
      {57, FftAlgorithm::GoodThomas},  {59, FftAlgorithm::Rader},       {61, FftAlgorithm::Rader},
      {58, FftAlgorithm::Codelet},     {63, FftAlgorithm::Codelet},     {361, FftAlgorithm::Rader},
      {289, FftAlgorithm::MixedRadix}, {1000, FftAlgorithm::MixedRadix}, {511, FftAlgorithm::GoodThomas}};
  for (const auto& [n, want] : cases) EXPECT_EQ(classify_length(n), want) << n;

  const FftPlan p176 = plan_for_length(176);
  EXPECT_EQ(std::vector<std::uint64_t>(p176.radices.begin(), p176.radices.end()), (std::vector<std::uint64_t>{11, 4, 4}));
  const FftPlan p385 = plan_for_length(385);
  EXPECT_EQ(std::vector<std::uint64_t>(p385.radices.begin(), p385.radices.end()), (std::vector<std::uint64_t>{11, 5, 7}));
  const FftPlan p1000 = plan_for_length(1000);
  ASSERT_TRUE(p1000.owned_radices);
  EXPECT_FALSE(p1000.owned_radices.same_as(*radix_factors(1000)));  // an owned copy
  EXPECT_EQ(std::vector<std::uint64_t>(p1000.radices.begin(), p1000.radices.end()), (std::vector<std::uint64_t>{5, 5, 5, 4, 2}));
  const FftPlan p57 = plan_for_length(57);
  EXPECT_EQ(p57.n1, 19u);
  EXPECT_EQ(p57.n2, 3u);
  for (std::uint64_t n : {2u, 4u, 1024u, 2048u}) {
    const FftPlan p = plan_for_length(n);
    EXPECT_TRUE(p.forward_twiddles && p.inverse_twiddles) << n;
  }
}

// Every plan kernel: forward and scaled inverse against the reference, and a codelet kernel ignores other lengths.
TEST(PlanKernels, EveryClassTransformsAndScales) {
  for (std::uint64_t n : {0u, 1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 512u, 2048u, 3u, 5u, 6u, 7u, 17u, 28u, 120u, 484u,
                          36u, 57u, 59u, 1000u}) {
    const FftPlanRef plan = FftPlanCache::get_or_create(n);
    const CVec x = test::random_values(n, static_cast<std::uint32_t>(n + 3));
    CVec f = x, i = x, u = x;
    plan->forward(*plan, f.data(), n);
    plan->inverse_scaled(*plan, i.data(), n);
    plan->inverse_unscaled(*plan, u.data(), n);
    if (n < 2) {
      EXPECT_TRUE(test::bits_equal(f, x) && test::bits_equal(i, x) && test::bits_equal(u, x));
      continue;
    }
    EXPECT_LT(test::relative_error(f, test::reference_dft(x, -1)), 1e-12) << n;
    CVec want = test::reference_dft(x, 1);
    EXPECT_LT(test::relative_error(u, want), 1e-12) << n;
    for (Complex64& v : want) v = {v.re / static_cast<double>(n), v.im / static_cast<double>(n)};
    EXPECT_LT(test::relative_error(i, want), 1e-12) << n;
  }
  const FftPlanRef p28 = FftPlanCache::get_or_create(28);
  CVec other = test::random_values(30, 2), keep = other;
  p28->forward(*p28, other.data(), 30);
  EXPECT_TRUE(test::bits_equal(other, keep));
  // n = 512: the scaled inverse of an impulse is 1/512 everywhere.
  const FftPlanRef p512 = FftPlanCache::get_or_create(512);
  CVec imp(512);
  imp[0] = {1.0, 0.0};
  p512->inverse_scaled(*p512, imp.data(), 512);
  for (const Complex64& v : imp) ASSERT_EQ(v, (Complex64{0.001953125, 0.0}));
  // Powers of two up to 64 normalise by the complex product: an infinite real part makes the imaginary part NaN.
  const FftPlanRef p32 = FftPlanCache::get_or_create(32);
  CVec inf(32);
  inf[0] = {std::numeric_limits<double>::infinity(), 0.0};
  p32->inverse_scaled(*p32, inf.data(), 32);
  EXPECT_TRUE(std::isnan(inf[0].im));
}

TEST(PlanCache, OnePlanPerLengthAcrossThreads) {
  const std::uint64_t n = 4 * 4 * 4 * 3 * 7 * 11;  // new to this process
  const std::size_t before = FftPlanCache::size();
  std::vector<FftPlanRef> got(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = FftPlanCache::get_or_create(n); });
  for (std::thread& t : threads) t.join();
  for (const FftPlanRef& p : got) EXPECT_EQ(p.get(), got[0].get());
  EXPECT_EQ(FftPlanCache::size(), before + 1);
  // A, B, A on one thread: the same records.
  const FftPlanRef a = FftPlanCache::get_or_create(96), b = FftPlanCache::get_or_create(97);
  EXPECT_EQ(FftPlanCache::get_or_create(96).get(), a.get());
  EXPECT_NE(a.get(), b.get());
}

// ---- plans built with no lock held ---------------------------------------------------------------------------
//
// The build hook runs on the thread that builds a plan, where the build happens: a hook that does not return
// holds that build midway.

// Each test plans a power of two of its own, with tables beyond the pinned sizes, after evicting every plan (so
// the length is new to the process).

// The transform of n through its plan, against the long-double reference (at 16 bins).
void expect_transforms(std::uint64_t n) {
  const FftPlanRef plan = FftPlanCache::get_or_create(n);
  const CVec x = test::random_values(n, static_cast<std::uint32_t>(n));
  CVec f = x;
  plan->forward(*plan, f.data(), n);
  EXPECT_LT(test::sampled_error(x, f, -1, 16), 1e-12) << n;
}

// While a large power of two is being planned, another thread plans and transforms lengths of every class (a
// power of two among them, whose tables are built at planning time too): the build holds no lock they need.
TEST(PlanCache, OtherLengthsArePlannedWhileALargePlanIsBuilt) {
  static constexpr std::uint64_t kBigPow2 = std::uint64_t{1} << 17;
  test::evict_all();
  static std::atomic<int> others_done{0};
  FftPlanCache::set_build_hook([](std::uint64_t n) {
    if (n != kBigPow2) return;
    // The build of kBigPow2 does not go on before the other thread is through.
    std::thread([] {
      for (std::uint64_t m : {4096u, 1000u, 1009u, 57u}) expect_transforms(m);
      others_done = 1;
    }).join();
  });
  const FftPlanRef big = FftPlanCache::get_or_create(kBigPow2);
  FftPlanCache::set_build_hook(nullptr);
  EXPECT_EQ(others_done.load(), 1);
  ASSERT_TRUE(big->forward_twiddles && big->inverse_twiddles);
  expect_transforms(kBigPow2);
}

// Threads that ask for a length being built wait for that build: the tables of a length are built once.
TEST(PlanCache, ALengthBeingBuiltIsWaitedForNotBuiltAgain) {
  static constexpr std::uint64_t kBigPow2 = std::uint64_t{1} << 18;
  test::evict_all();
  static std::atomic<int> builds{0};
  static FftPlanRef second;
  static std::thread waiter;
  FftPlanCache::set_build_hook([](std::uint64_t n) {
    if (n != kBigPow2 || ++builds != 1) return;
    waiter = std::thread([] { second = FftPlanCache::get_or_create(kBigPow2); });
    // Held until the other thread waits for this build (or, were it not to wait, builds the length itself).
    while (FftPlanCache::waiting() == 0 && builds.load() == 1) std::this_thread::yield();
  });
  const FftPlanRef first = FftPlanCache::get_or_create(kBigPow2);
  waiter.join();
  FftPlanCache::set_build_hook(nullptr);
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(FftPlanCache::waiting(), 0u);
  second.reset();
}

// A build that fails leaves nothing behind: the next request of the length builds it.
TEST(PlanCache, AFailedBuildIsBuiltAgainByTheNextRequest) {
  static constexpr std::uint64_t kBigPow2 = std::uint64_t{1} << 19;
  test::evict_all();
  static std::atomic<int> builds{0};
  FftPlanCache::set_build_hook([](std::uint64_t n) {
    if (n == kBigPow2 && ++builds == 1) orlix::invariant_failure("build failed");
  });
  const std::size_t plans = FftPlanCache::size();
  EXPECT_EQ(failure_text([] { FftPlanCache::get_or_create(kBigPow2); }), "build failed");
  EXPECT_EQ(FftPlanCache::size(), plans);
  std::thread([] { expect_transforms(kBigPow2); }).join();  // another thread, which would wait for a left mark
  EXPECT_TRUE(FftPlanCache::get_or_create(kBigPow2)->forward_twiddles);
  FftPlanCache::set_build_hook(nullptr);
  EXPECT_EQ(builds.load(), 2);
}

// Eight threads ask, round after round, for a length whose every build fails and for lengths new to the process
// (the plans are evicted every 64 rounds): the marks of the lengths being built are read and changed under the
// plan map's lock only, on the failure path as on the others. The thread sanitizer step runs this.
TEST(PlanCache, FailingBuildsBesideFreshLengthsOnManyThreads) {
  static constexpr std::uint64_t kFailing = 999'983;  // a prime, never requested elsewhere
  static constexpr int kThreads = 8, kRounds = 10'000;
  test::evict_all();
  static std::atomic<std::uint64_t> failed_builds{0};
  FftPlanCache::set_build_hook([](std::uint64_t n) {
    if (n != kFailing) return;
    failed_builds.fetch_add(1, std::memory_order_relaxed);
    orlix::invariant_failure("build failed");
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (t == 0 && r % 64 == 63) test::evict_all();
        if (failure_text([] { FftPlanCache::get_or_create(kFailing); }) != "build failed") wrong.fetch_add(1);
        const std::uint64_t n = 16 + static_cast<std::uint64_t>(r % 64) * kThreads + static_cast<std::uint64_t>(t);
        if (FftPlanCache::get_or_create(n)->n != n) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  FftPlanCache::set_build_hook(nullptr);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed_builds.load(), std::uint64_t{kThreads} * kRounds);  // no request waited on a mark left behind
  EXPECT_EQ(FftPlanCache::waiting(), 0u);
  EXPECT_EQ(FftPlanCache::get_or_create(kFailing)->n, kFailing);
}

TEST(Entry, InlineLengthsAndErrors) {
  const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
  const auto f = fft_1d_slice_typed(x);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)[0], (Complex64{10.0, 0.0}));
  EXPECT_EQ((*f)[1], (Complex64{-2.0, 2.0}));
  EXPECT_EQ((*f)[2], (Complex64{-2.0, 0.0}));
  EXPECT_EQ((*f)[3], (Complex64{-2.0, -2.0}));
  const auto back = ifft_1d_slice_typed(std::span<const Complex64>(f->data(), f->size()));
  ASSERT_TRUE(back.has_value());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*back)[i], x[i]);
  for (std::size_t n = 1; n <= 70; ++n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<double>(i * i + 1));
    const auto t = fft_1d_slice_typed(v);
    CVec cx(n);
    for (std::size_t i = 0; i < n; ++i) cx[i] = {v[i], 0.0};
    EXPECT_LT(test::relative_error(CVec(t->begin(), t->end()), test::reference_dft(cx, -1)), 1e-13) << n;
    const auto r = ifft_1d_slice_typed(std::span<const Complex64>(t->data(), t->size()));
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR((*r)[i], v[i], 1e-13) << n;
  }
  const auto e = fft_1d_slice_typed(std::span<const double>());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().debug(), "Validation { field: \"n\", value: \"0\", constraint: \"must be > 0\" }");
  EXPECT_FALSE(ifft_1d_slice_typed(std::span<const Complex64>()).has_value());
}

}  // namespace
}  // namespace ostrel
