// Slice kernels of every member against a scalar model of their lane tree / lane scheme, bit for bit, plus the
// worked examples whose results differ between lane counts.
#include "simd/slice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "platform/cpu.hpp"

namespace {

using tavrel::ConstSlice;
using tavrel::MutSlice;
using tavrel::SimdStatus;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of the kernel table per instruction set this machine runs: each row must follow the model of its own
// lane count.
struct Member : tavrel::SliceKernels {
  const char* name;
};

std::vector<Member> members() {
  std::vector<Member> out;
  for (tavrel::Isa i : tavrel::runnable_isas()) out.push_back({tavrel::kSliceKernels[i], tavrel::isa_name(i)});
  return out;
}

const Member* member(std::size_t lanes) {
  static const auto ms = members();
  for (auto& m : ms)
    if (m.lanes == lanes) return &m;
  return nullptr;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// ---- scalar models of the lane tree and the lane scheme, written per index -----------------------------------

double fold(std::vector<double> t) {
  for (std::size_t w = t.size(); w > 1; w /= 2)
    for (std::size_t i = 0; i < w / 2; ++i) t[i] = t[i] + t[i + w / 2];
  return t[0];
}

double model_sum(const std::vector<double>& x, std::size_t W) {
  const std::size_t n = x.size();
  std::vector<double> t(W, 0.0);
  std::size_t i = 0;
  if (n >= 4 * W) {
    std::vector<std::vector<double>> acc(4, std::vector<double>(W));
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t j = 0; j < W; ++j) acc[k][j] = x[k * W + j];
    for (i = 4 * W; i + 4 * W <= n; i += 4 * W)
      for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t j = 0; j < W; ++j) acc[k][j] = acc[k][j] + x[i + k * W + j];
    for (std::size_t j = 0; j < W; ++j) t[j] = ((acc[0][j] + acc[1][j]) + acc[2][j]) + acc[3][j];
  }
  for (; i + W <= n; i += W)
    for (std::size_t j = 0; j < W; ++j) t[j] = t[j] + x[i + j];
  double s = fold(t);
  for (; i < n; ++i) s = s + x[i];
  return s;
}

double model_dot(const std::vector<double>& a, const std::vector<double>& b, std::size_t W) {
  const std::size_t n = a.size();
  if (n < W) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
  }
  std::vector<double> t(W);
  std::size_t i = 0;
  if (n >= 4 * W) {
    std::vector<std::vector<double>> acc(4, std::vector<double>(W));
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t j = 0; j < W; ++j) acc[k][j] = a[k * W + j] * b[k * W + j];
    for (i = 4 * W; i + 4 * W <= n; i += 4 * W)
      for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t j = 0; j < W; ++j) acc[k][j] = std::fma(a[i + k * W + j], b[i + k * W + j], acc[k][j]);
    for (std::size_t j = 0; j < W; ++j) t[j] = ((acc[0][j] + acc[1][j]) + acc[2][j]) + acc[3][j];
  } else {
    for (std::size_t j = 0; j < W; ++j) t[j] = a[j] * b[j];
    i = W;
  }
  for (; i + W <= n; i += W)
    for (std::size_t j = 0; j < W; ++j) t[j] = std::fma(a[i + j], b[i + j], t[j]);
  double s = fold(t);
  for (; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

double model_extreme(const std::vector<double>& x, std::size_t W, bool greater) {
  auto beats = [greater](double p, double q) { return greater ? p > q : p < q; };
  auto step = [&](double v, double e) { return beats(v, e) ? v : e; };
  const double start = greater ? -kInf : kInf;
  const std::size_t n = x.size();
  std::vector<double> t(W, start);
  std::size_t i = 0;
  if (n >= 4 * W) {
    std::vector<std::vector<double>> acc(4, std::vector<double>(W));
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t j = 0; j < W; ++j) acc[k][j] = x[k * W + j];
    for (i = 4 * W; i + 4 * W <= n; i += 4 * W)
      for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t j = 0; j < W; ++j) acc[k][j] = step(acc[k][j], x[i + k * W + j]);
    for (std::size_t j = 0; j < W; ++j) t[j] = step(step(acc[0][j], acc[1][j]), step(acc[2][j], acc[3][j]));
  }
  for (; i + W <= n; i += W)
    for (std::size_t j = 0; j < W; ++j) t[j] = step(t[j], x[i + j]);
  double m = start;
  for (double v : t)
    if (beats(v, m)) m = v;
  for (; i < n; ++i)
    if (beats(x[i], m)) m = x[i];
  return m;
}

