// Convolution forward: both strategies against scalar references that add in the same order, on every vector
// path, across one to three spatial axes, strides, padding, dilation, bias and non-dense operands; the row
// schedule, the parallel thresholds, and the argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "conv_test_support.hpp"
#include "core/dtype.hpp"
#include "failure_capture.hpp"
#include "ops/conv.hpp"
#include "platform/cpu.hpp"
#include "runtime/palvar/global.hpp"
#include "runtime/palvar/partition_hook.hpp"
#include "runtime/sorbane/partition.hpp"
#include "simd/slice.hpp"

namespace {

using namespace nn_test;
using orlix_ops::ConvForwardPath;

struct Geo {
  int dims;
  std::uint64_t n, cin, cout;
  std::vector<std::uint64_t> in, k;
  std::uint64_t stride, pad, dil;

  std::vector<std::uint64_t> out() const {
    std::vector<std::uint64_t> o;
    for (int a = 0; a < dims; ++a) o.push_back((in[a] + 2 * pad - dil * (k[a] - 1) - 1) / stride + 1);
    return o;
  }
  ShapeVec in_shape() const {
    ShapeVec s{n, cin};
    for (auto e : in) s.push_back(e);
    return s;
  }
  ShapeVec w_shape() const {
    ShapeVec s{cout, cin};
    for (auto e : k) s.push_back(e);
    return s;
  }
  ShapeVec out_shape() const {
    ShapeVec s{n, cout};
    for (auto e : out()) s.push_back(e);
    return s;
  }
};

std::uint64_t product(const std::vector<std::uint64_t>& v) {
  std::uint64_t p = 1;
  for (auto e : v) p *= e;
  return p;
}

// Row-major flat index of (a, b, c...) over (A, B, extents...).
std::uint64_t flat(std::uint64_t a, std::uint64_t b, std::uint64_t B, const std::vector<std::uint64_t>& c,
                   const std::vector<std::uint64_t>& ext) {
  std::uint64_t i = a * B + b;
  for (std::size_t d = 0; d < ext.size(); ++d) i = i * ext[d] + c[d];
  return i;
}

// Element path order: for ci, for taps (outer axis first), skipping taps in the padding; bias last.
std::vector<double> ref_element(const Geo& g, const std::vector<double>& x, const std::vector<double>& w,
                                const std::vector<double>* bias) {
  const auto out = g.out();
  std::vector<double> y(g.n * g.cout * product(out));
  std::vector<std::uint64_t> o(g.dims, 0), p(g.dims, 0), kk(g.dims, 0);
  for (std::uint64_t i = 0; i < y.size(); ++i) {
    std::uint64_t r = i;
    for (int a = g.dims - 1; a >= 0; --a) {
      o[a] = r % out[a];
      r /= out[a];
    }
    const std::uint64_t co = r % g.cout, n = r / g.cout;
    double sum = 0.0;
    for (std::uint64_t ci = 0; ci < g.cin; ++ci) {
      std::function<void(int)> taps = [&](int a) {
        if (a == g.dims) {
          sum += x[flat(n, ci, g.cin, p, g.in)] * w[flat(co, ci, g.cin, kk, g.k)];
          return;
        }
        for (std::uint64_t j = 0; j < g.k[a]; ++j) {
          const std::int64_t q = std::int64_t(o[a] * g.stride) - std::int64_t(g.pad) + std::int64_t(j * g.dil);
          if (q < 0 || q >= std::int64_t(g.in[a])) continue;
          p[a] = std::uint64_t(q);
          kk[a] = j;
          taps(a + 1);
        }
      };
      taps(0);
    }
    if (bias != nullptr) sum += (*bias)[co];
    y[i] = sum;
  }
  return y;
}

// Row path order. conv1d/conv3d: per channel and outer tap one dot product of window rows, bias last.
// conv2d: the row starts at the bias and every tap adds a sweep; with stride 1 the vector axpy of `lanes` lanes
// fuses the multiply-add on whole vectors and rounds the product separately on the last n mod lanes elements.
std::vector<double> ref_rows(const Geo& g, const std::vector<double>& x, const std::vector<double>& w,
                             const std::vector<double>* bias, std::uint64_t lanes) {
  const auto out = g.out();
  const std::uint64_t wout = out[g.dims - 1];
  std::vector<double> y(g.n * g.cout * product(out));
  const std::uint64_t rows = y.size() / wout;
  std::vector<std::uint64_t> o(g.dims, 0), p(g.dims, 0), kk(g.dims, 0);
  for (std::uint64_t r0 = 0; r0 < rows; ++r0) {
    std::uint64_t r = r0;
    for (int a = g.dims - 2; a >= 0; --a) {
      o[a] = r % out[a];
      r /= out[a];
    }
    const std::uint64_t co = r % g.cout, n = r / g.cout;
    double* row = y.data() + r0 * wout;
    if (g.dims == 2) {
      for (std::uint64_t ow = 0; ow < wout; ++ow) row[ow] = bias ? (*bias)[co] : 0.0;
      for (std::uint64_t ci = 0; ci < g.cin; ++ci)
        for (std::uint64_t kh = 0; kh < g.k[0]; ++kh)
          for (std::uint64_t kw = 0; kw < g.k[1]; ++kw) {
            const double a = w[flat(co, ci, g.cin, {kh, kw}, g.k)];
            const std::uint64_t base = flat(n, ci, g.cin, {o[0] * g.stride + kh, kw}, g.in);
            const std::uint64_t fused = g.stride == 1 ? wout - wout % lanes : 0;
            for (std::uint64_t ow = 0; ow < wout; ++ow) {
              const double xv = x[base + ow * g.stride];
              row[ow] = ow < fused ? std::fma(xv, a, row[ow]) : row[ow] + xv * a;
            }
          }
      continue;
    }
    for (std::uint64_t ow = 0; ow < wout; ++ow) {
      double sum = 0.0;
      for (std::uint64_t ci = 0; ci < g.cin; ++ci) {
        std::function<void(int)> taps = [&](int a) {
          if (a == g.dims - 1) {
            p[a] = ow * g.stride;
            kk[a] = 0;
            const double* xs = x.data() + flat(n, ci, g.cin, p, g.in);
            const double* ws = w.data() + flat(co, ci, g.cin, kk, g.k);
            sum = sum + orlix::Float::dot_slice(std::span<const double>(xs, g.k[a]), std::span<const double>(ws, g.k[a]));
            return;
          }
          for (std::uint64_t j = 0; j < g.k[a]; ++j) {
            p[a] = o[a] * g.stride + j;
            kk[a] = j;
            taps(a + 1);
          }
        };
        taps(0);
      }
      row[ow] = bias ? sum + (*bias)[co] : sum;
    }
  }
  return y;
}

void run_conv(int dims, const TensorData& x, const TensorData& w, const TensorData* b, const Geo& g, TensorData& out) {
  switch (dims) {
    case 1: orlix_ops::conv1d(x, w, b, g.stride, g.pad, g.dil, out); break;
    case 2: orlix_ops::conv2d(x, w, b, g.stride, g.pad, g.dil, out); break;
    default: orlix_ops::conv3d(x, w, b, g.stride, g.pad, g.dil, out); break;
  }
}

const std::vector<orlix::platform::CpuFeatures> kFeatureSets = {
    orlix::platform::CpuFeatures::baseline(), orlix::platform::CpuFeatures::avx2_fma(),
    orlix::platform::CpuFeatures::avx512()};

TEST(ConvForward, MatchesReferenceOnEveryPathAndGeometry) {
  const std::vector<Geo> shapes = {
      {1, 2, 3, 4, {23}, {3}, 1, 0, 1},
      {2, 2, 3, 4, {6, 21}, {3, 2}, 1, 0, 1},
      {3, 1, 2, 3, {5, 6, 13}, {2, 3, 2}, 1, 0, 1},
  };
  int cases = 0;
  for (const Geo& base : shapes)
    for (std::uint64_t stride : {1, 2})
      for (std::uint64_t pad : {0, 1})
        for (std::uint64_t dil : {1, 2})
          for (bool with_bias : {false, true})
            for (bool strided : {false, true}) {
              Geo g = base;
              g.stride = stride;
              g.pad = pad;
              g.dil = dil;
              SCOPED_TRACE(std::to_string(g.dims) + "d stride " + std::to_string(stride) + " pad " +
                           std::to_string(pad) + " dil " + std::to_string(dil) + (with_bias ? " bias" : "") +
                           (strided ? " strided input" : ""));
              TensorData x = random_tensor(g.in_shape(), 1 + cases);
              TensorData w = random_tensor(g.w_shape(), 100 + cases);
              TensorData b = random_tensor({g.cout}, 200 + cases);
              const std::vector<double> xv = values(x), wv = values(w), bv = values(b);
              if (strided) x = strided_copy(x);
              TensorData out = TensorData::zeros(g.out_shape());
              const bool rows = pad == 0 && dil == 1 && !strided;
              EXPECT_EQ(orlix_ops::conv_forward_path(x, w, out, stride, pad, dil),
                        rows ? ConvForwardPath::Rows : ConvForwardPath::Elements);
              for (const auto& features : kFeatureSets) {
                orlix::platform::ScopedCpuFeatures forced(features);
                const std::uint64_t lanes = std::uint64_t{tavrel::isa_lanes(tavrel::isa())};
                TensorData y = TensorData::zeros(g.out_shape());
                run_conv(g.dims, x, w, with_bias ? &b : nullptr, g, y);
                const auto want = rows ? ref_rows(g, xv, wv, with_bias ? &bv : nullptr, lanes)
                                       : ref_element(g, xv, wv, with_bias ? &bv : nullptr);
                expect_bits_equal(values(y), want);
                // Both strategies compute the same convolution.
                expect_near_all(values(y), ref_element(g, xv, wv, with_bias ? &bv : nullptr), 1e-12);
              }
              ++cases;
            }
  EXPECT_EQ(cases, 3 * 32);
}

TEST(ConvForward, WorkedExamples) {
  // Stride 2, kernel 3, input length 7, no padding: three outputs over windows starting at 0, 2 and 4.
  TensorData x = from_values({1, 1, 7}, {1, 2, 3, 4, 5, 6, 7});
  TensorData w = from_values({1, 1, 3}, {1, 10, 100});
  TensorData y = TensorData::zeros({1, 1, 3});
  EXPECT_EQ(orlix_ops::conv_forward_path(x, w, y, 2, 0, 1), ConvForwardPath::Rows);
  orlix_ops::conv1d(x, w, nullptr, 2, 0, 1, y);
  EXPECT_EQ(values(y), (std::vector<double>{321, 543, 765}));
  // Padding 1: the taps in the padding contribute nothing.
  TensorData yp = TensorData::zeros({1, 1, 7});
  orlix_ops::conv1d(x, w, nullptr, 1, 1, 1, yp);
  EXPECT_EQ(values(yp), (std::vector<double>{210, 321, 432, 543, 654, 765, 76}));
  // Bias enters every output element exactly once, also without input channels.
  TensorData b = from_values({2}, {0.5, -0.0});
  TensorData x0 = TensorData::zeros({1, 0, 3, 3});
  TensorData w0 = TensorData::zeros({2, 0, 2, 2});
  TensorData y0 = TensorData::full(std::vector<std::uint64_t>{1, 2, 2, 2}, 9.0);
  orlix_ops::conv2d(x0, w0, &b, 1, 0, 1, y0);
  expect_bits_equal(values(y0), {0.5, 0.5, 0.5, 0.5, -0.0, -0.0, -0.0, -0.0});
}

TEST(ConvForward, OutputIsMadePrivateAndBiasViewsAreRespected) {
  TensorData x = from_values({1, 1, 3}, {1, 2, 3});
  TensorData w = from_values({2, 1, 1}, {1, 2});
  // The bias is a strided view (every other element of [7, 99, 8]).
  TensorData bias_store = from_values({3}, {7, 99, 8});
  TensorData bias(Layout({2}, {2}, 0), bias_store.storage);
  TensorData y = TensorData::zeros({1, 2, 3});
  TensorData shared = y;  // a second holder of the output's buffer
  orlix_ops::conv1d(x, w, &bias, 1, 0, 1, y);
  EXPECT_EQ(values(y), (std::vector<double>{8, 9, 10, 10, 12, 14}));
  EXPECT_EQ(values(shared), std::vector<double>(6, 0.0));
}

TEST(ConvForward, RowScheduleBoundsPartsAndThreads) {
  struct Case {
    int dims;
    std::uint64_t rows, hw;
    bool hook;
    std::uint64_t per_part;
  };
  const std::vector<Case> cases = {
      {2, 31, 8, false, 0}, {2, 32, 8, false, 4},   {2, 32, 8, true, 4},    {2, 1, 8, true, 0},
      {1, 100, 1, true, 0}, {1, 32, 8, true, 1},    {3, 32, 8, true, 1},    {1, 33, 8, false, 5},
      {3, 1000000, 8, false, 125000},               {1, 1000000, 8, true, 1}, {2, 100, 8, true, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dims) + "d rows " + std::to_string(c.rows));
    const auto plan = orlix_ops::conv_row_schedule(c.dims, c.rows, c.hw, c.hook);
    EXPECT_EQ(plan.rows_per_part, c.per_part);
    if (plan.partitioned() && !c.hook) {
      // Without the executor every part but the last is a thread: never more parts than hardware threads,
      // and every part holds rows.
      const std::uint64_t parts = (c.rows - 1) / plan.rows_per_part + 1;
      EXPECT_LE(parts, c.hw);
      EXPECT_GT(c.rows - (parts - 1) * plan.rows_per_part, 0u);
    }
  }
}

