// The powers of 19 and of the primes from 29 on: the Cooley-Tukey split of the long ones, its direct sums of a
// prime length, and what it keeps in memory.
#include "fft/prime_power.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "fft/dispatch.hpp"
#include "fft/general_length.hpp"
#include "fft/kernels.hpp"
#include "fft/scratch.hpp"
#include "reference.hpp"
#include "runtime/palvar/thread_state.hpp"
#include "simd/isa.hpp"

namespace ostrel {
namespace {

using test::CVec;

// kDirectDftSequences sequences of length q, interleaved as the kernel takes them, and each on its own.
struct Batch {
  CVec interleaved;
  std::vector<CVec> sequences;
};
Batch random_batch(std::uint64_t q, std::uint32_t seed) {
  Batch b;
  b.interleaved.resize(q * kDirectDftSequences);
  for (std::uint64_t l = 0; l < kDirectDftSequences; ++l) {
    b.sequences.push_back(test::random_values(q, seed + static_cast<std::uint32_t>(l)));
    for (std::uint64_t t = 0; t < q; ++t) b.interleaved[t * kDirectDftSequences + l] = b.sequences[l][t];
  }
  return b;
}

CVec cos_sin_table(std::uint64_t q) {
  CVec t(q);
  const long double two_pi = 6.283185307179586476925286766559L;
  for (std::uint64_t e = 0; e < q; ++e) {
    const long double a = two_pi * static_cast<long double>(e) / static_cast<long double>(q);
    t[e] = {static_cast<double>(std::cos(a)), static_cast<double>(std::sin(a))};
  }
  return t;
}

// The direct sums of every member against the long-double DFT of each sequence (a few 1e-16 relative, where the
// codelets and Rader transforms of these lengths reach 1e-15 to 2e-15), both directions, with the same bits on
// every instruction set this processor runs.
TEST(DirectDft, EveryMemberMatchesTheReferenceWithTheSameBits) {
  for (std::uint64_t q : {3u, 5u, 19u, 31u, 67u, 521u}) {
    const Batch b = random_batch(q, static_cast<std::uint32_t>(q));
    const CVec cs = cos_sin_table(q);
    for (int sign : {-1, 1}) {
      CVec first;
      for (tavrel::Isa isa : tavrel::runnable_isas()) {
        CVec x = b.interleaved, work(q * kDirectDftSequences);
        kFftKernels[isa].direct_dft(x.data(), q, sign, cs.data(), work.data());
        if (first.empty()) {
          first = x;
          for (std::uint64_t l = 0; l < kDirectDftSequences; ++l) {
            CVec got(q);
            for (std::uint64_t t = 0; t < q; ++t) got[t] = x[t * kDirectDftSequences + l];
            EXPECT_LT(test::relative_error(got, test::reference_dft(b.sequences[l], sign)), 6e-16)
                << q << " " << sign << " sequence " << l;
          }
        } else {
          EXPECT_TRUE(test::bits_equal(x, first)) << q << " " << sign << " " << tavrel::isa_name(isa);
        }
      }
    }
  }
}

// The split of small powers against the long-double DFT over the whole spectrum: with direct sums for the prime
// length more accurate than the chirp-z transform of the same length, and through the sub-transform dispatch for
// it (the route of the primes beyond kPrimePowerDirectMax) still within the dispatch's accuracy.
TEST(PrimePowerSplit, MatchesTheReferenceAndBeatsTheChirpTransform) {
  struct Case {
    std::uint64_t q;
    unsigned k;
  };
  for (const Case c : {Case{19, 2}, Case{19, 3}, Case{67, 2}, Case{29, 2}, Case{41, 2}, Case{7, 4}}) {
    std::uint64_t n = 1;
    for (unsigned i = 0; i < c.k; ++i) n *= c.q;
    const CVec x = test::random_values(n, static_cast<std::uint32_t>(n + 11));
    for (Direction dir : {Direction::Forward, Direction::Inverse}) {
      const CVec want = test::reference_dft(x, dir == Direction::Forward ? -1 : 1);
      CVec direct = x, dispatched = x, chirp = x;
      prime_power_split(direct.data(), c.q, c.k, dir);
      prime_power_split(dispatched.data(), c.q, c.k, dir, 0);
      general_length_transform(chirp.data(), n, dir);
      const double e_direct = test::relative_error(direct, want);
      EXPECT_LT(e_direct, 6e-16) << n;
      EXPECT_LT(e_direct, test::relative_error(chirp, want)) << n;
      EXPECT_LT(test::relative_error(dispatched, want), 4e-15) << n;
    }
  }
}

// The split gives the same bits on the calling thread alone (inside an indexed region no worker is asked), with
// either kind of transform of the prime length.
TEST(PrimePowerSplit, SameBitsOnTheCallingThreadAlone) {
  for (std::uint64_t direct_max : {kPrimePowerDirectMax, std::uint64_t{0}}) {
    const CVec x = test::random_values(300763, 5);  // 67^3
    CVec shared = x, alone = x;
    prime_power_split(shared.data(), 67, 3, Direction::Forward, direct_max);
    {
      palvar::RegionScope region;
      prime_power_split(alone.data(), 67, 3, Direction::Forward, direct_max);
    }
    EXPECT_TRUE(test::bits_equal(shared, alone)) << direct_max;
  }
}

// A prime power from the split boundary on keeps no buffer of the padded convolution length: on a fresh thread
// (whose pools start empty) the largest work buffer it leaves in the pools holds n values, where its chirp-z
// convolution took one of the grid of 2^20 values (and a kernel spectrum of as many in its tables).
TEST(PrimePowerSplit, NeedsNoBufferOfThePaddedLength) {
  const std::uint64_t n = 271441;  // 521^2, chirp-z padded length 2^20
  EXPECT_FALSE(prime_power_split_length(259081));  // 509^2, padded length 2^19
  EXPECT_TRUE(prime_power_split_length(n));
  const CVec x = test::random_values(n, 3);
  CVec y = x;
  std::size_t largest = 0;
  std::thread([&] {
    subfft_dispatch_fwd(y.data(), n);
    for (std::size_t p = 0; p < 4; ++p) {
      for (std::size_t i = 0; i < FftScratchPool::kSlots; ++i) {
        largest = std::max(largest, fft_scratch_pool(p).slot(i).size());
      }
    }
  }).join();
  EXPECT_EQ(largest, n);
  EXPECT_LT(test::sampled_error(x, y, -1, 6), 1e-15);
}

// The split lengths through the sub-transform dispatch against the long-double sums at sampled bins: more
// accurate than the chirp-z transform that served them before, in both directions.
TEST(PrimePowerSplit, LongLengthsBeatTheChirpTransformAtSampledBins) {
  for (std::uint64_t n : {271441u, 300763u, 707281u}) {  // 521^2, 67^3, 29^4
    const CVec x = test::random_values(n, static_cast<std::uint32_t>(n));
    for (Direction dir : {Direction::Forward, Direction::Inverse}) {
      CVec split = x, chirp = x;
      subfft_dispatch(split.data(), n, dir);
      general_length_transform(chirp.data(), n, dir);
      const int sign = dir == Direction::Forward ? -1 : 1;
      const std::vector<double> e = test::sampled_errors(x, {&split, &chirp}, sign, 8);
      EXPECT_LT(e[0], 1e-15) << n << " " << sign;
      EXPECT_LT(e[0], e[1]) << n << " " << sign;
    }
  }
}

}  // namespace
}  // namespace ostrel
