// The bridge between tensor layouts and fixed-rank layouts, and permute, reshape, broadcast and contiguous
// materialisation of tensor layouts: results and the order of their checks, texts byte for byte.
#include "strided/convert.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "base/failure.hpp"
#include "failure_capture.hpp"
#include "runtime/palvar/global.hpp"

namespace {

using orlix::Layout;
using orlix::ShapeVec;
using zuna::ZunaLayout;

constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;

Layout TL(ShapeVec shape, ShapeVec strides, std::uint64_t offset) { return Layout(shape, strides, offset); }

std::string show(const Layout& l) {
  std::string s = "[";
  for (std::size_t i = 0; i < l.shape.size(); ++i) s += (i ? ", " : "") + std::to_string(l.shape[i]);
  s += "] [";
  for (std::size_t i = 0; i < l.strides.size(); ++i) s += (i ? ", " : "") + std::to_string(l.strides[i]);
  return s + "] +" + std::to_string(l.offset);
}
std::string show(const zuna::Result<Layout>& r) { return r.ok() ? show(*r) : r.error().diagnostic(); }
std::string show(const zuna::Result<ShapeVec>& r) {
  if (!r.ok()) return r.error().diagnostic();
  std::string s = "[";
  for (std::size_t i = 0; i < r->size(); ++i) s += (i ? ", " : "") + std::to_string((*r)[i]);
  return s + "]";
}
template <std::size_t N>
std::string show(const zuna::Result<ZunaLayout<N>>& r) {
  if (!r.ok()) return r.error().diagnostic();
  std::string s = "[";
  for (std::size_t i = 0; i < N; ++i) s += (i ? ", " : "") + std::to_string(r->shape[i]);
  s += "] [";
  for (std::size_t i = 0; i < N; ++i) s += (i ? ", " : "") + std::to_string(r->strides[i]);
  return s + "] +" + std::to_string(r->offset);
}

using Sp = std::vector<std::uint64_t>;

struct Case {
  const char* what;
  std::string got;
  std::string want;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ToZunaLayout, RightAlignsAndZeroesExtentOneStrides) {
  check({
      {"rank 0 to rank 3", show(zuna::to_zuna_layout<3>(TL({}, {}, 9))), "[1, 1, 1] [0, 0, 0] +9"},
      {"rank 2 to rank 4", show(zuna::to_zuna_layout<4>(TL({3, 4}, {4, 1}, 5))), "[1, 1, 3, 4] [0, 0, 4, 1] +5"},
      {"extent 1 with stride 2^63", show(zuna::to_zuna_layout<2>(TL({1, 3}, {k2p63, 1}, 0))), "[1, 3] [0, 1] +0"},
      {"extent 2 with stride 2^63", show(zuna::to_zuna_layout<2>(TL({2, 3}, {k2p63, 1}, 0))),
       "Overflow { reason: \"orlix stride exceeds isize range\" }"},
      {"extent 0 with stride 2^63", show(zuna::to_zuna_layout<2>(TL({0, 3}, {k2p63, 1}, 0))),
       "Overflow { reason: \"orlix stride exceeds isize range\" }"},
      {"rank 7 at rank 6", show(zuna::to_zuna_layout<6>(TL({1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0}, 0))),
       "StorageError { reason: \"orlix rank 7 exceeds zuna const rank 6\" }"},
      {"rank 3 at rank 2", show(zuna::to_zuna_layout<2>(TL({2, 2, 2}, {4, 2, 1}, 0))),
       "StorageError { reason: \"orlix rank 3 exceeds zuna const rank 2\" }"},
  });
  EXPECT_EQ(failure_text([] { (void)zuna::to_zuna_layout<2>(TL({2, 3}, {3}, 0)); }),
            "index out of bounds: the len is 1 but the index is 1");
}

TEST(ToZunaView, ValidatesAgainstTheStorage) {
  std::vector<double> ten(10), nine(9);
  auto v = zuna::to_zuna_view_r1(TL({4}, {2}, 3), ten);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->layout, (ZunaLayout<1>{{4}, {2}, 3}));
  auto bad = zuna::to_zuna_view_r1(TL({4}, {2}, 3), nine);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().diagnostic(),
            "StorageError { reason: \"storage length 9 does not cover layout physical offsets 3..=9\" }");
  auto scalar = zuna::to_zuna_view_mut_r1(TL({}, {}, 4), std::span<double>(ten));
  ASSERT_TRUE(scalar.ok());
  EXPECT_EQ(scalar->layout, (ZunaLayout<1>{{1}, {0}, 4}));
  auto r2 = zuna::to_zuna_view_r1(TL({2, 2}, {2, 1}, 0), ten);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().diagnostic(), "StorageError { reason: \"orlix rank 2 exceeds zuna const rank 1\" }");
}