// Many rows go through the partition driver: first on scoped threads when the executor does not exist yet
// (each test runs in its own process under CTest), then on the executor. Both equal the serial reference.
TEST(ConvForward, PartitionedRowsEqualTheSerialReference) {
  const std::uint64_t hw = sorbane::hardware_threads();
  const std::vector<Geo> shapes = {
      {1, 2, 3, 4 * hw, {20}, {3}, 1, 0, 1},
      {2, 2, 3, 2, {4 * hw + 2, 19}, {3, 3}, 1, 0, 1},
      {3, 1, 2, 4 * hw, {3, 3, 9}, {2, 2, 3}, 2, 0, 1},
  };
  for (int round = 0; round < 2; ++round) {
    if (round == 1) palvar::global_executor();
    for (const Geo& g : shapes) {
      SCOPED_TRACE(std::to_string(g.dims) + "d, executor " + (palvar::partition_hook() ? "present" : "absent"));
      TensorData x = random_tensor(g.in_shape(), 7), w = random_tensor(g.w_shape(), 8), b = random_tensor({g.cout}, 9);
      TensorData y = TensorData::zeros(g.out_shape());
      ASSERT_EQ(orlix_ops::conv_forward_path(x, w, y, g.stride, 0, 1), ConvForwardPath::Rows);
      ASSERT_TRUE(orlix_ops::conv_row_schedule(g.dims, y.numel() / y.shape()[g.dims + 1], hw,
                                               palvar::partition_hook() != nullptr)
                      .partitioned() || hw < 2);
      run_conv(g.dims, x, w, &b, g, y);
      const auto bv = values(b);
      expect_bits_equal(values(y), ref_rows(g, values(x), values(w), &bv, std::uint64_t{tavrel::isa_lanes(tavrel::isa())}));
    }
  }
}

