// flip, roll, tril and triu at ranks 1 to 4 on every layout variant, against index arithmetic on the logical
// elements: each output element is looked up by its coordinates, independently of the row-wise copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "backend_views.hpp"
#include "ops/shape_ops.hpp"
#include "tensor_values.hpp"

namespace {

using namespace backend_test;
using orlix_test::values;
using u64 = std::uint64_t;
using i64 = std::int64_t;

// Coordinates of flat row-major position p over `shape`.
std::vector<u64> coords(u64 p, const std::vector<u64>& shape) {
  std::vector<u64> c(shape.size());
  for (std::size_t j = shape.size(); j-- > 0;) {
    c[j] = p % shape[j];
    p /= shape[j];
  }
  return c;
}

u64 flat(const std::vector<u64>& c, const std::vector<u64>& shape) {
  u64 p = 0;
  for (std::size_t j = 0; j < shape.size(); ++j) p = p * shape[j] + c[j];
  return p;
}

const std::vector<std::vector<u64>> kShapes = {{5}, {3, 4}, {2, 3, 4}, {2, 1, 3, 5}, {3, 2, 2, 3}};

std::vector<double> logical(const std::vector<u64>& shape) {
  u64 n = 1;
  for (u64 e : shape) n *= e;
  std::vector<double> v(n);
  for (u64 i = 0; i < n; ++i) v[i] = static_cast<double>(i) * 0.5 - 3.0;
  return v;
}

TEST(StructureRows, FlipEveryAxis) {
  for (const auto& shape : kShapes) {
    const std::vector<double> v = logical(shape);
    for (const auto& var : variants(ShapeVec(shape), v))
      for (u64 axis = 0; axis < shape.size(); ++axis) {
        std::vector<double> want(v.size());
        for (u64 p = 0; p < v.size(); ++p) {
          std::vector<u64> c = coords(p, shape);
          c[axis] = shape[axis] - 1 - c[axis];
          want[p] = v[flat(c, shape)];
        }
        EXPECT_EQ(values(orlix_ops::flip(var.t, axis)), want) << var.name << " axis " << axis << " rank " << shape.size();
      }
  }
}

TEST(StructureRows, RollEveryAxisPairAndRepeat) {
  for (const auto& shape : kShapes) {
    const std::vector<double> v = logical(shape);
    const std::size_t r = shape.size();
    // One pair per axis with assorted shifts, and the first axis listed twice.
    std::vector<i64> shifts;
    std::vector<u64> dims;
    for (std::size_t d = 0; d < r; ++d) {
      shifts.push_back(static_cast<i64>(d % 2 == 0 ? d + 1 : -static_cast<i64>(2 * d + 3)));
      dims.push_back(d);
    }
    shifts.push_back(-7);
    dims.push_back(0);
    std::vector<double> want(v.size());
    for (u64 p = 0; p < v.size(); ++p) {
      std::vector<u64> c = coords(p, shape);
      for (std::size_t i = 0; i < dims.size(); ++i) {
        const i64 h = static_cast<i64>(shape[dims[i]]);
        c[dims[i]] = static_cast<u64>(((static_cast<i64>(c[dims[i]]) - shifts[i]) % h + h) % h);
      }
      want[p] = v[flat(c, shape)];
    }
    for (const auto& var : variants(ShapeVec(shape), v))
      EXPECT_EQ(values(orlix_ops::roll(var.t, shifts, dims)), want) << var.name << " rank " << r;
  }
}

TEST(StructureRows, TrianglesOfEveryBatch) {
  for (const auto& shape : kShapes) {
    if (shape.size() < 2) continue;
    const std::vector<double> v = logical(shape);
    const std::size_t r = shape.size();
    for (i64 k : {-2, -1, 0, 1, 3}) {
      std::vector<double> lower(v.size()), upper(v.size());
      for (u64 p = 0; p < v.size(); ++p) {
        const std::vector<u64> c = coords(p, shape);
        const i64 diff = static_cast<i64>(c[r - 1]) - static_cast<i64>(c[r - 2]);
        lower[p] = diff <= k ? v[p] : 0.0;
        upper[p] = diff >= k ? v[p] : 0.0;
      }
      for (const auto& var : variants(ShapeVec(shape), v)) {
        EXPECT_EQ(values(orlix_ops::tril(var.t, k)), lower) << var.name << " k " << k;
        EXPECT_EQ(values(orlix_ops::triu(var.t, k)), upper) << var.name << " k " << k;
      }
    }
  }
}

}  // namespace
