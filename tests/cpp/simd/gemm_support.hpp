// Shared helpers of the gemm kernel tests: bit comparison and seeded operands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace gemm_test {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline ::testing::AssertionResult bits_equal(const std::vector<double>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!same_bits(got[i], want[i])) {
      return ::testing::AssertionFailure() << "element " << i << ": got " << got[i] << " want " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// Values in [-2, 2); with `zero_share` > 0 that share of them is exactly 0.0 (to exercise the zero skip).
inline std::vector<double> random_values(std::size_t n, std::uint64_t seed, double zero_share = 0.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-2.0, 2.0), z(0.0, 1.0);
  std::vector<double> v(n);
  for (auto& x : v) x = z(rng) < zero_share ? 0.0 : d(rng);
  return v;
}

// How a matrix operand lies: row by row, column by column, or with neither stride 1 (rows two apart, columns
// 2 * rows + 1 apart, so the rows interleave).
enum class Lay { RowMajor, ColMajor, NoUnitStride };

inline const char* name_of(Lay lay) {
  return lay == Lay::RowMajor ? "row-major" : lay == Lay::ColMajor ? "column-major" : "no unit stride";
}

// Strides of a `rows` x `cols` matrix laid out as `lay`, element (i, j) at i * rs + j * cs, and the doubles from
// element (0, 0) to the last one, (rows - 1, cols - 1), which ends the buffer.
struct Layout {
  std::int64_t rs, cs;
  std::size_t extent;
};
inline Layout layout_of(std::uint64_t rows, std::uint64_t cols, Lay lay) {
  const auto r = static_cast<std::int64_t>(rows), c = static_cast<std::int64_t>(cols);
  Layout l{};
  switch (lay) {
    case Lay::RowMajor: l.rs = c; l.cs = 1; break;
    case Lay::ColMajor: l.rs = 1; l.cs = r; break;
    case Lay::NoUnitStride: l.rs = 2; l.cs = 2 * r + 1; break;
  }
  l.extent = static_cast<std::size_t>((r - 1) * l.rs + (c - 1) * l.cs + 1);
  return l;
}

// Writes `values` (rows x cols, row by row) to `out` as `l` places them; elements between them keep their value.
inline void place(const std::vector<double>& values, std::uint64_t rows, std::uint64_t cols, const Layout& l,
                  double* out) {
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < cols; ++j)
      out[static_cast<std::int64_t>(i) * l.rs + static_cast<std::int64_t>(j) * l.cs] = values[i * cols + j];
}

}  // namespace gemm_test