std::vector<double> random_values(std::mt19937_64& rng, std::size_t n, double nan_rate) {
  // Wide exponent range and both signs, so that any change of summation order shows in the bits.
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-30, 30);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::vector<double> v(n);
  for (auto& x : v) x = coin(rng) < nan_rate ? kNaN : std::ldexp(mant(rng), expo(rng));
  return v;
}

const std::size_t kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 15, 16, 17, 31, 32, 33, 39, 40, 47, 63, 64, 65, 100, 129, 1000, 4099};

TEST(SliceMembers, ReductionsFollowTheirLaneTreeBitForBit) {
  std::mt19937_64 rng(7);
  for (const auto& m : members()) {
    for (std::size_t n : kLengths) {
      const auto a = random_values(rng, n, 0.0);
      const auto b = random_values(rng, n, 0.0);
      const auto withnan = random_values(rng, n, 0.1);
      EXPECT_EQ(bits(m.sum(a)), bits(model_sum(a, m.lanes))) << m.name << " sum n=" << n;
      auto d = m.dot(a, b);
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(bits(*d), bits(model_dot(a, b, m.lanes))) << m.name << " dot n=" << n;
      for (const auto* x : {&a, &withnan}) {
        EXPECT_EQ(bits(m.max(*x)), bits(model_extreme(*x, m.lanes, true))) << m.name << " max n=" << n;
        EXPECT_EQ(bits(m.min(*x)), bits(model_extreme(*x, m.lanes, false))) << m.name << " min n=" << n;
        EXPECT_FALSE(std::isnan(m.max(*x)));
      }
    }
  }
}

TEST(SliceMembers, WorkedExamplesDifferByLaneCount) {
  struct Case {
    const char* what;
    std::vector<double> x;
    double (*pick)(const Member&, ConstSlice);
    double lanes2, lanes4, lanes8;
  };
  auto sum = [](const Member& m, ConstSlice x) { return m.sum(x); };
  auto max = [](const Member& m, ConstSlice x) { return m.max(x); };
  auto min = [](const Member& m, ConstSlice x) { return m.min(x); };
  std::vector<double> sixty_four(64, 1.0);
  sixty_four[5] = 100.0;
  sixty_four[37] = kNaN;
  std::vector<double> sixty_four_min = sixty_four;
  sixty_four_min[5] = -100.0;
  const Case cases[] = {
      {"sum cancels in a lane or fold", {1e16, 1, -1e16, 1}, sum, 2.0, 2.0, 1.0},
      {"sum of -0 starts at +0", {-0.0}, sum, 0.0, 0.0, 0.0},
      {"sum empty", {}, sum, 0.0, 0.0, 0.0},
      {"max empty", {}, max, -kInf, -kInf, -kInf},
      {"min empty", {}, min, kInf, kInf, kInf},
      {"max NaN", {kNaN}, max, -kInf, -kInf, -kInf},
      {"max NaN NaN", {kNaN, kNaN}, max, -kInf, -kInf, -kInf},
      {"min NaN", {kNaN}, min, kInf, kInf, kInf},
      {"max skips NaN", {1, kNaN, 3}, max, 3, 3, 3},
      {"min skips NaN", {-1, kNaN, -3}, min, -3, -3, -3},
      {"max NaN discards a lane", {5, 0, kNaN, 0, 1, 0}, max, 1, 5, 5},
      {"min NaN discards a lane", {-5, 0, kNaN, 0, -1, 0}, min, -1, -5, -5},
      // element 37 shares a lane with element 5 on every member (37 = 5 + 32, one group later)
      {"max NaN discards 100 in its lane", sixty_four, max, 1, 1, 1},
      {"min NaN discards -100 in its lane", sixty_four_min, min, 1, 1, 1},
  };
  for (const auto& c : cases) {
    for (std::size_t lanes : {2, 4, 8}) {
      const Member* m = member(lanes);
      if (m == nullptr) continue;
      const double want = lanes == 2 ? c.lanes2 : lanes == 4 ? c.lanes4 : c.lanes8;
      EXPECT_EQ(bits(c.pick(*m, c.x)), bits(want)) << c.what << " on " << m->name;
    }
  }
}

