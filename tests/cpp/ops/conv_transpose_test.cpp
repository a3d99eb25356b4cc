// The transposed convolution's forward paths (the flipped convolution for stride 1, the row gather for larger
// strides, the scatter for stride or dilation 0) and its gradients must give exactly the bits of the defining
// loops: the forward as the scatter over (batch, input channel, input position, output channel, tap) into a
// zeroed accumulator with the bias added last, each gradient element as one running sum in its documented order.
// Every case runs on dense operands and on strided views with an element offset, under every instruction set.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "conv_test_support.hpp"
#include "ops/conv_transpose.hpp"
#include "platform/cpu.hpp"

namespace {

using namespace nn_test;

struct Case {
  int dims;
  std::uint64_t n, cin, cout;
  std::vector<std::uint64_t> in, k;
  std::uint64_t stride, pad, dil, out_pad;
  bool bias;
};

struct Geometry {
  std::uint64_t positions = 1, taps = 1, outputs = 1;
  std::vector<std::uint64_t> out;
};

Geometry geometry(const Case& c) {
  Geometry g;
  for (int a = 0; a < c.dims; ++a) {
    const std::int64_t o = (std::int64_t(c.in[a]) - 1) * std::int64_t(c.stride) - 2 * std::int64_t(c.pad) +
                           std::int64_t(c.dil * (c.k[a] - 1) + c.out_pad) + 1;
    g.out.push_back(std::uint64_t(o));
    g.positions *= c.in[a];
    g.taps *= c.k[a];
    g.outputs *= std::uint64_t(o);
  }
  return g;
}

// Output flat position of input position `pos` and tap `tap`, or -1 when the pair lands outside the output.
std::int64_t meet(const Case& c, const Geometry& g, std::uint64_t pos, std::uint64_t tap) {
  const auto i = unflatten(pos, c.in), t = unflatten(tap, c.k);
  std::int64_t flat = 0;
  for (int a = 0; a < c.dims; ++a) {
    const std::int64_t o = std::int64_t(i[a] * c.stride + t[a] * c.dil) - std::int64_t(c.pad);
    if (o < 0 || o >= std::int64_t(g.out[a])) return -1;
    flat = flat * std::int64_t(g.out[a]) + o;
  }
  return flat;
}

std::vector<double> forward_reference(const Case& c, const std::vector<double>& x, const std::vector<double>& w,
                                      const std::vector<double>* b) {
  const Geometry g = geometry(c);
  std::vector<double> y(c.n * c.cout * g.outputs, 0.0);
  for (std::uint64_t n = 0; n < c.n; ++n)
    for (std::uint64_t ci = 0; ci < c.cin; ++ci)
      for (std::uint64_t pos = 0; pos < g.positions; ++pos) {
        const double xv = x[(n * c.cin + ci) * g.positions + pos];
        for (std::uint64_t co = 0; co < c.cout; ++co)
          for (std::uint64_t tap = 0; tap < g.taps; ++tap) {
            const std::int64_t o = meet(c, g, pos, tap);
            if (o < 0) continue;
            double& acc = y[(n * c.cout + co) * g.outputs + std::uint64_t(o)];
            acc = acc + w[(ci * c.cout + co) * g.taps + tap] * xv;
          }
      }
  if (b != nullptr)
    for (std::uint64_t n = 0; n < c.n; ++n)
      for (std::uint64_t co = 0; co < c.cout; ++co)
        for (std::uint64_t o = 0; o < g.outputs; ++o) {
          double& e = y[(n * c.cout + co) * g.outputs + o];
          e = e + (*b)[co];
        }
  return y;
}

struct Grads {
  std::vector<double> input, weight, bias;
};

Grads backward_reference(const Case& c, const std::vector<double>& gy, const std::vector<double>& x,
                         const std::vector<double>& w) {
  const Geometry g = geometry(c);
  Grads r;
  for (std::uint64_t n = 0; n < c.n; ++n)
    for (std::uint64_t ci = 0; ci < c.cin; ++ci)
      for (std::uint64_t pos = 0; pos < g.positions; ++pos) {
        double sum = 0.0;
        for (std::uint64_t co = 0; co < c.cout; ++co)
          for (std::uint64_t tap = 0; tap < g.taps; ++tap) {
            const std::int64_t o = meet(c, g, pos, tap);
            if (o >= 0) sum = sum + gy[(n * c.cout + co) * g.outputs + std::uint64_t(o)] * w[(ci * c.cout + co) * g.taps + tap];
          }
        r.input.push_back(sum);
      }
  for (std::uint64_t ci = 0; ci < c.cin; ++ci)
    for (std::uint64_t co = 0; co < c.cout; ++co)
      for (std::uint64_t tap = 0; tap < g.taps; ++tap) {
        double sum = 0.0;
        for (std::uint64_t n = 0; n < c.n; ++n)
          for (std::uint64_t pos = 0; pos < g.positions; ++pos) {
            const std::int64_t o = meet(c, g, pos, tap);
            if (o >= 0) sum = sum + gy[(n * c.cout + co) * g.outputs + std::uint64_t(o)] * x[(n * c.cin + ci) * g.positions + pos];
          }
        r.weight.push_back(sum);
      }
  for (std::uint64_t co = 0; co < c.cout; ++co) {
    double sum = 0.0;
    for (std::uint64_t n = 0; n < c.n; ++n)
      for (std::uint64_t o = 0; o < g.outputs; ++o) sum = sum + gy[(n * c.cout + co) * g.outputs + o];
    r.bias.push_back(sum);
  }
  return r;
}

void forward(const Case& c, const TensorData& x, const TensorData& w, const TensorData* b, TensorData& y) {
  switch (c.dims) {
    case 1: orlix_ops::conv_transpose1d(x, w, b, c.stride, c.pad, c.dil, y); break;
    case 2: orlix_ops::conv_transpose2d(x, w, b, c.stride, c.pad, c.dil, y); break;
    default: orlix_ops::conv_transpose3d(x, w, b, c.stride, c.pad, c.dil, y); break;
  }
}

void backward(const Case& c, const TensorData& gy, const TensorData& x, const TensorData& w, TensorData* gx,
              TensorData* gw, TensorData* gb) {
  switch (c.dims) {
    case 1: orlix_ops::conv_transpose1d_backward(gy, x, w, c.stride, c.pad, c.dil, gx, gw, gb); break;
    case 2: orlix_ops::conv_transpose2d_backward(gy, x, w, c.stride, c.pad, c.dil, gx, gw, gb); break;
    default: orlix_ops::conv_transpose3d_backward(gy, x, w, c.stride, c.pad, c.dil, gx, gw, gb); break;
  }
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // dims n cin cout  in        k      stride pad dil out_pad bias
      {1, 1, 1, 1, {2}, {2}, 2, 0, 1, 0, false},            // the worked example: [x0 w0, x0 w1, x1 w0, x1 w1]
      {1, 1, 1, 1, {2}, {2}, 2, 1, 1, 0, false},            // padding 1: [x0 w1, x1 w0]
      {1, 2, 3, 4, {7}, {3}, 1, 0, 1, 0, true},             // the defaults: out = in + k - 1
      {1, 2, 3, 2, {9}, {4}, 1, 2, 2, 1, true},             // dilation, padding, output padding
      {1, 1, 2, 3, {8}, {3}, 1, 3, 1, 0, true},             // padding beyond the kernel: a cropped input
      {1, 1, 2, 3, {8}, {3}, 1, 3, 1, 2, true},             // a cropped input with output padding
      {1, 2, 2, 3, {6}, {3}, 3, 1, 2, 2, true},             // stride 3
      {1, 1, 2, 2, {4}, {3}, 0, 1, 1, 1, true},             // stride 0: every position on the same outputs
      {1, 1, 2, 2, {4}, {3}, 2, 0, 0, 0, true},             // dilation 0: every tap on one output
      {2, 2, 3, 4, {5, 6}, {3, 3}, 1, 1, 1, 0, true},       // stride 1, the tiled path
      {2, 1, 3, 5, {3, 3}, {3, 3}, 2, 1, 1, 1, true},       // S = 3, K = 3, stride 2, padding 1, out_pad 1: O = 6
      {2, 2, 4, 3, {6, 5}, {2, 3}, 2, 0, 1, 0, false},      // unequal kernel extents
      {2, 1, 2, 3, {4, 4}, {3, 3}, 1, 2, 1, 1, true},       // padding k - 1 (no padding left for the convolution)
      {2, 2, 3, 2, {7, 8}, {3, 3}, 1, 5, 2, 1, true},       // dilation 2 with a crop
      {2, 2, 3, 6, {20, 24}, {3, 3}, 1, 1, 1, 0, true},     // above the parallel threshold, stride 1
      {2, 2, 3, 5, {16, 14}, {3, 3}, 2, 1, 1, 1, true},     // above the parallel threshold, stride 2
      {3, 1, 2, 3, {3, 4, 3}, {2, 2, 2}, 1, 0, 1, 0, true}, // three axes, stride 1
      {3, 2, 2, 2, {3, 2, 3}, {3, 2, 2}, 2, 1, 1, 1, true}, // three axes, stride 2
      {2, 0, 2, 3, {3, 3}, {3, 3}, 1, 0, 1, 0, true},       // no batch: an empty output
      {2, 1, 0, 3, {3, 3}, {3, 3}, 2, 0, 1, 0, true},       // no input channel: bias only
  };
  return all;
}

