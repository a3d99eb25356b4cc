#include "fft/codelets.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fft/scratch.hpp"
#include "simd/isa.hpp"
#include "reference.hpp"

namespace ostrel {
namespace {

using test::CVec;

std::string label(const CodeletEntry& e) { return std::string(e.family) + " n=" + std::to_string(e.n); }

// Runs f on n values placed between guard values in a buffer of doubles, the block starting at an odd double
// (8-byte but not 16-byte alignment); returns the block and checks that the guards are untouched.
CVec run_guarded(CodeletFn f, const CVec& x, const std::string& what) {
  const std::size_t n = x.size();
  constexpr std::size_t kGuard = 6;  // doubles on each side
  std::vector<double> buf(2 * n + 2 * kGuard + 1);
  const double guard = -12345.678;
  for (double& d : buf) d = guard;
  double* block = buf.data() + kGuard + 1;
  std::memcpy(block, x.data(), n * sizeof(Complex64));
  f(reinterpret_cast<Complex64*>(block));
  for (std::size_t i = 0; i <= kGuard; ++i) EXPECT_EQ(buf[i], guard) << what << " guard before";
  for (std::size_t i = kGuard + 1 + 2 * n; i < buf.size(); ++i) EXPECT_EQ(buf[i], guard) << what << " guard after";
  CVec out(n);
  std::memcpy(out.data(), block, n * sizeof(Complex64));
  return out;
}

// Every codelet of the descriptor table, both directions: the long-double DFT within 1e-12 relative, the untouched
// guards, the round trip (N times the input), the impulse at 0 (exact ones) and at 1 (the twiddle row).
TEST(Codelets, EveryLengthBothDirectionsMatchesTheReference) {
  for (const CodeletEntry& e : codelet_registry()) {
    const std::size_t n = static_cast<std::size_t>(e.n);
    const CVec x = test::random_values(n, static_cast<std::uint32_t>(n * 31 + 7));
    const CVec fwd = run_guarded(e.fwd, x, label(e) + " fwd");
    const CVec inv = run_guarded(e.inv, x, label(e) + " inv");
    EXPECT_LT(test::relative_error(fwd, test::reference_dft(x, -1)), 1e-12) << label(e);
    EXPECT_LT(test::relative_error(inv, test::reference_dft(x, 1)), 1e-12) << label(e);

    CVec back = fwd;
    e.inv(back.data());
    for (Complex64& v : back) v = {v.re / static_cast<double>(n), v.im / static_cast<double>(n)};
    EXPECT_LT(test::relative_error(back, x), 1e-13) << label(e) << " round trip";

    CVec imp0(n), imp1(n);
    imp0[0] = {1.0, 0.0};
    imp1[1] = {1.0, 0.0};
    for (CodeletFn f : {e.fwd, e.inv}) {
      CVec a = imp0;
      f(a.data());
      for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(a[k], (Complex64{1.0, 0.0})) << label(e) << " k=" << k;
    }
    CVec b = imp1;
    e.fwd(b.data());
    CVec want(n);
    for (std::size_t k = 0; k < n; ++k) {
      const long double a = -6.283185307179586476925L * static_cast<long double>(k) / static_cast<long double>(n);
      want[k] = {static_cast<double>(std::cos(a)), static_cast<double>(std::sin(a))};
    }
    EXPECT_LT(test::relative_error(b, want), 3e-14) << label(e) << " impulse at 1";
  }
}

// The prime leaves: the inverse of x is, bit for bit, the conjugate of the forward transform of conj(x), and
// output p - k of the forward transform is output k of the inverse one.
TEST(Codelets, PrimeLeavesMirrorBitForBit) {
  struct Prime {
    int p;
    CodeletFn fwd;
    CodeletFn inv;
  };
  const Prime primes[] = {
      {11, dft_leaf_n11_fwd, dft_leaf_n11_inv}, {13, dft_leaf_n13_fwd, dft_leaf_n13_inv},
      {17, dft_leaf_n17_fwd, dft_leaf_n17_inv}, {19, dft_leaf_n19_fwd, dft_leaf_n19_inv},
      {23, dft_leaf_n23_fwd, dft_leaf_n23_inv}, {29, dft_leaf_n29_fwd, dft_leaf_n29_inv},
      {31, dft_leaf_n31_fwd, dft_leaf_n31_inv}, {37, dft_leaf_n37_fwd, dft_leaf_n37_inv},
      {41, dft_leaf_n41_fwd, dft_leaf_n41_inv}, {43, dft_leaf_n43_fwd, dft_leaf_n43_inv},
      {47, dft_leaf_n47_fwd, dft_leaf_n47_inv}, {53, dft_leaf_n53_fwd, dft_leaf_n53_inv}};
  for (const auto& [p, fwd, inv] : primes) {
    const std::size_t n = static_cast<std::size_t>(p);
    const CVec x = test::random_values(n, static_cast<std::uint32_t>(p));
    CVec conj_x = x, f = x;
    for (Complex64& v : conj_x) v.im = -v.im;
    inv(f.data());  // inverse of x
    CVec g = conj_x;
    fwd(g.data());  // forward of conj(x)
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_EQ(f[k].re, g[k].re) << p;
      EXPECT_EQ(f[k].im, -g[k].im) << p;
    }
    // Real input: outputs k and p - k are exact conjugates; p ones give exactly p at 0.
    CVec real(n), ones(n, Complex64{1.0, 0.0});
    for (std::size_t i = 0; i < n; ++i) real[i] = {x[i].re, 0.0};
    fwd(real.data());
    fwd(ones.data());
    EXPECT_EQ(real[0].im, 0.0);
    for (std::size_t k = 1; k < n; ++k) EXPECT_EQ(real[k].re, real[n - k].re) << p;
    EXPECT_EQ(ones[0], (Complex64{static_cast<double>(p), 0.0}));
  }
}

// Worked examples of the twiddled composite leaves, exact.
TEST(Codelets, TwiddledCompositeLeavesGiveExactValues) {
  const double h = 0.7071067811865476;
  for (int s : {-1, 1}) {
    CVec x(144);
    x[9] = {1.0, 0.0};
    (s < 0 ? dft_leaf_n144_fwd : dft_leaf_n144_inv)(x.data());
    EXPECT_EQ(x[2], (Complex64{h, s * h}));
    EXPECT_EQ(x[4], (Complex64{0.0, static_cast<double>(s)}));
    EXPECT_EQ(x[8], (Complex64{-1.0, 0.0}));

    CVec y(81);
    y[27] = {1.0, 0.0};
    (s < 0 ? dft_leaf_n81_fwd : dft_leaf_n81_inv)(y.data());
    for (int k2 = 0; k2 < 27; ++k2) {
      EXPECT_EQ(y[3 * k2], (Complex64{1.0, 0.0}));
      EXPECT_EQ(y[3 * k2 + 1], (Complex64{-0.5, s * 0.8660254037844386}));
      EXPECT_EQ(y[3 * k2 + 2], (Complex64{-0.5, -s * 0.8660254037844386}));
    }
  }
}

TEST(Codelets, ScaledInversesOfEightAndSixteenPoints) {
  for (auto [n, f] : {std::pair<std::size_t, CodeletFn>{8, dft_n8_inv_scaled}, {16, dft_n16_inv_scaled}}) {
    const CVec x = test::random_values(n, 5);
    CVec got = x;
    f(got.data());
    CVec want = test::reference_dft(x, 1);
    for (Complex64& v : want) v = {v.re / static_cast<double>(n), v.im / static_cast<double>(n)};
    EXPECT_LT(test::relative_error(got, want), 1e-15);
    // The complex product by (1/n, 0): an infinite real part makes the imaginary part NaN.
    CVec inf(n);
    inf[0] = {std::numeric_limits<double>::infinity(), 0.0};
    f(inf.data());
    EXPECT_TRUE(std::isnan(inf[0].im));
  }
}

// Every codelet and the 64-point split transform give the same bits on every instruction set (the vector forms
// of the power-of-two leaves run columns side by side with the baseline's operations).
TEST(Codelets, SameBitsOnEveryInstructionSet) {
  std::vector<CodeletEntry> entries(codelet_registry().begin(), codelet_registry().end());
  entries.push_back({"dft_n64_split", 64, dft_n64_split_fwd, dft_n64_split_inv});
  for (const CodeletEntry& e : entries) {
    const CVec x = test::random_values(static_cast<std::size_t>(e.n), 11);
    CVec base_f = x, base_i = x;
    {
      tavrel::ScopedIsa scoped(tavrel::Isa::Baseline);
      e.fwd(base_f.data());
      e.inv(base_i.data());
    }
    for (tavrel::Isa isa : tavrel::runnable_isas()) {
      tavrel::ScopedIsa scoped(isa);
      CVec f = x, i = x;
      e.fwd(f.data());
      e.inv(i.data());
      EXPECT_TRUE(test::bits_equal(f, base_f)) << label(e) << " " << tavrel::isa_name(isa);
      EXPECT_TRUE(test::bits_equal(i, base_i)) << label(e) << " " << tavrel::isa_name(isa);
    }
    EXPECT_LT(test::relative_error(base_f, test::reference_dft(x, -1)), 1e-13) << label(e);
  }
}

// The split transforms take their work buffers from codelet_scratch_pool in nesting order and restore its depth;
// with every slot lent they use fresh buffers.
TEST(Codelets, SplitTransformsBorrowFromTheCodeletPool) {
  FftScratchPool& pool = codelet_scratch_pool();
  const CVec x = test::random_values(128, 9);
  CVec a = x;
  dft_leaf_n128_fwd(a.data());
  EXPECT_EQ(pool.depth(), 0);
  EXPECT_GE(pool.slot(0).size(), 128u);
  EXPECT_GE(pool.slot(1).size(), 64u);
  // The same result with every slot lent.
  CVec b = x;
  pool.borrow(1, [&](Complex64*, std::size_t) {
    pool.borrow(1, [&](Complex64*, std::size_t) {
      pool.borrow(1, [&](Complex64*, std::size_t) {
        pool.borrow(1, [&](Complex64*, std::size_t) {
          EXPECT_EQ(pool.depth(), 4);
          dft_leaf_n128_fwd(b.data());
          EXPECT_EQ(pool.depth(), 4);
        });
      });
    });
  });
  EXPECT_EQ(pool.depth(), 0);
  EXPECT_TRUE(test::bits_equal(a, b));
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// The cosines and sines of the direct prime codelets are the C library's, as for every other angle, whatever the
// compiler could have folded: sin(2 pi 24 / 13) is one where the library's value and the correctly rounded one
// differ in the last bit. The angle reaches the library through a volatile, so the expectation is a run-time call.
TEST(DirectPrimeTables, AreTheCLibrarysCosinesAndSines) {
  for (int p : {11, 13, 17, 19, 23}) {
    const codelet::PrimeConstants t = codelet::prime_constants(p);
    ASSERT_NE(t.c, nullptr) << p;
    const int m = (p - 1) / 2;
    for (int k = 1; k <= m; ++k)
      for (int j = 1; j <= m; ++j) {
        volatile double theta = (6.283185307179586 * static_cast<double>(j * k)) / static_cast<double>(p);
        const double angle = theta;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(t.c[(k - 1) * m + (j - 1)]), std::bit_cast<std::uint64_t>(std::cos(angle)))
            << "cos p=" << p << " k=" << k << " j=" << j;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(t.s[(k - 1) * m + (j - 1)]), std::bit_cast<std::uint64_t>(std::sin(angle)))
            << "sin p=" << p << " k=" << k << " j=" << j;
      }
  }
}

}  // namespace
}  // namespace ostrel