TEST(FromZunaLayout, RefusesNegativeStridesAndRoundTrips) {
  auto neg = zuna::from_zuna_layout(ZunaLayout<2>{{2, 2}, {-1, -2}, 0});
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().diagnostic(), "StorageError { reason: \"orlix layout cannot represent negative stride -1\" }");
  auto back = zuna::from_zuna_layout(*zuna::to_zuna_layout<3>(TL({2, 1, 3}, {3, 7, 1}, 11)));
  EXPECT_EQ(show(back), "[2, 1, 3] [3, 0, 1] +11");
}

TEST(PermuteLayout, ResultsAndCheckOrder) {
  auto p = [](const Layout& l, Sp perm) { return show(zuna::permute_layout(l, perm)); };
  const Layout r3 = TL({2, 3, 4}, {12, 4, 1}, 0);
  check({
      {"transpose", p(TL({2, 3}, {3, 1}, 4), {1, 0}), "[3, 2] [1, 3] +4"},
      {"identity zeroes extent-1 stride", p(TL({2, 1, 3}, {3, 3, 1}, 0), {0, 1, 2}), "[2, 1, 3] [3, 0, 1] +0"},
      {"duplicate before range", p(r3, {1, 1, 5}), "StorageError { reason: \"Duplicate axis 1 in transposition\" }"},
      {"range", p(r3, {3, 0, 1}), "StorageError { reason: \"Axis 3 out of range for transposition\" }"},
      {"wrong count", p(TL({2, 3}, {3, 1}, 0), {0}), "ShapeMismatch { lhs: [2], rhs: [1] }"},
      {"rank 1 identity", p(TL({1}, {5}, 2), {0}), "[1] [0] +2"},
      {"rank 1 range", p(TL({4}, {1}, 0), {1}), "StorageError { reason: \"Axis 1 out of range for transposition\" }"},
      {"rank 0", p(TL({}, {}, 0), {}), "StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 0\" }"},
      {"conversion before count", p(TL({2, 3}, {k2p63, 1}, 0), {0}),
       "Overflow { reason: \"orlix stride exceeds isize range\" }"},
      {"rank 6 reversal", p(TL({1, 2, 3, 4, 5, 6}, {720, 360, 120, 30, 6, 1}, 0), {5, 4, 3, 2, 1, 0}),
       "[6, 5, 4, 3, 2, 1] [1, 6, 30, 120, 360, 0] +0"},
  });
}

TEST(ReshapeLayout, ResultsAndCheckOrder) {
  auto r = [](const Layout& l, Sp target) { return show(zuna::reshape_layout(l, target)); };
  check({
      {"2x3 to 3x2", r(TL({2, 3}, {3, 1}, 4), {3, 2}), "[3, 2] [2, 1] +4"},
      {"2x3 to 6", r(TL({2, 3}, {3, 1}, 4), {6}), "[6] [1] +4"},
      {"extent-1 axis with any stride is dense", r(TL({2, 1, 3}, {3, 99, 1}, 0), {2, 1, 3}), "[2, 1, 3] [3, 3, 1] +0"},
      {"transposed", r(TL({3, 2}, {1, 3}, 0), {6}), "StorageError { reason: \"reshape requires a dense row-major layout\" }"},
      {"broadcast", r(TL({2, 3}, {0, 1}, 0), {6}), "StorageError { reason: \"reshape requires a dense row-major layout\" }"},
      {"count before density", r(TL({2, 3}, {1, 2}, 0), {4}), "ShapeMismatch { lhs: [2, 3], rhs: [4] }"},
      {"rank 0 source", r(TL({}, {}, 0), {1}), "StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 0\" }"},
      {"rank 0 target", r(TL({1}, {1}, 0), {}), "StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 0\" }"},
      {"rank 7 target", r(TL({1}, {1}, 0), {1, 1, 1, 1, 1, 1, 1}),
       "StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 7\" }"},
      {"source rank before target rank", r(TL({1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0}, 0), {}),
       "StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 7\" }"},
      {"zero extent", r(TL({0, 3}, {3, 1}, 0), {3, 0}), "[3, 0] [0, 1] +0"},
      {"zero extent not dense", r(TL({0, 3}, {0, 1}, 0), {3, 0}),
       "StorageError { reason: \"reshape requires a dense row-major layout\" }"},
      {"target extent 2^63 before counts", r(TL({2, 3}, {1, 2}, 0), {k2p63}),
       "Overflow { reason: \"C-contiguous dimension conversion\" }"},
      {"target product", r(TL({2, 3}, {3, 1}, 0), {1ull << 62, 2}), "Overflow { reason: \"C-contiguous stride multiplication\" }"},
      {"source count overflow", r(TL({1ull << 32, 1ull << 32}, {0, 0}, 0), {1}), "Overflow { reason: \"layout shape product\" }"},
      {"conversion before target", r(TL({2, 3}, {k2p63, 1}, 0), {k2p63}), "Overflow { reason: \"orlix stride exceeds isize range\" }"},
  });
}