TEST(SliceMembers, DotLengthsAndEmpty) {
  const std::vector<double> one = {1.0};
  for (const auto& m : members()) {
    auto bad = m.dot(ConstSlice(), one);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), SimdStatus::LengthMismatch);
    auto empty = m.dot(ConstSlice(), ConstSlice());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(bits(*empty), bits(0.0));
  }
}

TEST(SliceMembers, AxpyFusesTheVectorPartOnly) {
  // x*alpha + y where the fused and unfused results differ: (1 + 2^-30)^2 - (1 + 2^-29) = 2^-60 exactly when fused,
  // 0 when the product is rounded first.
  const double e = std::ldexp(1.0, -30);
  const double alpha = 1.0 + e;
  const double fused = std::ldexp(1.0, -60);
  std::mt19937_64 rng(11);
  for (const auto& m : members()) {
    for (std::size_t n : kLengths) {
      std::vector<double> x(n, 1.0 + e), y(n, -(1.0 + 2 * e));
      ASSERT_EQ(m.axpy(alpha, x, y), SimdStatus::Ok);
      const std::size_t vec = n - n % m.lanes;
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(y[i], i < vec ? fused : 0.0) << m.name << " n=" << n << " i=" << i;

      auto xs = random_values(rng, n, 0.0), ys = random_values(rng, n, 0.0);
      auto want = ys;
      for (std::size_t i = 0; i < n; ++i) want[i] = i < vec ? std::fma(xs[i], -0.75, ys[i]) : xs[i] * -0.75 + ys[i];
      ASSERT_EQ(m.axpy(-0.75, xs, ys), SimdStatus::Ok);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(ys[i]), bits(want[i])) << m.name << " n=" << n;
    }
    std::vector<double> x(3, 1.0), y(4, 5.0);
    EXPECT_EQ(m.axpy(2.0, x, y), SimdStatus::LengthMismatch);
    EXPECT_EQ(y, std::vector<double>(4, 5.0));
    EXPECT_EQ(m.axpy(2.0, ConstSlice(), MutSlice()), SimdStatus::Ok);
  }
}

TEST(SliceMembers, ScaleRoundsEachElementOnce) {
  std::mt19937_64 rng(3);
  for (const auto& m : members()) {
    for (std::size_t n : kLengths) {
      auto x = random_values(rng, n, 0.05);
      auto want = x;
      for (auto& v : want) v = v * 1.1;
      m.scale(x, 1.1);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(x[i]), bits(want[i])) << m.name;
    }
  }
}