const std::vector<orlix::platform::CpuFeatures>& all_features() {
  static const std::vector<orlix::platform::CpuFeatures> all = {orlix::platform::CpuFeatures::baseline(),
                                                                orlix::platform::CpuFeatures::avx2_fma(),
                                                                orlix::platform::CpuFeatures::avx512()};
  return all;
}

std::string describe(const Case& c, int i) {
  return "case " + std::to_string(i) + ": dims " + std::to_string(c.dims) + " stride " + std::to_string(c.stride) +
         " pad " + std::to_string(c.pad) + " dil " + std::to_string(c.dil) + " out_pad " + std::to_string(c.out_pad);
}

TEST(ConvTranspose, ForwardGivesTheBitsOfTheScatterOnEveryPath) {
  int i = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c, ++i));
    const Geometry g = geometry(c);
    const TensorData x = random_tensor(shape_of(c.n, c.cin, c.in), 10 + i);
    const TensorData w = random_tensor(shape_of(c.cin, c.cout, c.k), 20 + i);
    const TensorData b = random_tensor({c.cout}, 30 + i);
    const std::vector<double> bv = values(b);
    const std::vector<double> want = forward_reference(c, values(x), values(w), c.bias ? &bv : nullptr);
    for (bool views : {false, true}) {
      const TensorData xs = views ? strided_copy(x) : x;
      const TensorData ws = views ? strided_copy(w) : w;
      const TensorData bs = views ? strided_copy(b) : b;
      for (const auto& f : all_features()) {
        orlix::platform::ScopedCpuFeatures forced(f);
        TensorData y = TensorData::full(shape_of(c.n, c.cout, g.out).span(), 777.0);  // every element is written
        forward(c, xs, ws, c.bias ? &bs : nullptr, y);
        expect_bits_equal(values(y), want);
      }
    }
  }
}

