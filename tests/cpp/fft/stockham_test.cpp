#include "fft/stockham.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>

#include "fft/twiddles.hpp"
#include "platform/cpu.hpp"
#include "reference.hpp"
#include "failure_capture.hpp"

namespace ostrel {
namespace {

using test::CVec;

// Every backend the machine can run.
struct ForcedBackend {
  tavrel::Isa isa;
  const char* name;
};
std::vector<ForcedBackend> runnable_backends() {
  std::vector<ForcedBackend> out;
  for (tavrel::Isa i : tavrel::runnable_isas()) out.push_back({i, tavrel::isa_name(i)});
  return out;
}

TEST(StockhamSchedule, FixedArmsAndGeneralLoop) {
  StockhamPass p[32];
  auto sched = [&](unsigned k, bool vec) { return std::vector<StockhamPass>(p, p + stockham_schedule(k, vec, p)); };
  using V = std::vector<StockhamPass>;
  EXPECT_EQ(sched(1, false), (V{{2, 1}}));
  EXPECT_EQ(sched(3, false), (V{{8, 1}}));
  EXPECT_EQ(sched(3, true), (V{{4, 1}, {2, 4}}));
  EXPECT_EQ(sched(4, true), (V{{16, 1}}));
  EXPECT_EQ(sched(4, false), (V{{8, 1}, {2, 8}}));
  EXPECT_EQ(sched(7, true), (V{{8, 1}, {8, 8}, {2, 64}}));
  EXPECT_EQ(sched(12, true), (V{{8, 1}, {8, 8}, {8, 64}, {8, 512}}));
  EXPECT_EQ(sched(13, true), (V{{8, 1}, {8, 8}, {8, 64}, {16, 512}}));
  EXPECT_EQ(sched(13, false), (V{{8, 1}, {8, 8}, {8, 64}, {8, 512}, {2, 4096}}));
  EXPECT_EQ(sched(16, true), (V{{8, 1}, {8, 8}, {8, 64}, {8, 512}, {16, 4096}}));
  EXPECT_EQ(sched(21, true), (V{{8, 1}, {8, 8}, {8, 64}, {8, 512}, {8, 4096}, {8, 32768}, {4, 262144}, {2, 1048576}}));
  EXPECT_EQ(sched(19, true), (V{{8, 1}, {8, 8}, {8, 64}, {8, 512}, {8, 4096}, {16, 32768}}));
}

// Every length 2 .. 2^14 on every backend, both directions, against the long-double DFT (up to 2^10) and by
// round trip. The twiddles come from a recurrence per stage, so the error grows with n.
TEST(StockhamTransform, MatchesReferenceOnEveryBackend) {
  for (unsigned k = 1; k <= 14; ++k) {
    const std::uint64_t n = std::uint64_t{1} << k;
    const double tol = 1e-14 + 4e-17 * static_cast<double>(n);
    for (Direction dir : {Direction::Forward, Direction::Inverse}) {
      const TwiddleTable tw = stockham_twiddles(n, dir);
      const TwiddleTable back = stockham_twiddles(n, dir == Direction::Forward ? Direction::Inverse : Direction::Forward);
      const CVec x = test::random_values(n, 7 * k + static_cast<unsigned>(dir));
      const CVec want = n <= 1024 ? test::reference_dft(x, dir == Direction::Forward ? -1 : 1) : CVec{};
      for (const ForcedBackend& b : runnable_backends()) {
        CVec data = x, scratch(n);
        stockham_transform(b.isa, data.data(), n, scratch.data(), n, tw.data(), tw.size());
        if (!want.empty()) {
          EXPECT_LT(test::relative_error(data, want), tol) << b.name << " n=" << n;
        }
        stockham_transform(b.isa, data.data(), n, scratch.data(), n, back.data(), back.size());
        for (Complex64& v : data) v = {v.re / static_cast<double>(n), v.im / static_cast<double>(n)};
        EXPECT_LT(test::relative_error(data, x), tol) << b.name << " n=" << n;
      }
    }
  }
}

// A fused pass equals its radix-2 stages run one after another with the fused product, bit for bit; the scalar
// passes equal the term-by-term stages. Shapes cover wide, narrow and the one-value fallback.
TEST(StockhamPass, ComposedPassEqualsItsStagesBitForBit) {
  struct Shape {
    int radix;
    std::uint64_t n;
    std::uint64_t l;
  };
  const Shape shapes[] = {{2, 2, 1},     {2, 64, 8},   {2, 128, 64},  {2, 16, 8},    {4, 8, 2},     {4, 256, 64},
                          {4, 64, 4},    {4, 4096, 1024}, {8, 8, 1},  {8, 512, 64},  {8, 1024, 64}, {8, 256, 8},
                          {8, 4096, 64}, {8, 2048, 8}, {8, 64, 8},    {16, 16, 1},   {16, 2048, 128}, {16, 512, 32},
                          {16, 8192, 4}, {2, 8, 4},    {4, 16, 4},    {8, 16, 2},    {16, 32, 2}};
  for (const ForcedBackend& b : runnable_backends()) {
    const bool fused = b.isa != tavrel::Isa::Baseline;
    for (const Shape& s : shapes) {
      if (s.radix == 8 && s.l == 1 && fused && s.n >= 16) continue;  // the first pass rotates exactly
      for (Direction dir : {Direction::Forward, Direction::Inverse}) {
        const TwiddleTable tw = stockham_twiddles(s.n, dir);
        const CVec x = test::random_values(s.n, static_cast<std::uint32_t>(s.n + s.l + s.radix));
        CVec got(s.n);
        stockham_pass(b.isa, s.radix, x.data(), s.n, got.data(), s.l, tw.data(), tw.size());
        CVec cur = x, next(s.n);
        for (std::uint64_t h = s.l; h < s.l * static_cast<std::uint64_t>(s.radix); h *= 2) {
          stockham_radix2_stage(cur.data(), s.n, next.data(), h, tw.data(), fused);
          std::swap(cur, next);
        }
        EXPECT_TRUE(test::bits_equal(got, cur)) << b.name << " radix " << s.radix << " n=" << s.n << " l=" << s.l;
      }
    }
  }
}

// The first radix-8 pass applies +-i exactly: equal to the stages up to rounding, and exactly the rotation for
// an impulse.
TEST(StockhamPass, FirstRadix8PassRotatesByTheTableSign) {
  for (const ForcedBackend& b : runnable_backends()) {
    if (b.isa == tavrel::Isa::Baseline) continue;
    for (Direction dir : {Direction::Forward, Direction::Inverse}) {
      const std::uint64_t n = 64;
      const TwiddleTable tw = stockham_twiddles(n, dir);
      const CVec x = test::random_values(n, 3);
      CVec got(n);
      stockham_pass(b.isa, 8, x.data(), n, got.data(), 1, tw.data(), tw.size());
      CVec cur = x, next(n);
      for (std::uint64_t h = 1; h < 8; h *= 2) {
        stockham_radix2_stage(cur.data(), n, next.data(), h, tw.data(), true);
        std::swap(cur, next);
      }
      EXPECT_LT(test::relative_error(got, cur), 1e-15);
      // Column 0 holding x[2s] = 1 (s = n/8): output p is e^(-+ 2 pi i 2p/8) = (-+i)^p, exactly.
      CVec imp(n), out(n);
      imp[2 * n / 8] = {1.0, 0.0};
      stockham_pass(b.isa, 8, imp.data(), n, out.data(), 1, tw.data(), tw.size());
      const double s = dir == Direction::Forward ? -1.0 : 1.0;
      EXPECT_EQ(out[n / 8], (Complex64{0.0, s}));
      EXPECT_EQ(out[2 * n / 8], (Complex64{-1.0, 0.0}));
    }
  }
}

TEST(StockhamTransform, SmallLengthsTouchNothingAndShortTablesFailBeforeAnyPass) {
  CVec data = {{5.0, 6.0}}, scratch = {{7.0, 8.0}};
  stockham_transform(tavrel::Isa::Baseline, data.data(), 1, scratch.data(), 1, nullptr, 0);
  EXPECT_EQ(data[0], (Complex64{5.0, 6.0}));
  EXPECT_EQ(scratch[0], (Complex64{7.0, 8.0}));

  const TwiddleTable tw = stockham_twiddles_fwd(32);
  CVec x = test::random_values(32, 1), keep = x, s(32);
  const std::string msg = failure_text([&] { stockham_transform(tavrel::Isa::Baseline, x.data(), 32, s.data(), 32, tw.data(), 6); });
  EXPECT_EQ(msg, "range end index 7 out of range for slice of length 6");
  EXPECT_TRUE(test::bits_equal(x, keep));
}

TEST(StockhamDispatch, ChoosesTheBackendByLengthAndFeatures) {
  const auto have = orlix::platform::detected_cpu_features();
  {
    tavrel::ScopedIsa scoped(tavrel::Isa::Baseline);
    EXPECT_EQ(stockham_backend_for(1024), tavrel::Isa::Baseline);
  }
  if (have.avx512f && have.avx512dq) {
    tavrel::ScopedIsa scoped(tavrel::Isa::Avx512);
    EXPECT_EQ(stockham_backend_for(1024), tavrel::Isa::Avx2);
    EXPECT_EQ(stockham_backend_for(4096), tavrel::Isa::Avx2);
    EXPECT_EQ(stockham_backend_for(2048), tavrel::Isa::Avx512);
    EXPECT_EQ(stockham_backend_for(1 << 16), tavrel::Isa::Avx512);
  }
  // AVX-512F without DQ never reaches the 512-bit backend.
  orlix::platform::CpuFeatures f_only = orlix::platform::CpuFeatures::avx512();
  f_only.avx512dq = false;
  orlix::platform::ScopedCpuFeatures scoped(f_only);
  EXPECT_NE(stockham_backend_for(2048), tavrel::Isa::Avx512);
}

}  // namespace
}  // namespace ostrel