TEST(SliceMembers, ElementWiseKernelsMatchTheOperationOnEveryPath) {
  std::mt19937_64 rng(5);
  using Fn = SimdStatus (*)(ConstSlice, ConstSlice, MutSlice) noexcept;
  struct Op {
    const char* name;
    Fn Member::*fn;
    double (*one)(double, double);
  };
  const Op ops[] = {
      {"add", &Member::add, [](double a, double b) { return a + b; }},
      {"sub", &Member::sub, [](double a, double b) { return a - b; }},
      {"mul", &Member::mul, [](double a, double b) { return a * b; }},
      {"div", &Member::div, [](double a, double b) { return a / b; }},
  };
  // Lengths around the streaming threshold, with outputs at several misalignments of a 64-byte line.
  const std::size_t big = tavrel::kStreamThreshold;
  const std::size_t lengths[] = {0, 1, 9, 33, big - 1, big, big + 13};
  const auto a_all = random_values(rng, big + 13, 0.01);
  auto b_all = random_values(rng, big + 13, 0.01);
  b_all[1] = 0.0;
  std::vector<double> storage(big + 40);
  double* base = storage.data();
  while (reinterpret_cast<std::uintptr_t>(base) % 64 != 0) ++base;
  for (const auto& m : members()) {
    for (const auto& op : ops) {
      for (std::size_t n : lengths) {
        for (std::size_t shift : {0, 1, 3, 7}) {
          if (n < big && shift > 1) continue;
          ConstSlice a(a_all.data(), n), b(b_all.data(), n);
          std::fill(storage.begin(), storage.end(), 42.0);
          MutSlice out(base + shift, n + 1);  // one element longer than the inputs: it must stay untouched
          ASSERT_EQ((m.*(op.fn))(a, b, out), SimdStatus::Ok);
          for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(bits(out[i]), bits(op.one(a[i], b[i]))) << m.name << " " << op.name << " n=" << n << " i=" << i;
          EXPECT_EQ(out[n], 42.0);
        }
      }
      std::vector<double> a3(3, 1.0), b4(4, 1.0), o4(4, 9.0), o2(2, 9.0);
      EXPECT_EQ((m.*(op.fn))(a3, b4, o4), SimdStatus::LengthMismatch);
      EXPECT_EQ((m.*(op.fn))(a3, a3, o2), SimdStatus::OutputTooShort);
      EXPECT_EQ(o4, std::vector<double>(4, 9.0));
      EXPECT_EQ(o2, std::vector<double>(2, 9.0));
    }
  }
}

TEST(SliceMembers, DivisionFollowsIeee) {
  const std::vector<double> a = {1.0, -1.0, 0.0, 2.0}, b = {0.0, 0.0, 0.0, -0.0};
  for (const auto& m : members()) {
    std::vector<double> out(4);
    ASSERT_EQ(m.div(a, b, out), SimdStatus::Ok);
    EXPECT_EQ(out[0], kInf);
    EXPECT_EQ(out[1], -kInf);
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(out[3], -kInf);
  }
}

TEST(Isa, FollowsTheFeatureOverrideAndPicksTheRowOfItsLaneCount) {
  using orlix::platform::CpuFeatures;
  const auto det = orlix::platform::detected_cpu_features();
  const tavrel::Isa widest = tavrel::isa_of(det);
  const tavrel::Isa before = tavrel::isa();  // the run itself may be forced to a set (ORLIX_TEST_ISA)
  CpuFeatures avx2_no_fma = CpuFeatures::avx2_fma();
  avx2_no_fma.fma = false;
  CpuFeatures avx512_no_dq = CpuFeatures::avx512();
  avx512_no_dq.avx512dq = false;
  struct Case {
    const char* name;
    CpuFeatures forced;
    tavrel::Isa want;  // on a processor that has everything
  } cases[] = {
      {"baseline", CpuFeatures::baseline(), tavrel::Isa::Baseline},
      {"avx2", CpuFeatures::avx2_fma(), tavrel::Isa::Avx2},
      {"avx2 without fma", avx2_no_fma, tavrel::Isa::Baseline},
      {"avx512", CpuFeatures::avx512(), tavrel::Isa::Avx512},
      {"avx512 without dq", avx512_no_dq, tavrel::Isa::Avx2},
  };
  for (const auto& c : cases) {
    {
      orlix::platform::ScopedCpuFeatures force(c.forced);
      const tavrel::Isa got = tavrel::isa();
      EXPECT_EQ(got, std::min(c.want, widest)) << c.name;
      EXPECT_EQ(tavrel::slice_kernels().lanes, tavrel::isa_lanes(got)) << c.name;
    }
    EXPECT_EQ(tavrel::isa(), before) << c.name << ": the guard restores the choice it found";
  }
  for (tavrel::Isa i : tavrel::runnable_isas()) {
    tavrel::ScopedIsa force(i);
    EXPECT_EQ(tavrel::isa(), i);
    EXPECT_EQ(tavrel::slice_kernels().dot, tavrel::kSliceKernels[i].dot);
  }
  EXPECT_EQ(tavrel::runnable_isas().back(), widest);
}

}  // namespace

