// The index-take members of every runnable instruction set against the scalar rule: the run they write, where
// they stop (a value below 0, at or above the limit, or NaN, at every position of short and long runs), and that
// index_select gives one result on every set.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "backend_views.hpp"
#include "failure_capture.hpp"
#include "ops/detail/index_take.hpp"
#include "ops/shape_ops.hpp"
#include "tensor_values.hpp"

namespace {

using u64 = std::uint64_t;

TEST(IndexTake, EveryMemberStopsAtTheFirstValueOutOfRange) {
  std::vector<double> src(50);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = 100.0 + static_cast<double>(i);
  const double bad[] = {-1.0, -0.5, 50.0, 1e300, std::numeric_limits<double>::quiet_NaN(),
                        -std::numeric_limits<double>::infinity()};
  for (tavrel::Isa isa : tavrel::runnable_isas()) {
    const orlix_ops::detail::IndexTakeFn take = orlix_ops::detail::kIndexTake[isa].take;
    for (u64 n : {0u, 1u, 3u, 4u, 5u, 8u, 13u}) {
      for (u64 stop = 0; stop <= n; ++stop) {
        for (double b : bad) {
          std::vector<double> idx(n);
          for (u64 c = 0; c < n; ++c) idx[c] = static_cast<double>((c * 7) % 50) + 0.75;  // truncated toward 0
          if (stop < n) idx[stop] = b;
          std::vector<double> out(n, -1.0);
          const u64 wrote = take(out.data(), src.data(), idx.data(), n, 50.0);
          ASSERT_EQ(wrote, stop) << tavrel::isa_name(isa) << " n " << n << " bad " << b;
          for (u64 c = 0; c < stop; ++c) ASSERT_EQ(out[c], 100.0 + static_cast<double>((c * 7) % 50));
        }
      }
    }
  }
}

TEST(IndexTake, IndexSelectIsTheSameOnEverySet) {
  std::vector<double> idx;
  for (u64 c = 0; c < 37; ++c) idx.push_back(static_cast<double>((c * 13) % 20) + (c % 3) * 0.25);
  const orlix::TensorData src = backend_test::iota(orlix::ShapeVec{20}, 0.5, 1.5);
  const orlix::TensorData index = backend_test::dense(orlix::ShapeVec{37}, idx);
  std::vector<double> first;
  for (tavrel::Isa isa : tavrel::runnable_isas()) {
    tavrel::ScopedIsa forced(isa);
    const std::vector<double> got = orlix_test::values(orlix_ops::index_select(src, 0, index));
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << tavrel::isa_name(isa);
    idx[30] = 20.0;
    EXPECT_EQ(failure_text([&] {
                orlix_ops::index_select(src, 0, backend_test::dense(orlix::ShapeVec{37}, idx));
              }),
              "index_select: index value 20 out of bounds for dim 0 size 20");
    idx[30] = -1.0;
    EXPECT_EQ(failure_text([&] {
                orlix_ops::index_select(src, 0, backend_test::dense(orlix::ShapeVec{37}, idx));
              }),
              "index_select: index value -1.0 is negative or NaN");
    idx[30] = static_cast<double>((30 * 13) % 20);
  }
}

}  // namespace
