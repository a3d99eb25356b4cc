#include "fft/good_thomas.hpp"

#include <algorithm>
#include <string>
#include <tuple>

#include "base/failure.hpp"
#include "fft/codelets.hpp"
#include "fft/dispatch.hpp"
#include "fft/factors.hpp"
#include "fft/rader.hpp"
#include "fft/scratch.hpp"
#include "fft/share_indices.hpp"
#include "fft/twiddles.hpp"

namespace ostrel {
namespace {

// Prime by trial division (6j -+ 1 from 5 on), 2 and 3 included.
bool trial_prime(std::uint64_t n) {
  if (n < 2) return false;
  if (n < 4) return true;
  if (n % 2 == 0 || n % 3 == 0) return false;
  for (std::uint64_t k = 5; k * k <= n; k += 6)
    if (n % k == 0 || n % (k + 2) == 0) return false;
  return true;
}

bool is_direct_two_by_prime(std::uint64_t p) {
  switch (p) {
    case 11: case 13: case 17: case 19: case 23: case 29: case 31: case 37: case 41: case 43: case 47: case 53:
      return true;
    default:
      return false;
  }
}

using Pair = std::pair<CodeletFn, CodeletFn>;

std::optional<Pair> two_by_prime_codelet(std::uint64_t p) {
#define OSTREL_2P(P, N) \
  case P:               \
    return Pair{&two_by_prime_n##N##_fwd, &two_by_prime_n##N##_inv};
  switch (p) {
    OSTREL_2P(11, 22) OSTREL_2P(13, 26) OSTREL_2P(17, 34) OSTREL_2P(19, 38) OSTREL_2P(23, 46) OSTREL_2P(29, 58)
    OSTREL_2P(31, 62) OSTREL_2P(37, 74) OSTREL_2P(41, 82) OSTREL_2P(43, 86) OSTREL_2P(47, 94) OSTREL_2P(53, 106)
    default: return std::nullopt;
  }
#undef OSTREL_2P
}

std::optional<Pair> three_by_prime_codelet(std::uint64_t p) {
#define OSTREL_3P(P, N) \
  case P:               \
    return Pair{&three_by_prime_n##N##_fwd, &three_by_prime_n##N##_inv};
  switch (p) {
    OSTREL_3P(5, 15) OSTREL_3P(7, 21) OSTREL_3P(11, 33) OSTREL_3P(13, 39) OSTREL_3P(17, 51) OSTREL_3P(19, 57)
    OSTREL_3P(23, 69) OSTREL_3P(29, 87) OSTREL_3P(31, 93) OSTREL_3P(37, 111) OSTREL_3P(41, 123) OSTREL_3P(43, 129)
    OSTREL_3P(47, 141) OSTREL_3P(53, 159)
    default: return std::nullopt;
  }
#undef OSTREL_3P
}

// The splits of 60, 84, 90 and 150 that run those lengths' kernels.
std::optional<Pair> special_pair_codelet(std::uint64_t n1, std::uint64_t n2) {
  auto is = [&](std::uint64_t a, std::uint64_t b) { return (n1 == a && n2 == b) || (n1 == b && n2 == a); };
  if (is(7, 12) || is(4, 21)) return Pair{&gt_codelet_n84_fwd, &gt_codelet_n84_inv};
  if (is(4, 15) || is(5, 12)) return Pair{&dft_leaf_n60_fwd, &dft_leaf_n60_inv};
  if (is(5, 18) || is(9, 10)) return Pair{&gt_codelet_n90_fwd, &gt_codelet_n90_inv};
  if (is(6, 25) || is(2, 75) || is(3, 50)) return Pair{&gt_codelet_n150_fwd, &gt_codelet_n150_inv};
  return std::nullopt;
}

// fn(start, end) over [0, count): in ranges shared out to the workers from kSpreadMin values on, otherwise once on
// the calling thread.
constexpr std::uint64_t kSpreadMin = std::uint64_t{1} << 18;
constexpr std::uint64_t kSpreadChunk = std::uint64_t{1} << 15;
template <class Fn>
void spread_ranges(std::uint64_t count, const Fn& fn) {
  if (count < kSpreadMin) return fn(std::uint64_t{0}, count);
  share_ranges(count, kSpreadChunk, fn);
}

// ---- two-by-prime steps ------------------------------------------------------------------------------------

// x[k] = E[k] + w^k O[k], x[p + k] = E[k] - w^k O[k], w^k = tw[p + k] of the four-step table of (2p, p, 2).
inline void combine(Complex64* x, std::uint64_t p, std::uint64_t k, Complex64 e, Complex64 o, const Complex64* tw) {
  const Complex64 w = tw[p + k];
  const Complex64 t{w.re * o.re - w.im * o.im, w.re * o.im + w.im * o.re};
  x[k] = {e.re + t.re, e.im + t.im};
  x[p + k] = {e.re - t.re, e.im - t.im};
}

template <Direction D>
void two_by_prime_plain(Complex64* x, std::uint64_t p) {
  const FourStepTwiddleMatrix tw =
      D == Direction::Forward ? four_step_twiddles_fwd(2 * p, p, 2) : four_step_twiddles_inv(2 * p, p, 2);
  fft_scratch_pool(1).borrow(p, [&](Complex64* e, std::size_t) {
    for (std::uint64_t t = 0; t < p; ++t) {
      e[t] = x[2 * t];
      x[t] = x[2 * t + 1];
    }
    subfft_dispatch(e, p, D);
    subfft_dispatch(x, p, D);
    for (std::uint64_t k = 0; k < p; ++k) combine(x, p, k, e[k], x[k], tw.data());
  });
}

template <Direction D>
void two_by_prime_rader(Complex64* x, std::uint64_t p, std::uint64_t g, std::uint64_t g_inv) {
  const FourStepTwiddleMatrix tw =
      D == Direction::Forward ? four_step_twiddles_fwd(2 * p, p, 2) : four_step_twiddles_inv(2 * p, p, 2);
  const SharedArray<std::uint64_t> perm = generator_power_table(p, g);
  fft_scratch_pool(1).borrow(2 * p, [&](Complex64* s, std::size_t) {
    Complex64* s0 = s;
    Complex64* s1 = s + p;
    s0[0] = x[0];
    s1[0] = x[1];
    // The gather and the combination below write each value once from values they do not write, so the workers
    // may share a long one out.
    spread_ranges(p - 1, [&](std::uint64_t start, std::uint64_t end) {
      for (std::uint64_t t = start; t < end; ++t) {
        s0[1 + t] = x[2 * perm[t]];
        s1[1 + t] = x[2 * perm[t] + 1];
      }
    });
    if constexpr (D == Direction::Forward) {
      rader_ordered_fwd(s0, p, p, g_inv);
      rader_ordered_fwd(s1, p, p, g_inv);
    } else {
      rader_ordered_inv(s0, p, p, g_inv);
      rader_ordered_inv(s1, p, p, g_inv);
    }
    x[0] = {s0[0].re + s1[0].re, s0[0].im + s1[0].im};
    x[p] = {s0[0].re - s1[0].re, s0[0].im - s1[0].im};
    spread_ranges(p - 1, [&](std::uint64_t start, std::uint64_t end) {
      for (std::uint64_t m = start; m < end; ++m) {
        const std::uint64_t k = m == 0 ? perm[0] : perm[p - 1 - m];
        combine(x, p, k, s0[1 + m], s1[1 + m], tw.data());
      }
    });
  });
}

// ---- generic path ------------------------------------------------------------------------------------------

template <Direction D>
void generic_path(Complex64* x, std::uint64_t n1, std::uint64_t n2) {
  const std::uint64_t n = n1 * n2;
  const bool rader_columns = n1 >= 5 && trial_prime(n1);
  std::uint64_t g = 0, g_inv = 0;
  if (rader_columns) std::tie(g, g_inv) = rader_generator(n1);
  const CrtIndexMaps maps = crt_index_maps(n1, n2);
  SharedArray<std::uint64_t> perm;
  if (rader_columns) perm = generator_power_table(n1, g);
  fft_scratch_pool(1).borrow(n + n1, [&](Complex64* grid, std::size_t) {
    Complex64* col = grid + n;
    const std::uint64_t* in = maps.input.data();
    const std::uint64_t* out = maps.output.data();
    // The gathers and scatters write each value once and the rows are independent, so the workers may share
    // out those of a long transform.
    spread_ranges(n, [&](std::uint64_t start, std::uint64_t end) {
      for (std::uint64_t t = start; t < end; ++t) grid[t] = x[in[t]];
    });
    const auto rows = [&](std::uint64_t first, std::uint64_t end) {
      for (std::uint64_t i = first; i < end; ++i) subfft_dispatch(grid + i * n2, n2, D);
    };
    if (n < kSpreadMin) {
      rows(0, n1);
    } else {
      share_ranges(n1, std::max<std::uint64_t>(1, kSpreadChunk / n2), rows);
    }
    for (std::uint64_t j = 0; j < n2; ++j) {
      if (!rader_columns) {
        for (std::uint64_t i = 0; i < n1; ++i) col[i] = grid[i * n2 + j];
        subfft_dispatch(col, n1, D);
        for (std::uint64_t i = 0; i < n1; ++i) x[out[j * n1 + i]] = col[i];
        continue;
      }
      col[0] = grid[j];
      spread_ranges(n1 - 1, [&](std::uint64_t start, std::uint64_t end) {
        for (std::uint64_t t = start; t < end; ++t) col[1 + t] = grid[j + n2 * perm[t]];
      });
      if constexpr (D == Direction::Forward) {
        rader_ordered_fwd(col, n1, n1, g_inv);
      } else {
        rader_ordered_inv(col, n1, n1, g_inv);
      }
      x[out[j * n1]] = col[0];
      x[out[j * n1 + perm[0]]] = col[1];
      spread_ranges(n1 - 2, [&](std::uint64_t start, std::uint64_t end) {
        for (std::uint64_t m = start + 1; m < end + 1; ++m) x[out[j * n1 + perm[n1 - 1 - m]]] = col[1 + m];
      });
    }
  });
}

[[noreturn]] void block_length_failure() {
  orlix::invariant_failure("called `Result::unwrap()` on an `Err` value: the buffer is not a block of the codelet's length");
}

template <Direction D>
void driver(Complex64* x, std::uint64_t len, std::uint64_t n1, std::uint64_t n2) {
  constexpr bool kFwd = D == Direction::Forward;
  const RadixShape shape = radix_shape(n1, n2);
  if (shape.kind == RadixShape::Kind::TwoByPrimeDirect) {
    if (const std::optional<Pair> c = two_by_prime_codelet(n1)) {
      if (len < 2 * n1) {
        orlix::invariant_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                                 std::to_string(len));
      }
      return (kFwd ? c->first : c->second)(x);
    }
    return two_by_prime_plain<D>(x, n1);
  }
  if (shape.kind == RadixShape::Kind::TwoByPrimeRader) return two_by_prime_rader<D>(x, n1, shape.g, shape.g_inv);
  if (n2 == 3) {
    if (const std::optional<Pair> c = three_by_prime_codelet(n1)) {
      if (len < 3 * n1) {
        orlix::invariant_failure("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                                 std::to_string(len));
      }
      return (kFwd ? c->first : c->second)(x);
    }
  }
  if (const std::optional<Pair> c = special_pair_codelet(n1, n2)) return (kFwd ? c->first : c->second)(x);
  if (const std::optional<Pair> c = fixed_good_thomas_codelet(n1, n2)) {
    if (len != n1 * n2) block_length_failure();
    return (kFwd ? c->first : c->second)(x);
  }
  generic_path<D>(x, n1, n2);
}

}  // namespace

RadixShape radix_shape(std::uint64_t n1, std::uint64_t n2) {
  if (n2 != 2 || n1 < 2 || !trial_prime(n1)) return {RadixShape::Kind::NotTwoByPrime};
  if (is_direct_two_by_prime(n1) || n1 <= 3) return {RadixShape::Kind::TwoByPrimeDirect};
  const auto [g, g_inv] = rader_generator(n1);
  return {RadixShape::Kind::TwoByPrimeRader, g, g_inv};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> odd_prime_generator_pair(std::uint64_t n1) {
  if (n1 <= 3 || !trial_prime(n1)) return std::nullopt;
  return rader_generator(n1);
}

std::optional<std::pair<CodeletFn, CodeletFn>> fixed_good_thomas_codelet(std::uint64_t n1, std::uint64_t n2) {
#define OSTREL_FIXED(A, B, name)                                      \
  if (n1 == (A) && n2 == (B)) return Pair{&name##_fwd, &name##_inv};
#define OSTREL_FIXED_V2(A, B, name)                                   \
  if (n1 == (A) && n2 == (B)) return Pair{&name##_fwd_v2, &name##_inv_v2};
  switch (n1) {
    case 3:
      OSTREL_FIXED(3, 16, gt_codelet_n48) OSTREL_FIXED(3, 32, gt_codelet_n96) break;
    case 5:
      OSTREL_FIXED(5, 4, dft_leaf_n20) OSTREL_FIXED(5, 6, gt_codelet_n30) OSTREL_FIXED(5, 8, gt_codelet_n40)
      OSTREL_FIXED(5, 9, dft_leaf_n45) OSTREL_FIXED(5, 12, dft_leaf_n60) OSTREL_FIXED(5, 16, gt_codelet_n80)
      OSTREL_FIXED(5, 18, gt_codelet_n90) OSTREL_FIXED(5, 24, dft_leaf_n120) OSTREL_FIXED(5, 27, gt_codelet_n135)
      OSTREL_FIXED(5, 32, gt_codelet_n160) OSTREL_FIXED(5, 36, gt_codelet_n180) break;
    case 7:
      OSTREL_FIXED(7, 4, gt_codelet_n28) OSTREL_FIXED(7, 5, gt_codelet_n35) OSTREL_FIXED(7, 6, dft_leaf_n42)
      OSTREL_FIXED(7, 8, gt_codelet_n56) OSTREL_FIXED(7, 9, dft_leaf_n63) OSTREL_FIXED(7, 10, dft_leaf_n70)
      OSTREL_FIXED(7, 12, gt_codelet_n84) OSTREL_FIXED(7, 15, gt_codelet_n105) OSTREL_FIXED(7, 16, gt_codelet_n112)
      OSTREL_FIXED(7, 18, gt_codelet_n126) OSTREL_FIXED(7, 24, gt_codelet_n168) OSTREL_FIXED(7, 25, gt_codelet_n175)
      OSTREL_FIXED(7, 27, gt_codelet_n189) break;
    case 9:
      OSTREL_FIXED(9, 8, dft_leaf_n72) OSTREL_FIXED(9, 16, gt_codelet_n144) break;
    case 11:
      OSTREL_FIXED(11, 4, gt_codelet_n44) OSTREL_FIXED(11, 5, dft_leaf_n55) OSTREL_FIXED(11, 6, gt_codelet_n66)
      OSTREL_FIXED(11, 7, dft_leaf_n77) OSTREL_FIXED(11, 8, dft_leaf_n88) OSTREL_FIXED(11, 9, gt_codelet_n99)
      OSTREL_FIXED(11, 10, gt_codelet_n110) OSTREL_FIXED(11, 12, gt_codelet_n132) OSTREL_FIXED(11, 14, gt_codelet_n154)
      OSTREL_FIXED(11, 15, gt_codelet_n165) OSTREL_FIXED(11, 16, gt_codelet_n176) OSTREL_FIXED(11, 18, gt_codelet_n198)
      break;
    case 13:
      OSTREL_FIXED(13, 4, dft_leaf_n52) OSTREL_FIXED(13, 5, dft_leaf_n65) OSTREL_FIXED(13, 6, dft_leaf_n78)
      OSTREL_FIXED(13, 7, gt_codelet_n91) OSTREL_FIXED(13, 8, gt_codelet_n104) OSTREL_FIXED(13, 9, gt_codelet_n117)
      OSTREL_FIXED(13, 10, gt_codelet_n130) OSTREL_FIXED(13, 11, gt_codelet_n143) OSTREL_FIXED(13, 12, gt_codelet_n156)
      OSTREL_FIXED(13, 14, gt_codelet_n182) OSTREL_FIXED(13, 15, gt_codelet_n195) break;
    case 17:
      OSTREL_FIXED(17, 4, dft_leaf_n68) OSTREL_FIXED(17, 5, gt_codelet_n85) OSTREL_FIXED(17, 6, gt_codelet_n102)
      OSTREL_FIXED(17, 7, gt_codelet_n119) OSTREL_FIXED(17, 8, gt_codelet_n136) OSTREL_FIXED(17, 9, gt_codelet_n153)
      OSTREL_FIXED(17, 10, gt_codelet_n170) OSTREL_FIXED(17, 11, gt_codelet_n187) break;
    case 19:
      OSTREL_FIXED(19, 4, gt_codelet_n76) OSTREL_FIXED(19, 5, gt_codelet_n95) OSTREL_FIXED(19, 6, dft_leaf_n114)
      OSTREL_FIXED(19, 7, gt_codelet_n133) OSTREL_FIXED(19, 8, gt_codelet_n152) OSTREL_FIXED(19, 9, gt_codelet_n171)
      OSTREL_FIXED(19, 10, gt_codelet_n190) break;
    case 23:
      OSTREL_FIXED(23, 4, gt_codelet_n92) OSTREL_FIXED(23, 5, dft_leaf_n115) OSTREL_FIXED(23, 6, gt_codelet_n138)
      OSTREL_FIXED(23, 7, gt_codelet_n161) OSTREL_FIXED(23, 8, gt_codelet_n184) break;
    case 25:
      OSTREL_FIXED_V2(25, 2, dft_leaf_n50) OSTREL_FIXED(25, 3, dft_leaf_n75) OSTREL_FIXED(25, 4, dft_leaf_n100)
      OSTREL_FIXED(25, 6, gt_codelet_n150) OSTREL_FIXED(25, 8, gt_codelet_n200) break;
    case 27:
      OSTREL_FIXED_V2(27, 2, dft_leaf_n54) OSTREL_FIXED(27, 4, gt_codelet_n108) break;
    case 29:
      OSTREL_FIXED(29, 4, dft_leaf_n116) OSTREL_FIXED(29, 5, gt_codelet_n145) OSTREL_FIXED(29, 6, gt_codelet_n174) break;
    case 31:
      OSTREL_FIXED(31, 4, gt_codelet_n124) OSTREL_FIXED(31, 5, gt_codelet_n155) OSTREL_FIXED(31, 6, gt_codelet_n186) break;
    case 37:
      OSTREL_FIXED(37, 4, gt_codelet_n148) OSTREL_FIXED(37, 5, gt_codelet_n185) break;
    case 41:
      OSTREL_FIXED(41, 4, gt_codelet_n164) break;
    case 43:
      OSTREL_FIXED(43, 4, gt_codelet_n172) break;
    case 47:
      OSTREL_FIXED(47, 4, gt_codelet_n188) break;
    default:
      break;
  }
  return std::nullopt;
#undef OSTREL_FIXED
#undef OSTREL_FIXED_V2
}

void good_thomas_driver_fwd(Complex64* buffer, std::uint64_t len, std::uint64_t n1, std::uint64_t n2) {
  driver<Direction::Forward>(buffer, len, n1, n2);
}

void good_thomas_driver_inv(Complex64* buffer, std::uint64_t len, std::uint64_t n1, std::uint64_t n2) {
  driver<Direction::Inverse>(buffer, len, n1, n2);
}

}  // namespace ostrel
