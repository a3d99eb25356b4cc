// Where the element-wise kernels hand work to the task runtime. After the global executor has been shut down
// (irreversible, so each check runs in a child process of its own) any call that reaches the parallel-for
// fails with "palvar global executor: for_each_index_with: ShuttingDown", while calls below the thresholds
// still complete: that makes each threshold visible from outside.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "elementwise_support.hpp"
#include "runtime/palvar/global.hpp"
#include "strided/kernels/elementwise/binary_kernels.hpp"
#include "strided/kernels/elementwise/detail/cache.hpp"
#include "strided/kernels/elementwise/unary_kernels.hpp"

namespace zuna {
namespace {

using namespace ew_test;

const std::string kShutDown = "palvar global executor: for_each_index_with: ShuttingDown";

#define CHILD_CHECK(cond)                                                     \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      std::_Exit(1);                                                          \
    }                                                                         \
  } while (0)

class AfterShutdown : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string unary_dense(std::uint64_t n) {
  std::vector<double> in(n, 0.5), out(n, 0.0);
  ZunaLayout<1> l{{n}, {1}, 0};
  return failure_of([&] {
    auto r = unary_kernel_for<1>(UnaryKernelOp::tanh)({in.data(), n, l}, {out.data(), n, l}, 0);
    if (!r.ok() || out[n - 1] != std::tanh(0.5)) std::_Exit(2);
  });
}

// A strided rank-2 call of `rows` rows of `cols` elements (input gap 2): n >= 65,536 reaches the row
// partition, which stays on the calling thread up to 16,383 rows.
std::string unary_rows(std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t n = rows * cols;
  std::vector<double> in(2 * n, -1.0), out(n, 0.0);
  ZunaLayout<2> li{{rows, cols}, {static_cast<std::int64_t>(2 * cols), 2}, 0};
  ZunaLayout<2> lo{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0};
  return failure_of([&] {
    auto r = unary_kernel_for<2>(UnaryKernelOp::relu)({in.data(), 2 * n, li}, {out.data(), n, lo}, 0);
    if (!r.ok()) std::_Exit(2);
  });
}

// A transposed rank-2 input of `rows` x 2: one slab per 8 rows.
std::string unary_slabs(std::uint64_t slabs) {
  const std::uint64_t rows = slabs * 8, cols = 16, n = rows * cols;
  std::vector<double> in(n, -1.0), out(n, 0.0);
  ZunaLayout<2> li{{rows, cols}, {1, static_cast<std::int64_t>(rows)}, 0};
  ZunaLayout<2> lo{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0};
  return failure_of([&] {
    auto r = unary_kernel_for<2>(UnaryKernelOp::abs)({in.data(), n, li}, {out.data(), n, lo}, 0);
    if (!r.ok() || out[n - 1] != 1.0) std::_Exit(2);
  });
}

std::string binary_contiguous(std::uint64_t n) {
  std::vector<double> a(n, 1.0), b(n, 2.0), o(n, 0.0);
  ZunaLayout<1> l{{n}, {1}, 0};
  return failure_of([&] {
    auto r = binary_map<BinaryArith::add, 1>({a.data(), n, l}, {b.data(), n, l}, {o.data(), n, l});
    if (!r.ok() || o[n - 1] != 3.0) std::_Exit(2);
  });
}

// A broadcast rank-2 product of `r` rows of 7: the row path of the parallel map driver.
std::string binary_rows(std::uint64_t r) {
  std::vector<double> a(r * 7, 1.0), b(7, 2.0), o(r * 7, 0.0);
  ZunaLayout<2> la{{r, 7}, {7, 1}, 0}, lb{{1, 7}, {0, 1}, 0};
  return failure_of([&] {
    auto res = binary_map<BinaryArith::mul, 2>({a.data(), r * 7, la}, {b.data(), 7, lb}, {o.data(), r * 7, la});
    if (!res.ok() || o[r * 7 - 1] != 2.0) std::_Exit(2);
  });
}

TEST_F(AfterShutdown, DenseUnaryRunsInlineUpTo65535Elements) {
  EXPECT_EXIT(
      {
        palvar::shutdown_global_executor();
        CHILD_CHECK(unary_dense(65'535).empty());
        CHILD_CHECK(unary_dense(65'536) == kShutDown);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AfterShutdown, StridedUnaryCallsOneChunkKernelUpTo16383Items) {
  EXPECT_EXIT(
      {
        palvar::shutdown_global_executor();
        CHILD_CHECK(unary_rows(16'383, 5).empty());  // 81,915 elements, one logical-index call
        CHILD_CHECK(unary_rows(16'384, 4) == kShutDown);
        CHILD_CHECK(unary_rows(16'000, 4).empty());  // 64,000 elements: the inline walk
        CHILD_CHECK(unary_slabs(16'383).empty());
        CHILD_CHECK(unary_slabs(16'384) == kShutDown);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AfterShutdown, ContiguousBinaryGoesParallelAbove24BytesPerElementOfL3) {
  EXPECT_EXIT(
      {
        ew::set_l3_override_for_testing(8'388'608);
        palvar::shutdown_global_executor();
        CHILD_CHECK(binary_contiguous(349'525).empty());
        CHILD_CHECK(binary_contiguous(349'526) == kShutDown);
        // The slice driver itself stays serial below 16,384 elements.
        ew::set_l3_override_for_testing(0);
        CHILD_CHECK(binary_contiguous(16'383).empty());
        CHILD_CHECK(binary_contiguous(16'384) == kShutDown);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AfterShutdown, StridedBinaryMapSplitsFrom16384Rows) {
  EXPECT_EXIT(
      {
        ew::set_l3_override_for_testing(0);
        palvar::shutdown_global_executor();
        CHILD_CHECK(binary_rows(16'383).empty());
        CHILD_CHECK(binary_rows(16'384) == kShutDown);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zuna
