// Random layouts of ranks 1 to 6 (zero and negative strides, offsets, empty axes, storage that is sometimes too
// short) against a naive reference that enumerates every multi-index: physical offsets, storage validation,
// iteration order, materialisation (bit for bit) and the axis arg-reductions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "strided/argminmax.hpp"
#include "strided/convert.hpp"
#include "strided/iter.hpp"
#include "strided/layout.hpp"

namespace {

using i128 = __int128;

template <std::size_t N>
struct Naive {
  std::vector<std::array<std::uint64_t, N>> indices;  // row-major order
  std::vector<i128> offsets;
};

template <std::size_t N>
Naive<N> enumerate(const zuna::ZunaLayout<N>& l) {
  Naive<N> out;
  std::uint64_t count = 1;
  for (auto d : l.shape) count *= d;
  std::array<std::uint64_t, N> idx{};
  for (std::uint64_t n = 0; n < count; ++n) {
    i128 off = l.offset;
    for (std::size_t k = 0; k < N; ++k) off += i128(idx[k]) * l.strides[k];
    out.indices.push_back(idx);
    out.offsets.push_back(off);
    for (std::size_t k = N; k-- > 0;) {
      if (++idx[k] < l.shape[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

std::string i128_text(i128 v) { return std::to_string(static_cast<long long>(v)); }

template <std::size_t N>
zuna::ZunaLayout<N> random_layout(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> ext(0, 4), str(-6, 6), off(0, 40), coin(0, 9);
  zuna::ZunaLayout<N> l;
  for (std::size_t k = 0; k < N; ++k) {
    l.shape[k] = coin(rng) == 0 ? 0 : std::uint64_t(ext(rng) % 4 + 1);
    l.strides[k] = coin(rng) < 2 ? 0 : str(rng);
  }
  l.offset = off(rng);
  return l;
}

// Returns how many non-empty valid layouts were walked, so the test can show it exercised enough of them.
template <std::size_t N>
void run_rank(std::mt19937_64& rng, int rounds, int& walked) {
  walked = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto l = random_layout<N>(rng);
    const auto naive = enumerate(l);
    const bool empty = naive.offsets.empty();
    i128 lo = l.offset, hi = l.offset;
    for (i128 o : naive.offsets) lo = std::min(lo, o), hi = std::max(hi, o);
    std::uniform_int_distribution<int> slack(-2, 3);
    const std::uint64_t len = std::uint64_t(std::max<i128>(0, hi + 1 + slack(rng)));
    SCOPED_TRACE(testing::Message() << "rank " << N << " round " << round << " offset " << l.offset << " len " << len);

    // Storage validation against the enumerated extremes.
    auto chk = l.check_storage_len(len);
    if (empty) {
      EXPECT_TRUE(chk.ok());
    } else if (lo < 0) {
      ASSERT_FALSE(chk.ok());
      EXPECT_EQ(chk.error().reason(), "layout accesses negative physical offset " + i128_text(lo));
    } else if (hi >= i128(len)) {
      ASSERT_FALSE(chk.ok());
      EXPECT_EQ(chk.error().reason(), "storage length " + std::to_string(len) + " does not cover layout physical offsets " +
                                          i128_text(lo) + "..=" + i128_text(hi));
    } else {
      EXPECT_TRUE(chk.ok());
    }

    // Physical offsets of every index, and of one index past each axis.
    for (std::size_t i = 0; i < naive.indices.size(); ++i) {
      auto p = l.physical_offset(naive.indices[i]);
      if (naive.offsets[i] < 0) {
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().reason(), "layout index accesses negative physical offset " + i128_text(naive.offsets[i]));
      } else {
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(i128(*p), naive.offsets[i]);
      }
    }
    for (std::size_t k = 0; k < N; ++k) {
      std::array<std::uint64_t, N> past{};
      past[k] = l.shape[k];
      auto p = l.physical_offset(past);
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().code(), zuna::ZunaError::Code::OutOfBounds);
    }
    if (!chk.ok()) continue;
    walked += empty ? 0 : 1;

    // A buffer of distinct values (a NaN payload among them) so that a misplaced element shows in the bits.
    std::vector<double> buf(len);
    for (std::size_t i = 0; i < len; ++i) buf[i] = std::ldexp(double(i % 7) - 3.0, int(i % 5)) + double(i) * 1e-3;
    if (len > 3) buf[3] = std::numeric_limits<double>::quiet_NaN();
    const zuna::ZunaView<N> view{buf.data(), len, l};

    zuna::ElementIter<N> it(view);
    for (std::size_t i = 0; i < naive.offsets.size(); ++i) {
      const double* p = it.next();
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p - buf.data(), static_cast<std::ptrdiff_t>(naive.offsets[i]));
    }
    EXPECT_EQ(it.next(), nullptr);

    const auto arr = zuna::materialize_view(view);
    ASSERT_EQ(arr.data().size(), naive.offsets.size());
    for (std::size_t i = 0; i < naive.offsets.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(arr.data()[i]), std::bit_cast<std::uint64_t>(buf[std::size_t(naive.offsets[i])]));

    // Through the tensor-layout bridge (non-negative strides only).
    bool representable = true;
    orlix::Layout tl;
    tl.offset = l.offset;
    for (std::size_t k = 0; k < N; ++k) {
      representable &= l.strides[k] >= 0;
      tl.shape.push_back(l.shape[k]);
      tl.strides.push_back(std::uint64_t(std::max<std::int64_t>(0, l.strides[k])));
    }
    if (representable) {
      auto m = zuna::materialize_contiguous_b(tl, buf);
      ASSERT_TRUE(m.ok());
      ASSERT_EQ(m->size(), arr.data().size());
      for (std::size_t i = 0; i < m->size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>((*m)[i]), std::bit_cast<std::uint64_t>(arr.data()[i]));
    }

    // Arg-reductions: per lane, the first strictly best element from position 0.
    for (std::size_t axis = 0; axis < N; ++axis) {
      for (bool max : {false, true}) {
        auto r = max ? zuna::argmax_axis(view, axis) : zuna::argmin_axis(view, axis);
        if (l.shape[axis] == 0) {
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(r.error().reason(), "axis " + std::to_string(axis) + " has length 0");
          continue;
        }
        ASSERT_TRUE(r.ok());
        // Lanes in row-major order of the other axes: the naive enumeration at axis position 0.
        std::vector<std::uint64_t> want;
        std::vector<double> best;
        for (std::size_t i = 0; i < naive.indices.size(); ++i) {
          if (naive.indices[i][axis] != 0) continue;
          std::uint64_t bi = 0;
          double bv = buf[std::size_t(naive.offsets[i])];
          for (std::uint64_t k = 1; k < l.shape[axis]; ++k) {
            const double x = buf[std::size_t(naive.offsets[i] + i128(k) * l.strides[axis])];
            if (max ? x > bv : x < bv) bv = x, bi = k;
          }
          want.push_back(bi);
        }
        EXPECT_EQ(std::vector<std::uint64_t>(r->indices.begin(), r->indices.end()), want) << "axis " << axis << " max " << max;
      }
    }
  }
}

TEST(LayoutProperties, RandomLayoutsOfEveryRankAgainstTheNaiveReference) {
  std::mt19937_64 rng(20261214);
  int walked[6];
  run_rank<1>(rng, 400, walked[0]);
  run_rank<2>(rng, 400, walked[1]);
  run_rank<3>(rng, 300, walked[2]);
  run_rank<4>(rng, 300, walked[3]);
  run_rank<5>(rng, 300, walked[4]);
  run_rank<6>(rng, 300, walked[5]);
  for (int r = 0; r < 6; ++r) EXPECT_GT(walked[r], 50) << "rank " << r + 1 << " walked only " << walked[r];
}

}  // namespace