TEST(BroadcastLayout, ResultsAndCheckOrder) {
  auto b = [](const Layout& l, Sp target) { return show(zuna::broadcast_layout(l, target)); };
  check({
      {"rank 1 to rank 2", b(TL({3}, {2}, 5), {4, 3}), "[4, 3] [0, 2] +5"},
      {"extent 1 widened", b(TL({3, 1}, {1, 1}, 0), {3, 4}), "[3, 4] [1, 0] +0"},
      {"rank 0 to [2, 0, 3]", b(TL({}, {}, 7), {2, 0, 3}), "[2, 0, 3] [0, 0, 0] +7"},
      {"rank 0 to rank 0", b(TL({}, {}, 7), {}), "[] [] +7"},
      {"[1] to rank 0", b(TL({1}, {1}, 0), {}), "IncompatibleBroadcast { from: [1], to: [] }"},
      {"[2, 3] to [3]", b(TL({2, 3}, {3, 1}, 0), {3}), "IncompatibleBroadcast { from: [2, 3], to: [3] }"},
      {"[2] to [3]", b(TL({2}, {1}, 0), {3}), "IncompatibleBroadcast { from: [2], to: [3] }"},
      {"[1] to [0]", b(TL({1}, {1}, 0), {0}), "[0] [0] +0"},
      {"[0] to [1]", b(TL({0}, {1}, 0), {1}), "IncompatibleBroadcast { from: [0], to: [1] }"},
      {"rank 7 target", b(TL({1}, {1}, 0), {1, 1, 1, 1, 1, 1, 1}),
       "StorageError { reason: \"orlix-zuna broadcast dispatch supports rank 0..=6, got 7\" }"},
      {"conversion before shape rule", b(TL({2}, {k2p63}, 0), {3}), "Overflow { reason: \"orlix stride exceeds isize range\" }"},
  });
}

TEST(BroadcastShapes, Table) {
  auto s = [](Sp a, Sp b) { return show(zuna::broadcast_shapes(a, b)); };
  check({
      {"[2, 1] [3]", s({2, 1}, {3}), "[2, 3]"},
      {"[5, 1, 4] [3, 1]", s({5, 1, 4}, {3, 1}), "[5, 3, 4]"},
      {"[2] [3]", s({2}, {3}), "IncompatibleBroadcast { from: [2], to: [3] }"},
      {"empty", s({}, {}), "[]"},
      {"[0] [1]", s({0}, {1}), "[0]"},
      {"[0] [3]", s({0}, {3}), "IncompatibleBroadcast { from: [0], to: [3] }"},
      {"rank 7 first", s({1, 1, 1, 1, 1, 1, 2}, {3}), "StorageError { reason: \"orlix-zuna broadcast dispatch supports rank 0..=6, got 7\" }"},
  });
}

std::string mat(const Layout& l, const std::vector<double>& storage) {
  auto r = zuna::materialize_contiguous_b(l, storage);
  if (!r) return r.error().diagnostic();
  EXPECT_EQ(r->capacity(), r->size());
  std::string s = "[";
  for (std::size_t i = 0; i < r->size(); ++i) s += (i ? ", " : "") + std::to_string(int((*r)[i]));
  return s + "]";
}

TEST(MaterializeContiguous, FastAndStridedPaths) {
  std::vector<double> st(12);
  for (std::size_t i = 0; i < st.size(); ++i) st[i] = double(i);
  check({
      {"rank 0", mat(TL({}, {}, 0), st), "StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 0\" }"},
      {"rank 7", mat(TL({1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1}, 0), st),
       "StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 7\" }"},
      {"dense slice with offset", mat(TL({2, 3}, {3, 1}, 6), st), "[6, 7, 8, 9, 10, 11]"},
      {"extent-1 axes any stride", mat(TL({2, 1, 2}, {2, 1000, 1}, 1), st), "[1, 2, 3, 4]"},
      {"transposed", mat(TL({2, 3}, {1, 2}, 0), st), "[0, 2, 4, 1, 3, 5]"},
      {"broadcast longer than storage", mat(TL({3, 5}, {0, 1}, 0), std::vector<double>(st.begin(), st.begin() + 5)),
       "[0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4]"},
      {"every second", mat(TL({4}, {2}, 3), st), "[3, 5, 7, 9]"},
      {"zero extent", mat(TL({3, 0}, {0, 1}, 0), st), "[]"},
      {"zero extent, offset past storage", mat(TL({0, 2}, {2, 1}, 500), st), "[]"},
      {"stride overflow", mat(TL({2}, {k2p63}, 0), st), "Overflow { reason: \"orlix stride exceeds isize range\" }"},
      {"storage too short", mat(TL({4, 4}, {4, 1}, 0), st),
       "StorageError { reason: \"storage length 12 does not cover layout physical offsets 0..=15\" }"},
  });
}