namespace {

// Where the sequential scan "best = x[0]; replace only on strictly better" ends.
std::size_t scan_arg(const std::vector<double>& x, bool greater) {
  double best = x[0];
  std::size_t idx = 0;
  for (std::size_t k = 1; k < x.size(); ++k)
    if (greater ? x[k] > best : x[k] < best) best = x[k], idx = k;
  return idx;
}

TEST(SliceMembers, ArgRunsEndWhereTheSequentialScanEnds) {
  struct Member2 {
    std::size_t lanes;
    std::size_t (*amax)(ConstSlice) noexcept;
    std::size_t (*amin)(ConstSlice) noexcept;
  };
  const auto f = orlix::platform::detected_cpu_features();
  std::vector<Member2> ms = {{2, tavrel::tavrel_argmax_run_sse2, tavrel::tavrel_argmin_run_sse2}};
  if (f.avx2 && f.fma) ms.push_back({4, tavrel::tavrel_argmax_run_avx2, tavrel::tavrel_argmin_run_avx2});
  if (f.avx512f && f.avx512dq) ms.push_back({8, tavrel::tavrel_argmax_run_avx512, tavrel::tavrel_argmin_run_avx512});

  // Fixed cases: NaN first, NaN later, signed zeros, infinities, ties.
  std::vector<std::vector<double>> cases = {
      {kNaN, 1, 2}, {1, kNaN, 0}, {-0.0, 0.0, -0.0}, {0.0, -0.0}, {-kInf, -kInf}, {kInf, 1, kInf},
      {3}, {2, 5, 5}, {1, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}};
  // Random runs of every length up to 70 with small integer values (many ties), NaNs, zeros of both signs.
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int> v(-3, 3), kind(0, 9);
  for (std::size_t n = 1; n <= 70; ++n) {
    for (int rep = 0; rep < 20; ++rep) {
      std::vector<double> x(n);
      for (auto& e : x) {
        const int k = kind(rng);
        e = k == 0 ? kNaN : k == 1 ? -0.0 : k == 2 ? (rep % 2 ? kInf : -kInf) : double(v(rng));
      }
      cases.push_back(x);
    }
  }
  for (const auto& m : ms)
    for (const auto& x : cases) {
      ASSERT_EQ(m.amax(x), scan_arg(x, true)) << m.lanes << " lanes, n=" << x.size();
      ASSERT_EQ(m.amin(x), scan_arg(x, false)) << m.lanes << " lanes, n=" << x.size();
    }
}

// Whether adding 0.0 changes some element: every member answers as the element-by-element test does, for every
// length up to 300 (blocks, whole vectors and tails) with one changing value (a negative zero, or a signalling
// NaN given as bits) at every position, none at all, or only values that adding 0.0 leaves alone (+0.0, quiet
// NaNs of either sign, infinities, subnormals).
TEST(SliceMembers, ChangedByAddingZeroFindsEveryNegativeZeroAndSignallingNan) {
  const double signalling = std::bit_cast<double>(std::uint64_t{0x7ff0000000000001});
  const double quiet_negative = std::bit_cast<double>(std::uint64_t{0xfff8000000000123});
  const double kept[] = {0.0, kNaN, quiet_negative, kInf, -kInf, 5e-324, -5e-324, 1.5, -2.0};
  auto model = [](const std::vector<double>& x) {
    for (double v : x)
      if (std::bit_cast<std::uint64_t>(0.0 + v) != std::bit_cast<std::uint64_t>(v)) return true;
    return false;
  };
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    for (std::size_t n = 0; n <= 300; ++n) {
      std::vector<double> x(n);
      for (std::size_t i = 0; i < n; ++i) x[i] = kept[(i * 7 + n) % std::size(kept)];
      ASSERT_FALSE(model(x));
      ASSERT_FALSE(m.changed_by_adding_zero(x)) << "n=" << n;
      for (std::size_t at = 0; at < n; ++at)
        for (double bad : {-0.0, signalling}) {
          const double was = x[at];
          x[at] = bad;
          ASSERT_TRUE(model(x));
          ASSERT_TRUE(m.changed_by_adding_zero(x)) << "n=" << n << " at " << at;
          x[at] = was;
        }
    }
  }
}

}  // namespace