TEST(ConvTranspose, GradientsGiveTheBitsOfTheirRunningSums) {
  int i = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c, ++i));
    if (c.stride == 0 || c.dil == 0) continue;  // the node keeps its own loops for these
    const Geometry g = geometry(c);
    const TensorData x = random_tensor(shape_of(c.n, c.cin, c.in), 40 + i);
    const TensorData w = random_tensor(shape_of(c.cin, c.cout, c.k), 50 + i);
    const TensorData gy = random_tensor(shape_of(c.n, c.cout, g.out), 60 + i);
    const Grads want = backward_reference(c, values(gy), values(x), values(w));
    for (bool views : {false, true}) {
      for (const auto& f : all_features()) {
        orlix::platform::ScopedCpuFeatures forced(f);
        TensorData gx = TensorData::full(x.shape().span(), 5.0);
        TensorData gw = TensorData::full(w.shape().span(), 5.0);
        TensorData gb = TensorData::full(std::vector<std::uint64_t>{c.cout}, 5.0);
        backward(c, views ? strided_copy(gy) : gy, views ? strided_copy(x) : x, views ? strided_copy(w) : w, &gx,
                 &gw, &gb);
        expect_bits_equal(values(gx), want.input);
        expect_bits_equal(values(gw), want.weight);
        expect_bits_equal(values(gb), want.bias);
      }
    }
  }
}

TEST(ConvTranspose, MismatchedOperandsAreRefusedBeforeAnyRead) {
  const TensorData x = random_tensor({1, 2, 4}, 1);
  const TensorData w = random_tensor({3, 2, 3}, 2);  // axis 0 is not the input's channel count
  TensorData y = TensorData::zeros({1, 2, 6});
  EXPECT_THROW(orlix_ops::conv_transpose1d(x, w, nullptr, 1, 0, 1, y), orlix::InvariantFailure);
  const TensorData w2 = random_tensor({2, 2, 3}, 3);
  const TensorData bias = random_tensor({3}, 4);
  EXPECT_THROW(orlix_ops::conv_transpose1d(x, w2, &bias, 1, 0, 1, y), orlix::InvariantFailure);
  TensorData wrong_channels = TensorData::zeros({1, 3, 6});
  EXPECT_THROW(orlix_ops::conv_transpose1d(x, w2, nullptr, 1, 0, 1, wrong_channels), orlix::InvariantFailure);
  // Positions beyond the signed range.
  EXPECT_THROW(orlix_ops::conv_transpose1d(x, w2, nullptr, std::uint64_t{1} << 62, 0, 1, y), orlix::InvariantFailure);
  TensorData gx = TensorData::zeros({1, 2, 4});
  EXPECT_THROW(orlix_ops::conv_transpose1d_backward(y, x, w2, 0, 0, 1, &gx, nullptr, nullptr), orlix::InvariantFailure);
}

}  // namespace