TEST(MaterializeContiguous, ComplexElementsStayTogether) {
  std::vector<orlix::Complex64> st = {{0, 0.5}, {1, 1.5}, {2, 2.5}, {3, 3.5}};
  auto r = zuna::materialize_contiguous(TL({2, 2}, {1, 2}, 0), st);
  ASSERT_TRUE(r.ok());
  const std::vector<orlix::Complex64> want = {{0, 0.5}, {2, 2.5}, {1, 1.5}, {3, 3.5}};
  EXPECT_EQ(std::vector<orlix::Complex64>(r->begin(), r->end()), want);
}

// Large views that are not one run are copied in parts over the workers: every element lands where the
// element-by-element walk puts it (permuted heads, a transposed matrix, a stride-0 axis, extent-1 axes first,
// an offset), on both sides of the size at which the copy splits.
TEST(MaterializeContiguous, SplitCopiesMatchTheElementWalk) {
  struct Big {
    const char* what;
    Layout layout;
    std::uint64_t storage;
  };
  const std::vector<Big> cases = {
      {"heads [6, 40, 5, 64] seen as [6, 5, 40, 64]", TL({6, 5, 40, 64}, {12800, 64, 320, 1}, 0), 76800},
      {"heads, just below the split", TL({1, 4, 255, 64}, {65280, 64, 256, 1}, 0), 65280},
      {"transposed [400, 300] with an offset", TL({300, 400}, {1, 300}, 7), 120007},
      {"a row repeated", TL({5, 20000}, {0, 1}, 3), 20003},
      {"extent-1 axes first", TL({1, 1, 3, 300, 80}, {5, 9, 80, 240, 1}, 0), 72000},
  };
  for (const Big& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> st(c.storage);
    for (std::size_t i = 0; i < st.size(); ++i) st[i] = double(i) * 0.5 - 3.0;
    const std::size_t rank = c.layout.shape.size();
    std::uint64_t count = 1;
    for (std::size_t k = 0; k < rank; ++k) count *= c.layout.shape[k];
    std::vector<double> want(count);
    std::vector<std::uint64_t> idx(rank, 0);
    for (std::uint64_t e = 0; e < count; ++e) {
      std::uint64_t pos = c.layout.offset;
      for (std::size_t k = 0; k < rank; ++k) pos += idx[k] * c.layout.strides[k];
      want[e] = st[pos];
      for (std::size_t k = rank; k-- > 0;) {
        if (++idx[k] < c.layout.shape[k]) break;
        idx[k] = 0;
      }
    }
    std::vector<double> got(count, 1e300);
    ASSERT_TRUE(zuna::materialize_into(c.layout, st, got).ok());
    EXPECT_EQ(got, want);
  }
}

// A large view that repeats one element (a sum's gradient written out) is filled on the calling thread: no task
// reaches the executor, where a large view that is not one run of the same size is still split over the workers.
TEST(MaterializeContiguous, RepeatedElementViewsAreFilledOnTheCallingThread) {
  auto& core = palvar::global_executor_core();
  // Read in the order a task moves (queued, running, completed): none handed in before the first read is missed.
  const auto handed_in = [&] {
    const std::uint64_t queued = core.queued(), running = core.running();
    return queued + running + core.completed();
  };
  std::vector<double> st(200'001);
  for (std::size_t i = 0; i < st.size(); ++i) st[i] = double(i) * 0.5 - 3.0;
  st[5] = -0.0;
  std::vector<double> got(100 * 16 * 8 * 8, 1e300);
  const std::uint64_t before = handed_in();
  ASSERT_TRUE(zuna::materialize_into(TL({100, 16, 8, 8}, {0, 0, 0, 0}, 5), st, got).ok());
  EXPECT_EQ(handed_in(), before);
  for (double v : got) ASSERT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(-0.0));
  const std::uint64_t before_split = handed_in();
  ASSERT_TRUE(zuna::materialize_into(TL({100, 1024}, {1, 100}, 0), st, got).ok());
  if (!core.on_one_processor() && core.worker_count() > 1) {
    EXPECT_GT(handed_in(), before_split);
  }
  EXPECT_EQ(got[1], st[100]);
}

}  // namespace
