// The long zero-padded convolutions of the prime lengths (on the grid from 2^20 padded points on), the split of the
// prime powers whose chirp-z convolution would be on the grid, and the result bits of the lengths on both sides of
// that boundary.
//
// The LargePrimePowers cases transform lengths of 2^22 to 2^24 and are left out of the default run (disabled);
// run them with
//   build/ci/tests/cpp/fft/test_fft --gtest_also_run_disabled_tests --gtest_filter='*LargePrimePowers*'
// (under each instruction set: ORLIX_TEST_ISA=baseline, avx2 or avx512).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "failure_capture.hpp"
#include "fft/dispatch.hpp"
#include "fft/entry.hpp"
#include "fft/grid_convolution.hpp"
#include "fft/rader.hpp"
#include "fft/scratch.hpp"
#include "fft/stockham.hpp"
#include "fft/twiddles.hpp"
#include "reference.hpp"
#include "runtime/palvar/thread_state.hpp"
#include "simd/isa.hpp"

namespace ostrel {
namespace {

using test::CVec;

// The cyclic convolution of length m of the zero-padded a and b by m-point Stockham transforms (unscaled).
CVec stockham_convolution(const CVec& a, const CVec& b, std::uint64_t m) {
  CVec x(m, Complex64{0, 0}), y(m, Complex64{0, 0}), scratch(m);
  std::copy(a.begin(), a.end(), x.begin());
  std::copy(b.begin(), b.end(), y.begin());
  const TwiddleTable fwd = stockham_twiddles_fwd(m), inv = stockham_twiddles_inv(m);
  stockham_pow2_dispatch(x.data(), m, scratch.data(), m, fwd.data(), fwd.size());
  stockham_pow2_dispatch(y.data(), m, scratch.data(), m, fwd.data(), fwd.size());
  for (std::uint64_t i = 0; i < m; ++i) {
    x[i] = {x[i].re * y[i].re - x[i].im * y[i].im, x[i].re * y[i].im + x[i].im * y[i].re};
  }
  stockham_pow2_dispatch(x.data(), m, scratch.data(), m, inv.data(), inv.size());
  return x;
}

// grid_convolve of a with the kernel b (b's spectrum through grid_spectrum), the first out_len values.
CVec grid_convolution(const CVec& a, const CVec& b, std::uint64_t m, std::uint64_t out_len) {
  const GridShape g = grid_shape(m);
  CVec work(g.size(), Complex64{0, 0}), spectrum(m);
  for (std::uint64_t i = 0; i < m; ++i) work[g.position(i)] = i < b.size() ? b[i] : Complex64{0, 0};
  grid_spectrum(work.data(), g, spectrum.data());
  grid_convolve(a.data(), a.size(), work.data(), g, spectrum.data(), out_len);
  CVec out(out_len);
  for (std::uint64_t i = 0; i < out_len; ++i) out[i] = work[g.position(i)];
  return out;
}

TEST(GridConvolution, ShapesAndPositions) {
  const GridShape a = grid_shape(std::uint64_t{1} << 20);
  EXPECT_EQ(a.rows, 1024u);
  EXPECT_EQ(a.cols, 1024u);
  EXPECT_EQ(a.stride, 1024u + kGridRowPad);
  EXPECT_EQ(a.size(), 1024u * (1024u + kGridRowPad));
  const GridShape b = grid_shape(std::uint64_t{1} << 21);
  EXPECT_EQ(b.rows, 1024u);
  EXPECT_EQ(b.cols, 2048u);
  EXPECT_EQ(b.position(0), 0u);
  EXPECT_EQ(b.position(2047), 2047u);
  EXPECT_EQ(b.position(2048), b.stride);
  EXPECT_EQ(b.position(3 * 2048 + 5), 3 * b.stride + 5);
  EXPECT_TRUE(grid_length(std::uint64_t{1} << 20));
  EXPECT_FALSE(grid_length(std::uint64_t{1} << 19));
  for (std::uint64_t m : {std::uint64_t{1} << 19, (std::uint64_t{1} << 20) + 1024}) {
    EXPECT_EQ(failure_text([&] { (void)grid_shape(m); }),
              "grid convolution length must be a power of two of at least 2^20")
        << m;
  }
}

// Against the m-point Stockham transforms, for a square and an oblong grid and short and long inputs; the same
// bits when every pass runs on the calling thread alone (inside an indexed region no worker is asked).
TEST(GridConvolution, MatchesThePowerOfTwoEngineOnAnyNumberOfThreads) {
  for (std::uint64_t m : {std::uint64_t{1} << 20, std::uint64_t{1} << 21}) {
    for (std::uint64_t len : {m / 4 + 3, m / 2}) {
      const CVec a = test::random_values(len, static_cast<std::uint32_t>(len));
      const CVec b = test::random_values(len, static_cast<std::uint32_t>(len + 1));
      const CVec want = stockham_convolution(a, b, m);
      const CVec got = grid_convolution(a, b, m, 2 * len - 1);
      EXPECT_LT(test::relative_error(got, CVec(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(2 * len - 1))),
                1e-14)
          << m << " " << len;
      CVec alone;
      {
        palvar::RegionScope region;
        alone = grid_convolution(a, b, m, 2 * len - 1);
      }
      EXPECT_TRUE(test::bits_equal(alone, got)) << m << " " << len;
    }
  }
}

// A prime whose padded convolution is on the grid keeps no buffer of the padded length in the Stockham pool: the
// three M-point transforms and their M-value work space are gone (on a fresh thread, whose pools start empty).
TEST(GridConvolution, PrimeTransformsNeedNoPaddedLengthStockhamSpace) {
  const std::uint64_t p = 262147, m = std::uint64_t{1} << 20;
  const CVec x = test::random_values(p, 7);
  CVec y = x;
  std::size_t largest_pool0 = 0, pool3 = 0;
  std::thread([&] {
    rader_transform(y.data(), p, p, Direction::Forward);
    for (std::size_t i = 0; i < FftScratchPool::kSlots; ++i) {
      largest_pool0 = std::max(largest_pool0, fft_scratch_pool(0).slot(i).capacity());
    }
    pool3 = fft_scratch_pool(3).slot(0).size();
  }).join();
  EXPECT_LT(largest_pool0, m / 64);
  EXPECT_EQ(pool3, grid_shape(m).size());
  EXPECT_LT(test::sampled_error(x, y, -1, 6), 1e-13);
}

// ---- result bits around the boundary ------------------------------------------------------------------------

// Real input of length n from a 64-bit linear congruential sequence (exact in double).
std::vector<double> pinned_input(std::uint64_t n) {
  std::vector<double> x(n);
  std::uint64_t s = n;
  for (double& v : x) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    v = static_cast<double>(s >> 11) * 0x1p-53 * 2.0 - 1.0;
  }
  return x;
}

std::uint64_t fnv1a(const void* data, std::size_t bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  const unsigned char* b = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < bytes; ++i) {
    h ^= b[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

struct Pin {
  std::uint64_t n;
  // Hashes of the bits of fft_1d_into and of ifft_1d_into of that result, per instruction set (baseline, AVX2,
  // AVX-512; the Stockham and radix stages of the vector sets round their products differently).
  std::uint64_t forward[3];
  std::uint64_t inverse[3];
};

// Lengths whose padded convolutions stay below the grid (their bits are those of the Stockham route they always
// took), lengths of other routes that the workers now widen, zero and gather for, lengths on the grid, and the
// prime powers split instead of convolved (the same bits on every instruction set: their transforms of a prime
// length are direct sums and their factors plain products).
const Pin kPins[] = {
    // primes with M = 2^19, the largest below the grid: 262139 and 131101; 2 x 262139 (two Rader columns); the
    // prime power 509^2 (its chirp convolution has M = 2^19)
    {262139,
     {0xef909d0ca4159f94, 0xb9b9ebd78882ea48, 0xb9b9ebd78882ea48},
     {0xaaabbe965e981696, 0xb3fcc9ccd5f9269c, 0xb3fcc9ccd5f9269c}},
    {131101,
     {0x13c3957a48041e10, 0x0332ed9856dd0431, 0x0332ed9856dd0431},
     {0xea1043fea661b54b, 0xc0d1c078f83ac3ee, 0xc0d1c078f83ac3ee}},
    {524278,
     {0xce0c38cb40c3eb08, 0x4fde56fb8e108107, 0x4fde56fb8e108107},
     {0xc57f188cd92c41d6, 0x69d25682635b3e50, 0x69d25682635b3e50}},
    {259081,
     {0x65abfda696739f7a, 0xd9c3de6265c3c2c4, 0xd9c3de6265c3c2c4},
     {0x26270c23342b3ff8, 0x95c8d4209a907c5d, 0x95c8d4209a907c5d}},
    // other routes: four-step 2^20, Stockham 2^21, mixed radix 3^13, prime-factor 15 x 17477 (Rader columns of a
    // prime below the grid) and 2 x 3 x 5 x 7 x 11 x 13 x 17
    {1048576,
     {0xdc51eba8e9a1afe6, 0xb50ed02e7c0b0a2e, 0xb50ed02e7c0b0a2e},
     {0xd7bc9c5fb36e0b33, 0x9b02685e2b7730e4, 0x9b02685e2b7730e4}},
    {2097152,
     {0xa50d3d3bdfa6411c, 0x432a6f1fe56b8b03, 0x432a6f1fe56b8b03},
     {0x48d3b4af5505c7af, 0x828583db7f302020, 0x828583db7f302020}},
    {1594323,
     {0x39a36b4b6344c17a, 0x450f9c284b0f1594, 0x450f9c284b0f1594},
     {0xf7f1c3ee894f4a2b, 0xa7da52efd733d80f, 0xa7da52efd733d80f}},
    {262155,
     {0xa26cc3f3f75c06c8, 0x5c156c048166e4f5, 0x5c156c048166e4f5},
     {0x9a35ca1584748c70, 0x17bf3246266e43a0, 0x17bf3246266e43a0}},
    {510510,
     {0x996a5a7b50be33ff, 0x72090e5993d92615, 0x72090e5993d92615},
     {0x4ac735ad8a276df7, 0xe30304f52d4dfd57, 0xe30304f52d4dfd57}},
    // on the grid: the smallest prime (M = 2^20), a prime with M = 2^21 (an oblong grid), 2 x 262147 and
    // 3 x 262147 (Rader columns of it)
    {262147,
     {0x48ed8713e45da9d3, 0x761d14fd922a8828, 0x761d14fd922a8828},
     {0xf4472d58b5741cb2, 0x958ee978bdb4fb86, 0x958ee978bdb4fb86}},
    {524309,
     {0x01c31f4bcb228aa7, 0x184fc242ba2bc6af, 0x184fc242ba2bc6af},
     {0x8d643923e8ebce41, 0xe0d3052ef9a63d29, 0xe0d3052ef9a63d29}},
    {524294,
     {0x53c1ec88f5b0c27c, 0xb7cf07c64e3fede0, 0xb7cf07c64e3fede0},
     {0x0817f8f5cd51d24c, 0x5384b9c410492dd7, 0x5384b9c410492dd7}},
    {786441,
     {0x1ef17d5c0caac925, 0x7015931d80506c60, 0x7015931d80506c60},
     {0xb59f955600d71c20, 0xd41ececa5c9a7e86, 0xd41ececa5c9a7e86}},
    // split: 521^2 (the smallest prime power whose chirp-z convolution would be on the grid), 67^3 (rows of
    // 67^2, split again), 29^4 and 2 x 521^2 (prime-factor columns of 521^2)
    {271441,
     {0x841c35bb8ecb2fef, 0x841c35bb8ecb2fef, 0x841c35bb8ecb2fef},
     {0x9a9a94b0d6db33db, 0x9a9a94b0d6db33db, 0x9a9a94b0d6db33db}},
    {300763,
     {0xc4035bb0e9921fc9, 0xc4035bb0e9921fc9, 0xc4035bb0e9921fc9},
     {0x08a49e6ae295778a, 0x08a49e6ae295778a, 0x08a49e6ae295778a}},
    {707281,
     {0xe2a120534911d1b7, 0xe2a120534911d1b7, 0xe2a120534911d1b7},
     {0xe0c907d4c8537a77, 0xe0c907d4c8537a77, 0xe0c907d4c8537a77}},
    {542882,
     {0x542b30b20ca478c8, 0x542b30b20ca478c8, 0x542b30b20ca478c8},
     {0x0eeb3b2df21239bb, 0x0eeb3b2df21239bb, 0x0eeb3b2df21239bb}},
};

// The same for the opt-in large lengths: 2053^2 (the smallest square of a prime whose transforms of length q go
// through Rader's algorithm, so its bits follow the instruction set) and 257^3.
const Pin kLargePins[] = {
    {4214809,
     {0x6d90fe7d6ee34590, 0xd369254a4727662f, 0xd369254a4727662f},
     {0xf4b10c4af5481500, 0xebf97e389875216e, 0xebf97e389875216e}},
    {16974593,
     {0xf80f1541a9ec6477, 0xf80f1541a9ec6477, 0xf80f1541a9ec6477},
     {0x24ff275888de2f9d, 0x24ff275888de2f9d, 0x24ff275888de2f9d}},
};

// Every result bit of the pinned lengths, for the instruction set of this run (each CTest case runs in a process
// of its own, so every table these lengths build is built under that set).
template <std::size_t N>
void expect_pinned_bits(const Pin (&pins)[N]) {
  const int isa = static_cast<int>(tavrel::isa());
  for (const Pin& pin : pins) {
    const std::vector<double> x = pinned_input(pin.n);
    std::vector<Complex64> out(pin.n), work(pin.n);
    std::vector<double> back(pin.n);
    ASSERT_TRUE(fft_1d_into(x, out).has_value());
    ASSERT_TRUE(ifft_1d_into(out, work, back).has_value());
    EXPECT_EQ(fnv1a(out.data(), out.size() * sizeof(Complex64)), pin.forward[isa]) << pin.n;
    EXPECT_EQ(fnv1a(back.data(), back.size() * sizeof(double)), pin.inverse[isa]) << pin.n;
  }
}

TEST(LargeLengths, ResultBitsAroundTheGridBoundary) { expect_pinned_bits(kPins); }

// The same bits on the calling thread alone as shared out to the workers (inside an indexed region no worker is
// asked), forward and back.
void expect_same_bits_alone(std::uint64_t n) {
  const std::vector<double> x = pinned_input(n);
  std::vector<Complex64> shared(n), alone(n), work(n);
  std::vector<double> back_shared(n), back_alone(n);
  ASSERT_TRUE(fft_1d_into(x, shared).has_value());
  ASSERT_TRUE(ifft_1d_into(shared, work, back_shared).has_value());
  {
    palvar::RegionScope region;
    ASSERT_TRUE(fft_1d_into(x, alone).has_value());
    ASSERT_TRUE(ifft_1d_into(alone, work, back_alone).has_value());
  }
  EXPECT_TRUE(test::bits_equal(CVec(shared.begin(), shared.end()), CVec(alone.begin(), alone.end()))) << n;
  EXPECT_EQ(std::memcmp(back_shared.data(), back_alone.data(), n * sizeof(double)), 0) << n;
}

// The lengths whose passes are shared out to the workers.
TEST(LargeLengths, SameBitsOnTheCallingThreadAlone) {
  for (std::uint64_t n : {262147u, 524294u, 786441u, 271441u, 262155u, 300763u, 542882u}) {
    expect_same_bits_alone(n);
  }
}

// The lengths on the grid against the long-double sums at sampled bins: the forward transform and the round trip.
TEST(LargeLengths, GridLengthsAgainstTheDirectSums) {
  for (std::uint64_t n : {262147u, 524309u, 271441u}) {
    const std::vector<double> x = pinned_input(n);
    std::vector<Complex64> out(n), work(n);
    std::vector<double> back(n);
    ASSERT_TRUE(fft_1d_into(x, out).has_value());
    CVec xc(n);
    for (std::uint64_t i = 0; i < n; ++i) xc[i] = {x[i], 0.0};
    EXPECT_LT(test::sampled_error(xc, CVec(out.begin(), out.end()), -1, 6), 1e-13) << n;
    ASSERT_TRUE(ifft_1d_into(out, work, back).has_value());
    double worst = 0;
    for (std::uint64_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(back[i] - x[i]));
    EXPECT_LT(worst, 1e-13) << n;
  }
}

// ---- opt-in: large prime powers --------------------------------------------------------------------------------

TEST(LargePrimePowers, DISABLED_ResultBits) { expect_pinned_bits(kLargePins); }

TEST(LargePrimePowers, DISABLED_SameBitsOnTheCallingThreadAlone) {
  for (std::uint64_t n : {4214809u, 16974593u}) expect_same_bits_alone(n);
}

// Against the long-double sums at sampled bins, both directions: 257^3 (transforms of length q by direct sums)
// well within the error of the chirp-z transform that served it before, 2053^2 and 4099^2 (by Rader's algorithm)
// within that error (up to 1.7e-15 relative over the whole spectrum of 4099^2).
TEST(LargePrimePowers, DISABLED_AgainstTheDirectSums) {
  struct Case {
    std::uint64_t n;
    double bound;
  };
  for (const Case c : {Case{16974593, 6e-16}, Case{4214809, 2e-15}, Case{16801801, 2e-15}}) {
    const CVec x = test::random_values(c.n, static_cast<std::uint32_t>(c.n));
    for (int sign : {-1, 1}) {
      CVec y = x;
      (sign < 0 ? subfft_dispatch_fwd : subfft_dispatch_inv)(y.data(), c.n);
      EXPECT_LT(test::sampled_error(x, y, sign, 6), c.bound) << c.n << " " << sign;
    }
  }
}

}  // namespace
}  // namespace ostrel