TEST(ConvForward, ElementPathSplitsFrom4096Outputs) {
  // 1 x 5 x 9 x 91 = 4,095 outputs and 1 x 4 x 32 x 32 = 4,096, both with padding 1 (element path).
  const std::vector<Geo> shapes = {{2, 1, 2, 5, {9, 91}, {3, 3}, 1, 1, 1}, {2, 1, 2, 4, {32, 32}, {3, 3}, 1, 1, 1}};
  for (const Geo& g : shapes) {
    TensorData x = random_tensor(g.in_shape(), 3), w = random_tensor(g.w_shape(), 4);
    TensorData y = TensorData::zeros(g.out_shape());
    const std::uint64_t before = executor_completed();
    orlix_ops::conv2d(x, w, nullptr, 1, 1, 1, y);
    if (y.numel() >= 4096) { EXPECT_TRUE(executor_ran_tasks_since(before)); }
    expect_bits_equal(values(y), ref_element(g, values(x), values(w), nullptr));
  }
}

TEST(ConvForward, RejectsInconsistentOperands) {
  TensorData x = TensorData::zeros({1, 3, 5, 5});
  TensorData w = TensorData::zeros({2, 3, 3, 3});
  TensorData y = TensorData::zeros({1, 2, 3, 3});
  TensorData b2 = TensorData::zeros({2});
  TensorData b3 = TensorData::zeros({3});
  TensorData w_bad = TensorData::zeros({2, 4, 3, 3});
  TensorData y_bad = TensorData::zeros({1, 2, 3, 4});
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"weight channels", [&] { orlix_ops::conv2d(x, w_bad, nullptr, 1, 0, 1, y); },
       "assertion `left == right` failed: conv2d: weight axis 1 must equal the input channel count\n  left: 4\n right: 3"},
      {"bias length", [&] { orlix_ops::conv2d(x, w, &b3, 1, 0, 1, y); },
       "assertion `left == right` failed: conv2d: bias length must equal the output channel count\n  left: 3\n right: 2"},
      {"output shape", [&] { orlix_ops::conv2d(x, w, &b2, 1, 0, 1, y_bad); },
       "assertion `left == right` failed: conv2d: output shape\n  left: [1, 2, 3, 4]\n right: [1, 2, 3, 3]"},
      {"stride 0", [&] { orlix_ops::conv2d(x, w, nullptr, 0, 0, 1, y); }, "conv2d: stride must be at least 1"},
      {"dilation 0", [&] { orlix_ops::conv2d(x, w, nullptr, 1, 0, 0, y); }, "conv2d: dilation must be at least 1"},
      {"input rank", [&] { orlix_ops::conv3d(x, w, nullptr, 1, 0, 1, y); },
       "index out of bounds: the len is 4 but the index is 4"},
      {"window too large", [&] { orlix_ops::conv2d(TensorData::zeros({1, 3, 2, 5}), w, nullptr, 1, 0, 1, y); },
       "conv2d: the kernel window (3 taps, dilation 1) does not fit the padded input extent 2 on axis 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_text(c.call), c.text);
  }
  // A layout that reaches past its storage is refused before anything is read.
  TensorData short_view(Layout({1, 3, 5, 5}, {75, 25, 5, 1}, 10), TensorData::zeros_1d(75).storage);
  EXPECT_EQ(failure_text([&] { orlix_ops::conv2d(short_view, w, nullptr, 1, 0, 1, y); }),
            "conv2d: input layout does not fit its storage");
}

}  // namespace
