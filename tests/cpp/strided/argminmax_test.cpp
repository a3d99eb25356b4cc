// Axis argmin and argmax: ties, NaN rules, result layouts and the checks before any element is read.
#include "strided/argminmax.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using zuna::ZunaLayout;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

template <std::size_t N>
std::string run(bool max, const std::vector<double>& buf, ZunaLayout<N> l, std::uint64_t axis) {
  zuna::ZunaView<N> v{buf.data(), buf.size(), l};
  auto r = max ? zuna::argmax_axis(v, axis) : zuna::argmin_axis(v, axis);
  if (!r) return r.error().diagnostic();
  std::string s = "[";
  for (std::size_t i = 0; i < r->indices.size(); ++i) s += (i ? ", " : "") + std::to_string(r->indices[i]);
  return s + "]";
}

TEST(ArgExtreme, WorkedExamples) {
  struct Case {
    const char* what;
    std::string got, want;
  };
  const std::vector<double> m = {4, 1, 7, 2, 9, 7};  // [[4, 1, 7], [2, 9, 7]]
  const ZunaLayout<2> rm{{2, 3}, {3, 1}, 0};
  const ZunaLayout<2> cm_t{{2, 3}, {1, 2}, 0};  // the same matrix stored column-major
  const std::vector<double> mc = {4, 2, 1, 9, 7, 7};
  const Case cases[] = {
      {"r1 argmin", run(false, {3, 1, 1}, ZunaLayout<1>{{3}, {1}, 0}, 0), "[1]"},
      {"r1 argmax ties keep first", run(true, {2, 5, 5}, ZunaLayout<1>{{3}, {1}, 0}, 0), "[1]"},
      {"NaN first is never replaced (min)", run(false, {kNaN, 1, 2}, ZunaLayout<1>{{3}, {1}, 0}, 0), "[0]"},
      {"NaN first is never replaced (max)", run(true, {kNaN, 1, 2}, ZunaLayout<1>{{3}, {1}, 0}, 0), "[0]"},
      {"NaN later is never chosen (min)", run(false, {1, kNaN, 0}, ZunaLayout<1>{{3}, {1}, 0}, 0), "[2]"},
      {"NaN later is never chosen (max)", run(true, {1, kNaN, 0}, ZunaLayout<1>{{3}, {1}, 0}, 0), "[0]"},
      {"signed zeros are equal", run(true, {-0.0, 0.0}, ZunaLayout<1>{{2}, {1}, 0}, 0), "[0]"},
      {"axis 0 argmin", run(false, m, rm, 0), "[1, 0, 0]"},
      {"axis 0 argmax", run(true, m, rm, 0), "[0, 1, 0]"},
      {"axis 1 argmin", run(false, m, rm, 1), "[1, 0]"},
      {"axis 1 argmax", run(true, m, rm, 1), "[2, 1]"},
      {"column-major axis 0 argmax", run(true, mc, cm_t, 0), "[0, 1, 0]"},
      {"column-major axis 1 argmax", run(true, mc, cm_t, 1), "[2, 1]"},
      {"axis equal to rank", run(true, m, rm, 2), "StorageError { reason: \"axis 2 out of bounds for rank 2\" }"},
      {"reduced axis empty", run(true, {}, ZunaLayout<2>{{4, 0}, {0, 1}, 0}, 1),
       "StorageError { reason: \"axis 1 has length 0\" }"},
      {"other axis empty", run(true, {}, ZunaLayout<2>{{0, 3}, {3, 1}, 0}, 1), "[]"},
      {"broadcast along the axis", run(true, {5, 1}, ZunaLayout<2>{{4, 2}, {0, 1}, 0}, 0), "[0, 0]"},
      {"invalid view", run(true, {1, 2}, ZunaLayout<1>{{3}, {1}, 0}, 0),
       "StorageError { reason: \"storage length 2 does not cover layout physical offsets 0..=2\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ArgExtreme, ResultLayouts) {
  const std::vector<double> m = {4, 1, 7, 2, 9, 7};
  zuna::ZunaView<2> v{m.data(), m.size(), ZunaLayout<2>{{2, 3}, {3, 1}, 0}};
  auto a0 = zuna::argmax_axis(v, 0);
  ASSERT_TRUE(a0.ok());
  EXPECT_EQ(a0->layout, (ZunaLayout<1>{{3}, {1}, 0}));
  auto a1 = zuna::argmin_axis(v, 1);
  EXPECT_EQ(a1->layout, (ZunaLayout<1>{{2}, {1}, 0}));
  zuna::ZunaView<1> r1{m.data(), 3, ZunaLayout<1>{{3}, {1}, 0}};
  auto s = zuna::argmax_axis(r1, 0);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->layout.offset, 0u);
  EXPECT_EQ(s->indices.size(), 1u);
  zuna::ZunaView<2> empty{nullptr, 0, ZunaLayout<2>{{0, 3}, {3, 1}, 0}};
  auto e = zuna::argmax_axis(empty, 1);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->layout, (ZunaLayout<1>{{0}, {1}, 0}));
}

}  // namespace
