// Unfold and fold: the worked examples, the column order, the adjoint identity, strided views, the edge cases
// of fold's block arithmetic, windows that do not fit, and the serial/parallel threshold.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conv_test_support.hpp"
#include "failure_capture.hpp"
#include "ops/unfold.hpp"

namespace {

using namespace nn_test;

TEST(Unfold, WorkedExamples) {
  TensorData x = from_values({1, 1, 4}, {1, 2, 3, 4});
  TensorData cols = orlix_ops::unfold1d(x, 2, 1, 1, 1);
  EXPECT_EQ(orlix::format_list(cols.shape()), "[1, 2, 5]");
  EXPECT_EQ(values(cols), (std::vector<double>{0, 1, 2, 3, 4, 1, 2, 3, 4, 0}));
  // Every input position lies under two windows.
  EXPECT_EQ(values(orlix_ops::fold1d(cols, 4, 2, 1, 1, 1)), (std::vector<double>{2, 4, 6, 8}));

  // Two channels, k = 3: rows (c0, j0), (c0, j1), (c0, j2), (c1, j0), ...
  TensorData two = from_values({1, 2, 3}, {1, 2, 3, 10, 20, 30});
  EXPECT_EQ(values(orlix_ops::unfold1d(two, 3, 1, 0, 1)), (std::vector<double>{1, 2, 3, 10, 20, 30}));
  // Dilation 2, k = 2: window l reads l - padding and l - padding + 2.
  TensorData r5 = from_values({1, 1, 5}, {1, 2, 3, 4, 5});
  EXPECT_EQ(values(orlix_ops::unfold1d(r5, 2, 1, 0, 2)), (std::vector<double>{1, 2, 3, 3, 4, 5}));
  // unfold2d of a 2 x 3 input with kh = 1, kw = 2: [1, 2, 4], columns row-major over the 2 x 2 positions.
  TensorData img = from_values({1, 1, 2, 3}, {1, 2, 3, 4, 5, 6});
  TensorData c2 = orlix_ops::unfold2d(img, 1, 2, 1, 1, 0, 0, 1, 1);
  EXPECT_EQ(orlix::format_list(c2.shape()), "[1, 2, 4]");
  EXPECT_EQ(values(c2), (std::vector<double>{1, 2, 4, 5, 2, 3, 5, 6}));
  // Per-axis parameters: height stride 2 with padding 1, width dilation 2.
  TensorData big = random_tensor({1, 1, 4, 5}, 3);
  TensorData c3 = orlix_ops::unfold2d(big, 2, 2, 2, 1, 1, 0, 1, 2);
  EXPECT_EQ(orlix::format_list(c3.shape()), "[1, 4, 9]");  // H_out = (4 + 2 - 2) / 2 + 1, W_out = 5 - 2
  EXPECT_EQ(at(c3, {0, 0, 0}), 0.0);                          // first row of the first window is padding
  EXPECT_EQ(at(c3, {0, 3, 4}), at(big, {0, 0, 2, 3}));        // tap (1, 1) of window (1, 1): row 2, column 1 + 2
}

TEST(Unfold, FoldIsTheAdjoint) {
  struct Case {
    const char* name;
    ShapeVec x;
    std::uint64_t kh, kw, sh, sw, ph, pw, dh, dw;
  };
  const std::vector<Case> cases = {
      {"1d overlapping", {2, 3, 11}, 1, 3, 1, 1, 0, 1, 1, 1},
      {"1d strided dilated", {1, 2, 13}, 1, 3, 1, 2, 0, 2, 1, 2},
      {"2d", {2, 2, 6, 7}, 3, 2, 1, 2, 1, 0, 2, 1},
      {"2d unit", {1, 3, 5, 5}, 2, 2, 1, 1, 0, 0, 1, 1},
  };
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool one = c.x.size() == 3;
    TensorData x = random_tensor(c.x, ++seed);
    auto unfold = [&](const TensorData& t) {
      return one ? orlix_ops::unfold1d(t, c.kw, c.sw, c.pw, c.dw)
                 : orlix_ops::unfold2d(t, c.kh, c.kw, c.sh, c.sw, c.ph, c.pw, c.dh, c.dw);
    };
    TensorData ux = unfold(x);
    expect_bits_equal(values(unfold(strided_copy(x))), values(ux));  // views read through their strides
    TensorData y = random_tensor(ux.shape(), ++seed);
    TensorData fy = one ? orlix_ops::fold1d(y, c.x[2], c.kw, c.sw, c.pw, c.dw)
                        : orlix_ops::fold2d(y, c.x[2], c.x[3], c.kh, c.kw, c.sh, c.sw, c.ph, c.pw, c.dh, c.dw);
    EXPECT_EQ(orlix::format_list(fy.shape()), orlix::format_list(c.x));
    expect_bits_equal(values(fy), values(one ? orlix_ops::fold1d(strided_copy(y), c.x[2], c.kw, c.sw, c.pw, c.dw)
                                             : orlix_ops::fold2d(strided_copy(y), c.x[2], c.x[3], c.kh, c.kw, c.sh,
                                                                 c.sw, c.ph, c.pw, c.dh, c.dw)));
    double lhs = 0.0, rhs = 0.0;
    const auto uv = values(ux), yv = values(y), xv = values(x), fv = values(fy);
    for (std::size_t i = 0; i < uv.size(); ++i) lhs += uv[i] * yv[i];
    for (std::size_t i = 0; i < xv.size(); ++i) rhs += xv[i] * fv[i];
    EXPECT_NEAR(lhs, rhs, 1e-10 * (1 + std::fabs(lhs)));
  }
}

TEST(Fold, BlockArithmeticEdges) {
  // More columns than the windows need: fold1d reads every column and drops positions past the output.
  TensorData cols = from_values({1, 1, 4}, {1, 2, 3, 4});
  EXPECT_EQ(values(orlix_ops::fold1d(cols, 2, 1, 1, 0, 1)), (std::vector<double>{1, 2}));
  // fold2d reads only the first B_h * B_c columns: output 2 x 2, kernel 1 -> B_w = 2, L = 5 -> B_h = 2, B_c = 2.
  TensorData c5 = from_values({1, 1, 5}, {1, 2, 3, 4, 100});
  EXPECT_EQ(values(orlix_ops::fold2d(c5, 2, 2, 1, 1, 1, 1, 0, 0, 1, 1)), (std::vector<double>{1, 2, 3, 4}));
  // A row count that is no multiple of the window ignores the remaining rows.
  TensorData r3 = from_values({1, 3, 2}, {1, 2, 3, 4, 5, 6});
  TensorData f = orlix_ops::fold1d(r3, 3, 2, 1, 0, 1);
  EXPECT_EQ(orlix::format_list(f.shape()), "[1, 1, 3]");
  EXPECT_EQ(values(f), (std::vector<double>{1, 5, 4}));
  // N = 0 and C = 0 give empty results of the computed shape.
  EXPECT_EQ(orlix::format_list(orlix_ops::unfold1d(TensorData::zeros({0, 2, 5}), 2, 1, 0, 1).shape()), "[0, 4, 4]");
  EXPECT_EQ(orlix::format_list(orlix_ops::unfold2d(TensorData::zeros({1, 0, 3, 3}), 2, 2, 1, 1, 0, 0, 1, 1).shape()),
            "[1, 0, 4]");
}

TEST(Fold, FailuresAndWindowsThatDoNotFit) {
  TensorData x = TensorData::zeros({1, 1, 3});
  TensorData cols = TensorData::zeros({1, 4, 1});
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"unfold window larger than the padded input", [&] { orlix_ops::unfold1d(x, 3, 1, 0, 2); },
       "unfold1d: the length window (kernel 3, dilation 2) does not fit the padded input extent 3 (padding 0)"},
      {"unfold2d width window", [&] { orlix_ops::unfold2d(TensorData::zeros({1, 1, 3, 3}), 1, 5, 1, 1, 0, 0, 1, 1); },
       "unfold2d: the width window (kernel 5, dilation 1) does not fit the padded input extent 3 (padding 0)"},
      {"unfold stride 0", [&] { orlix_ops::unfold1d(x, 1, 0, 0, 1); }, "attempt to divide by zero"},
      {"unfold rank", [&] { orlix_ops::unfold2d(x, 1, 1, 1, 1, 0, 0, 1, 1); },
       "index out of bounds: the len is 3 but the index is 3"},
      {"fold kernel 0", [&] { orlix_ops::fold1d(cols, 3, 0, 1, 0, 1); }, "attempt to divide by zero"},
      {"fold2d kh * kw = 0", [&] { orlix_ops::fold2d(cols, 2, 2, 0, 2, 1, 1, 0, 0, 1, 1); }, "attempt to divide by zero"},
      {"fold2d width stride 0", [&] { orlix_ops::fold2d(cols, 2, 2, 1, 1, 1, 0, 0, 0, 1, 1); },
       "attempt to divide by zero"},
      {"fold2d fewer columns than blocks per row", [&] { orlix_ops::fold2d(cols, 3, 3, 1, 1, 1, 1, 0, 0, 1, 1); },
       "attempt to divide by zero"},
      {"fold rank", [&] { orlix_ops::fold1d(TensorData::zeros({1, 4}), 3, 2, 1, 0, 1); },
       "index out of bounds: the len is 2 but the index is 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_text(c.call), c.text);
  }
}

TEST(Unfold, SerialAndSplitRunsAgree) {
  // [1, 1, 4096 + 1] with k = 2 gives 2 x 4096 = 8,192 elements (split); [1, 1, 2048] with k = 2 gives
  // 2 x 2047 = 4,094 (serial). Each element is the input value at its window position.
  for (std::uint64_t len : {2048, 4097}) {
    TensorData x = random_tensor({1, 1, len}, len);
    const std::uint64_t before = executor_completed();
    TensorData cols = orlix_ops::unfold1d(x, 2, 1, 0, 1);
    if (cols.numel() >= 4096) { EXPECT_TRUE(executor_ran_tasks_since(before)); }
    const auto xv = values(x), cv = values(cols);
    for (std::uint64_t l = 0; l + 1 < len; ++l) {
      ASSERT_EQ(cv[l], xv[l]);
      ASSERT_EQ(cv[len - 1 + l], xv[l + 1]);
    }
  }
}

}  // namespace
