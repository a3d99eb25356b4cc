// Element-wise unary kernels: the operation table, the element formulas at their edge values, and every
// kernel operation at ranks 1-6 through every path (dense inline and parallel, strided row and tile walks,
// logical-index and slab chunk kernels in one call and chunked) checked bit for bit against the scalar
// element function.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "elementwise_support.hpp"
#include "sanitized_build.hpp"
#include "platform/cpu.hpp"
#include "simd/isa.hpp"
#include "strided/kernels/elementwise/detail/isa_loops.hpp"
#include "strided/kernels/elementwise/detail/port_erf.hpp"
#include "strided/kernels/elementwise/detail/unary_formulas.hpp"
#include "strided/kernels/elementwise/unary_kernels.hpp"
#include "strided/kernels/elementwise/unary_ops.hpp"

namespace zuna {
namespace {

using namespace ew_test;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- operation table --------------------------------------------------------------------------------------

TEST(UnaryRoutes, CodesNameTheirKernelsAndAliasesShareOne) {
  std::set<UnaryKernelOp> kernels;
  for (unsigned code = 0; code < kUnaryOpCount; ++code) kernels.insert(unary_route(static_cast<UnaryOp>(code)).kernel);
  EXPECT_EQ(kernels.size(), 64u);

  struct Row {
    unsigned code;
    const char* variant;
    const char* kernel;
  };
  const Row rows[] = {
      {0, "Relu", "relu"},
      {1, "Step", "step"},
      {2, "Sigmoid", "sigmoid"},
      {3, "SigmoidBackward", "sigmoid_backward"},
      {7, "GeluBackward", "gelu_backward"},
      {14, "Lgamma", "lgamma"},
      {26, "Acosh", "acosh"},
      {29, "Neg", "neg"},
      {39, "SoftplusBackward", "sigmoid"},
      {40, "GeluTanh", "gelu_tanh"},
      {41, "GeluTanhBackward", "gelu_tanh_backward"},
      {51, "HardshrinkBackward", "shrink_backward"},
      {53, "SoftshrinkBackward", "shrink_backward"},
      {60, "Recip", "recip"},
      {64, "Round", "round"},
      {65, "Trunc", "trunc"},
  };
  for (const Row& r : rows) {
    const UnaryRoute& route = unary_route(static_cast<UnaryOp>(r.code));
    EXPECT_EQ(route.variant, r.variant) << r.code;
    EXPECT_EQ(route.kernel_name, r.kernel) << r.code;
    EXPECT_EQ(unary_kernel_op_name(route.kernel), r.kernel) << r.code;
  }
  EXPECT_EQ(unary_route(UnaryOp::SoftplusBackward).kernel, unary_route(UnaryOp::Sigmoid).kernel);
  EXPECT_EQ(unary_route(UnaryOp::SoftshrinkBackward).kernel, unary_route(UnaryOp::HardshrinkBackward).kernel);
}

TEST(UnaryRoutes, ExactlyTwelveCodesTakeTheParameterWordInTheirForm) {
  const std::set<unsigned> with_param = {42, 43, 44, 45, 50, 51, 52, 53, 56, 57, 58, 59};
  for (unsigned code = 0; code < kUnaryOpCount; ++code) {
    const UnaryRoute& r = unary_route(static_cast<UnaryOp>(code));
    EXPECT_EQ(r.takes_param, with_param.count(code) == 1) << code;
    EXPECT_EQ(r.takes_param, r.form != UnaryParamForm::None) << code;
  }
  const std::pair<unsigned, UnaryParamForm> forms[] = {
      {42, UnaryParamForm::F64},     {43, UnaryParamForm::F64},     {44, UnaryParamForm::PairF64},
      {45, UnaryParamForm::PairF64}, {50, UnaryParamForm::F64},     {51, UnaryParamForm::F64},
      {52, UnaryParamForm::F64},     {53, UnaryParamForm::F64},     {56, UnaryParamForm::PairF64},
      {57, UnaryParamForm::PairFirstF64},  {58, UnaryParamForm::F64},     {59, UnaryParamForm::F64},
      {36, UnaryParamForm::None},    {37, UnaryParamForm::None},
  };
  for (auto [code, form] : forms) EXPECT_EQ(unary_route(static_cast<UnaryOp>(code)).form, form) << code;
}

TEST(UnaryRoutes, CodeOutOfRangeIsAnInvariantFailure) {
  EXPECT_EQ(failure_of([] { (void)unary_route(static_cast<UnaryOp>(66)); }), "unary operation code out of range: 66");
  EXPECT_TRUE(is_valid_unary_op(65));
  EXPECT_FALSE(is_valid_unary_op(66));
}

TEST(UnaryParam, EachFormReadsItsValuesAsGiven) {
  const UnaryScalarParam w = pack_unary_param_pair(0.1, -1e300);
  const UnaryParams p = decode_unary_param(UnaryParamForm::PairF64, w);
  EXPECT_EQ(bits(p.a), bits(0.1));
  EXPECT_EQ(bits(p.b), bits(-1e300));
  const UnaryParams first = decode_unary_param(UnaryParamForm::PairFirstF64, w);
  EXPECT_EQ(bits(first.a), bits(0.1));
  EXPECT_EQ(bits(first.b), bits(0.0));
  const UnaryParams one = decode_unary_param(UnaryParamForm::F64, pack_unary_param_f64(-0.0));
  EXPECT_EQ(bits(one.a), bits(-0.0));
  EXPECT_EQ(bits(one.b), bits(0.0));
  const UnaryParams none = decode_unary_param(UnaryParamForm::None, w);
  EXPECT_EQ(bits(none.a) | bits(none.b), 0u);
}

// ---- element formulas -------------------------------------------------------------------------------------

double f(UnaryOp op, double x, UnaryScalarParam w = 0) { return unary_scalar(unary_route(op).kernel, x, w); }

struct Example {
  UnaryOp op;
  double x;
  double y;  // compared bit for bit (NaN: any NaN unless `nan_bits`)
  UnaryScalarParam word = 0;
  std::uint64_t nan_bits = 0;
};

TEST(UnaryFormulas, EdgeValuesBitForBit) {
  const UnaryScalarParam slope = pack_unary_param_f64(0.01);
  const UnaryScalarParam lam = pack_unary_param_f64(0.5);
  const UnaryScalarParam ht = pack_unary_param_pair(-1.0, 1.0);
  const UnaryScalarParam ht_swapped = pack_unary_param_pair(2.0, 1.0);
  const UnaryScalarParam ht_tenth = pack_unary_param_pair(-1.0, 0.1);
  const UnaryScalarParam thr = pack_unary_param_pair(0.1, 20.0);
  const UnaryScalarParam thr_b = pack_unary_param_pair(0.5, 123.0);
  const UnaryScalarParam alpha1 = pack_unary_param_f64(1.0);
  const UnaryScalarParam alpha2 = pack_unary_param_f64(2.0);
  const Example rows[] = {
      {UnaryOp::Relu, kNaN, 0.0}, {UnaryOp::Relu, -0.0, 0.0}, {UnaryOp::Relu, 2.5, 2.5},
      {UnaryOp::Step, 0.0, 0.0}, {UnaryOp::Step, kNaN, 0.0}, {UnaryOp::Step, -kInf, 0.0},
      {UnaryOp::Step, std::numeric_limits<double>::denorm_min(), 1.0},
      {UnaryOp::Sign, kNaN, 0.0}, {UnaryOp::Sign, -0.0, 0.0}, {UnaryOp::Sign, 0.0, 0.0}, {UnaryOp::Sign, -kInf, -1.0},
      {UnaryOp::Sign, std::numeric_limits<double>::denorm_min(), 1.0},
      {UnaryOp::Neg, -0.0, 0.0}, {UnaryOp::Neg, 0.0, 0.0}, {UnaryOp::Neg, kInf, -kInf},
      {UnaryOp::Abs, -0.0, 0.0}, {UnaryOp::Abs, -kNaN, kNaN, 0, bits(kNaN)},
      {UnaryOp::Sqrt, -0.0, -0.0}, {UnaryOp::Sqrt, kInf, kInf},
      {UnaryOp::LeakyRelu, -0.0, -0.0, slope}, {UnaryOp::LeakyRelu, -2.0, -0.02, slope},
      {UnaryOp::LeakyReluBackward, 0.0, 0.01, slope}, {UnaryOp::LeakyReluBackward, kNaN, 0.01, slope},
      {UnaryOp::LeakyReluBackward, 2.0, 1.0, slope}, {UnaryOp::LeakyReluBackward, -5.0, -0.0, pack_unary_param_f64(-0.0)},
      {UnaryOp::Elu, -0.0, -0.0}, {UnaryOp::EluBackward, 0.0, 1.0}, {UnaryOp::EluBackward, -0.0, 1.0},
      {UnaryOp::EluBackward, -kInf, 0.0}, {UnaryOp::EluBackward, -1.0, std::exp(-1.0)},
      {UnaryOp::CeluBackward, -2.0, std::exp(-1.0), alpha2}, {UnaryOp::CeluBackward, 0.0, 1.0, alpha2},
      {UnaryOp::CeluBackward, -1.0, std::exp(-1.0), alpha1},
      {UnaryOp::Hardtanh, -2.0, -1.0, ht}, {UnaryOp::Hardtanh, 0.25, 0.25, ht}, {UnaryOp::Hardtanh, 7.0, 1.0, ht},
      {UnaryOp::Hardtanh, -1.0, -1.0, ht}, {UnaryOp::Hardtanh, -0.0, -0.0, pack_unary_param_pair(0.0, 1.0)},
      {UnaryOp::Hardtanh, 0.0, 2.0, ht_swapped}, {UnaryOp::Hardtanh, 1.5, 2.0, ht_swapped},
      {UnaryOp::Hardtanh, 2.0, 1.0, ht_swapped}, {UnaryOp::Hardtanh, 5.0, 1.0, ht_swapped},
      {UnaryOp::Hardtanh, 0.1000000005, 0.1, ht_tenth}, {UnaryOp::Hardtanh, 0.1, 0.1, ht_tenth},
      {UnaryOp::HardtanhBackward, -1.0, 0.0, ht}, {UnaryOp::HardtanhBackward, 1.0, 0.0, ht},
      {UnaryOp::HardtanhBackward, 0.0, 1.0, ht}, {UnaryOp::HardtanhBackward, 0.999, 1.0, ht},
      {UnaryOp::HardtanhBackward, kNaN, 0.0, ht},
      {UnaryOp::Threshold, 0.1, 20.0, thr}, {UnaryOp::Threshold, kNaN, 20.0, thr}, {UnaryOp::Threshold, 0.2, 0.2, thr},
      {UnaryOp::Threshold, 0.10000000149011612, 0.10000000149011612, thr},
      {UnaryOp::ThresholdBackward, 0.5, 0.0, thr_b}, {UnaryOp::ThresholdBackward, 0.5000001, 1.0, thr_b},
      {UnaryOp::ThresholdBackward, kNaN, 0.0, thr_b},
      {UnaryOp::Hardsigmoid, -3.0, 0.0}, {UnaryOp::Hardsigmoid, 3.0, 1.0}, {UnaryOp::Hardsigmoid, 0.0, 0.5},
      {UnaryOp::Hardsigmoid, -kInf, 0.0}, {UnaryOp::Hardsigmoid, kInf, 1.0},
      {UnaryOp::HardsigmoidBackward, 2.999, 0.16666666666666666}, {UnaryOp::HardsigmoidBackward, -2.999, 0.16666666666666666},
      {UnaryOp::HardsigmoidBackward, 3.0, 0.0}, {UnaryOp::HardsigmoidBackward, -3.0, 0.0}, {UnaryOp::HardsigmoidBackward, kNaN, 0.0},
      {UnaryOp::Hardswish, -3.0, -0.0}, {UnaryOp::Hardswish, -10.0, -0.0}, {UnaryOp::Hardswish, 1.0, 4.0 / 6.0},
      {UnaryOp::Hardswish, 3.0, 3.0}, {UnaryOp::Hardswish, kInf, kInf},
      {UnaryOp::HardswishBackward, -3.0, 0.0}, {UnaryOp::HardswishBackward, 0.0, 0.5}, {UnaryOp::HardswishBackward, 3.0, 1.0},
      {UnaryOp::HardswishBackward, kNaN, 1.0}, {UnaryOp::HardswishBackward, -2.999, ((-2.999 + -2.999) + 3.0) / 6.0},
      {UnaryOp::Hardshrink, 0.5, 0.0, lam}, {UnaryOp::Hardshrink, -0.5, 0.0, lam}, {UnaryOp::Hardshrink, 0.6, 0.6, lam},
      {UnaryOp::Hardshrink, -0.7, -0.7, lam}, {UnaryOp::Hardshrink, kNaN, 0.0, lam}, {UnaryOp::Hardshrink, -0.0, 0.0, lam},
      {UnaryOp::Hardshrink, -0.0, -0.0, pack_unary_param_f64(-1.0)},
      {UnaryOp::Softshrink, 0.75, 0.25, lam}, {UnaryOp::Softshrink, -0.75, -0.25, lam}, {UnaryOp::Softshrink, 0.5, 0.0, lam},
      {UnaryOp::Softshrink, -0.5, 0.0, lam}, {UnaryOp::Softshrink, kNaN, 0.0, lam}, {UnaryOp::Softshrink, kInf, kInf, lam},
      {UnaryOp::Softshrink, -kInf, -kInf, lam}, {UnaryOp::Softshrink, -0.7, -0.7 + 0.5, lam},
      {UnaryOp::HardshrinkBackward, 0.5, 0.0, lam}, {UnaryOp::HardshrinkBackward, 0.50001, 1.0, lam},
      {UnaryOp::HardshrinkBackward, -0.7, 1.0, lam}, {UnaryOp::SoftshrinkBackward, kNaN, 0.0, lam},
      {UnaryOp::Softsign, 0.0, 0.0}, {UnaryOp::Softsign, -0.0, -0.0}, {UnaryOp::Softsign, 1.0, 0.5}, {UnaryOp::Softsign, -3.0, -0.75},
      {UnaryOp::SoftsignBackward, kInf, 0.0}, {UnaryOp::SoftsignBackward, -kInf, 0.0},
      {UnaryOp::Softplus, 1000.0, 1000.0}, {UnaryOp::Mish, 1000.0, 1000.0}, {UnaryOp::Mish, kInf, kInf}, {UnaryOp::Mish, -40.0, -0.0},
      {UnaryOp::Sigmoid, -1000.0, 0.0}, {UnaryOp::Sigmoid, 1000.0, 1.0}, {UnaryOp::SoftplusBackward, 1000.0, 1.0},
      {UnaryOp::SigmoidBackward, 0.5, 0.25}, {UnaryOp::TanhBackward, 1.0, 0.0}, {UnaryOp::TanhBackward, -1.0, 0.0},
      {UnaryOp::TanhBackward, 0.5, 0.75}, {UnaryOp::TanhBackward, 2.0, -3.0}, {UnaryOp::TanhBackward, kInf, -kInf},
      {UnaryOp::SiluBackward, 0.0, 0.5}, {UnaryOp::SiluBackward, -0.0, 0.5}, {UnaryOp::SiluBackward, 40.0, 1.0},
      {UnaryOp::SiluBackward, -800.0, -0.0}, {UnaryOp::MishBackward, 40.0, 1.0}, {UnaryOp::MishBackward, 800.0, 1.0},
      {UnaryOp::MishBackward, -800.0, 0.0},
      {UnaryOp::Gelu, 0.0, 0.0}, {UnaryOp::Gelu, -0.0, -0.0}, {UnaryOp::Gelu, 8.48528137423857, 8.48528137423857},
      {UnaryOp::Gelu, 20.0, 20.0}, {UnaryOp::Gelu, -8.48528137423857, -0.0}, {UnaryOp::Gelu, kInf, kInf},
      {UnaryOp::GeluTanh, 0.0, 0.0}, {UnaryOp::GeluTanh, -0.0, -0.0}, {UnaryOp::GeluTanh, 30.0, 30.0},
      {UnaryOp::GeluTanh, -30.0, -0.0}, {UnaryOp::GeluTanh, kInf, kInf},
      {UnaryOp::GeluTanhBackward, 0.0, 0.5}, {UnaryOp::GeluTanhBackward, -0.0, 0.5}, {UnaryOp::GeluTanhBackward, 30.0, 1.0},
      {UnaryOp::GeluTanhBackward, -30.0, 0.0},
      {UnaryOp::Acosh, 1.0, 0.0}, {UnaryOp::Acosh, 0.5, kNaN, 0, 0x7FF8000000000000ULL},
      {UnaryOp::Acosh, -kInf, kNaN, 0, 0x7FF8000000000000ULL}, {UnaryOp::Acosh, -0.0, kNaN, 0, 0x7FF8000000000000ULL},
      {UnaryOp::Acosh, kInf, kInf},
      {UnaryOp::Atanh, 1.0, kInf}, {UnaryOp::Atanh, -1.0, -kInf},
      {UnaryOp::Asinh, -0.0, -0.0}, {UnaryOp::Asinh, kInf, kInf}, {UnaryOp::Asinh, -kInf, -kInf},
      {UnaryOp::Round, 2.5, 2.0}, {UnaryOp::Round, 3.5, 4.0}, {UnaryOp::Round, -0.5, -0.0},
      {UnaryOp::Round, 4503599627370495.5, 4503599627370496.0}, {UnaryOp::Floor, 4503599627370495.5, 4503599627370495.0},
      {UnaryOp::Floor, -0.5, -1.0}, {UnaryOp::Ceil, -0.5, -0.0}, {UnaryOp::Trunc, -2.7, -2.0},
      {UnaryOp::Erf, 0.0, 0.0}, {UnaryOp::Erf, -0.0, -0.0}, {UnaryOp::Erf, kInf, 1.0}, {UnaryOp::Erf, -kInf, -1.0},
      {UnaryOp::Erf, 6.0, 1.0}, {UnaryOp::Erf, -6.5, -1.0},
      {UnaryOp::Erfc, 0.0, 1.0}, {UnaryOp::Erfc, 28.0, 0.0}, {UnaryOp::Erfc, -28.0, 2.0}, {UnaryOp::Erfc, -kInf, 2.0},
      {UnaryOp::Lgamma, 1.0, 0.0}, {UnaryOp::Lgamma, 2.0, 0.0}, {UnaryOp::Lgamma, 0.0, kInf}, {UnaryOp::Lgamma, -0.0, kInf},
      {UnaryOp::Lgamma, -3.0, kInf}, {UnaryOp::Lgamma, -kInf, kInf},
      {UnaryOp::Log, 0.0, -kInf}, {UnaryOp::Log1p, -1.0, -kInf}, {UnaryOp::Log1p, -0.0, -0.0},
      {UnaryOp::Exp, -kInf, 0.0}, {UnaryOp::Expm1, -kInf, -1.0}, {UnaryOp::Expm1, -0.0, -0.0}, {UnaryOp::Exp2, 1024.0, kInf},
      {UnaryOp::Recip, -0.0, -kInf},
  };
  for (const Example& e : rows) {
    const double y = f(e.op, e.x, e.word);
    const std::string what = std::string(unary_route(e.op).variant) + "(" + std::to_string(e.x) + ")";
    if (std::isnan(e.y)) {
      EXPECT_TRUE(std::isnan(y)) << what << " = " << y;
      if (e.nan_bits != 0) {
        EXPECT_EQ(bits(y), e.nan_bits) << what;
      }
    } else {
      EXPECT_EQ(bits(y), bits(e.y)) << what << " = " << y << ", expected " << e.y;
    }
  }
}

TEST(UnaryFormulas, NanResultsWhereAnInfinityMeetsZero) {
  const UnaryOp nan_at_minus_inf[] = {UnaryOp::Silu,       UnaryOp::SiluBackward,     UnaryOp::Mish,
                                      UnaryOp::MishBackward, UnaryOp::Gelu,           UnaryOp::GeluBackward,
                                      UnaryOp::GeluTanh,   UnaryOp::GeluTanhBackward, UnaryOp::Hardswish,
                                      UnaryOp::Softsign};
  for (UnaryOp op : nan_at_minus_inf) EXPECT_TRUE(std::isnan(f(op, -kInf))) << unary_route(op).variant;
  const UnaryOp nan_at_plus_inf[] = {UnaryOp::SiluBackward, UnaryOp::MishBackward, UnaryOp::GeluBackward,
                                     UnaryOp::GeluTanhBackward, UnaryOp::Softsign};
  for (UnaryOp op : nan_at_plus_inf) EXPECT_TRUE(std::isnan(f(op, kInf))) << unary_route(op).variant;
  EXPECT_TRUE(std::isnan(f(UnaryOp::GeluTanhBackward, 3.7e154)));
  EXPECT_TRUE(std::isnan(f(UnaryOp::Atanh, 2.0)));
}

TEST(UnaryFormulas, GeluTanhUsesTheTenDecimalConstant) {
  const double y = f(UnaryOp::GeluTanh, 1.0);
  EXPECT_NEAR(y, 0.8411919906075, 5e-14);
  const double full = (std::tanh((1.0 * 0.044715 * 1.0 * 1.0 + 1.0) * 0.7978845608028654) + 1.0) * 0.5;
  EXPECT_GT(full - y, 5e-13);
  EXPECT_LT(full - y, 1.2e-12);
}

TEST(UnaryFormulas, AcoshFollowsTheProductOfRootsAndAsinhKeepsSigns) {
  EXPECT_NEAR(f(UnaryOp::Acosh, 1.0000000000000002), 2.1073424339e-08, 1e-17);
  EXPECT_NEAR(f(UnaryOp::Acosh, std::nextafter(0x1p1023, 0.0)), 709.7827, 1e-4);
  EXPECT_EQ(f(UnaryOp::Asinh, -2.0), -f(UnaryOp::Asinh, 2.0));
  EXPECT_NEAR(f(UnaryOp::Lgamma, -0.5), 1.2655121234846454, 1e-15);
}

// softplus, acosh and asinh as written, without a form for large inputs.
double softplus_as_written(double x) { return std::log(std::exp(x) + 1.0); }
double acosh_as_written(double x) {
  if (x < 1.0) return std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
  return std::log(x + std::sqrt(x + 1.0) * std::sqrt(x + (-1.0)));
}
double asinh_as_written(double x) {
  const double a = std::fabs(x);
  const double r = 1.0 / a;
  return std::copysign(std::log1p(a / (std::hypot(1.0, r) + r) + a), x);
}

// Wherever the formula as written does not overflow, and for infinite and NaN inputs, its bits stand; where it
// overflows although the true value is finite the result is that value: x itself for softplus, within two
// units in the last place of the library's acosh and asinh.
TEST(UnaryFormulas, LargeInputFormsOnlyWhereTheWrittenFormulaOverflows) {
  const double big = std::numeric_limits<double>::max();
  const double ln_big = 709.782712893384;  // log(big) to 15 digits: exp overflows just above it
  struct Row {
    UnaryOp op;
    double (*written)(double);
    double (*truth)(double);
    std::vector<double> xs;
    unsigned min_overflowing;  // of xs, at least this many overflow as written
  };
  const Row rows[] = {
      {UnaryOp::Softplus, softplus_as_written, [](double x) { return x; },
       // Up to about 33.3 log(exp(x) + 1) is not yet x, so an early switch to x shows in its last bits there.
       {-0.0, 0.0, kNaN, -kNaN, kInf, -kInf, -745.0, -1000.0, 1e-300, 20.0, 25.0, 30.0, 33.0, 33.29, 36.0, 36.7,
        700.0, 709.0, std::nextafter(ln_big, 0.0), ln_big, std::nextafter(ln_big, kInf), 709.79, 710.0, 745.0,
        1000.0, 1e154, 1e308, big},
       7},
      {UnaryOp::Acosh, acosh_as_written, [](double x) { return std::acosh(x); },
       {1.0, 1.0000000000000002, 0.5, -0.0, kNaN, -kInf, kInf, 2.0, 1e154, 3.7e154, 1e300, 0x1p1022,
        std::nextafter(0x1p1023, 0.0), 0x1p1023, 1e308, big},
       3},
      {UnaryOp::Asinh, asinh_as_written, [](double x) { return std::asinh(x); },
       {-0.0, 0.0, kNaN, kInf, -kInf, 1e-300, 2.0, -2.0, 1e154, -3.7e154, 1e300, std::nextafter(0x1p1023, 0.0),
        -std::nextafter(0x1p1023, 0.0), 0x1p1023, -0x1p1023, 1e308, -1e308, big, -big},
       6},
  };
  for (const Row& r : rows) {
    unsigned overflowing = 0;
    for (double x : r.xs) {
      const double y = f(r.op, x);
      const double w = r.written(x);
      const std::string what = std::string(unary_route(r.op).variant) + "(" + std::to_string(x) + ")";
      if (!std::isinf(w) || !std::isfinite(x)) {
        EXPECT_EQ(bits(y), bits(w)) << what << " = " << y << ", as written " << w;
        continue;
      }
      ++overflowing;
      const double t = r.truth(x);
      ASSERT_TRUE(std::isfinite(t)) << what;
      EXPECT_LE(std::fabs(y - t), 2 * std::fabs(std::nextafter(t, 0.0) - t)) << what << " = " << y << ", true " << t;
    }
    EXPECT_GE(overflowing, r.min_overflowing) << unary_route(r.op).variant;
  }
  EXPECT_EQ(f(UnaryOp::Softplus, 710.0), 710.0);
  EXPECT_NEAR(f(UnaryOp::Acosh, 1e308), 709.889355, 1e-6);
  EXPECT_NEAR(f(UnaryOp::Asinh, -1e308), -709.889355, 1e-6);
}

TEST(UnaryFormulas, ErrorFunctionIsOddAndTracksTheLibraryWithinOneUlp) {
  for (double x = -7.0; x <= 7.0; x += 0.0137) {
    const double a = detail::port_erf(x);
    EXPECT_EQ(bits(detail::port_erf(-x)), bits(-a)) << x;
    const double b = std::erf(x);
    EXPECT_LE(std::fabs(a - b), std::fabs(std::nextafter(b, 2.0 * b + 1.0) - b)) << x;
  }
  const double sub = std::numeric_limits<double>::denorm_min() * 1000;
  EXPECT_GT(detail::port_erf(sub), sub);
  EXPECT_LT(detail::port_erf(-sub), -sub);
  // The band 0.84375..6 is 1 - tail(|x|): for 1.0 that is 1 - ((1 - erx) - P/Q).
  EXPECT_EQ(detail::port_erf(1.0), 0.8427007929497149);
  for (double x : {1.0, -1.0, 0.3, -20.5, 700.0, -700.0}) EXPECT_NEAR(detail::port_exp(x) / std::exp(x), 1.0, 4e-16) << x;
  EXPECT_EQ(detail::port_exp(-kInf), 0.0);
  EXPECT_EQ(detail::port_exp(kInf), kInf);
}

// The hand-written AVX-512 members of erf, gelu and gelu's derivative give the scalar bits: every band of the error function and
// of its exponential, the words at and beside each band edge, signed zeros, subnormals, infinities, NaNs with
// payloads, in runs of every tail length, in place and apart.
TEST(UnaryIsaLoops, ErrorFunctionLanesGiveTheScalarBits) {
  const auto isas = tavrel::runnable_isas();
  if (std::find(isas.begin(), isas.end(), tavrel::Isa::Avx512) == isas.end()) GTEST_SKIP() << "no AVX-512 here";
  std::vector<double> xs = {0.0, -0.0, kInf, -kInf, kNaN, -kNaN, std::numeric_limits<double>::denorm_min(),
                            -std::numeric_limits<double>::denorm_min(), 1e-300, 0x1p-1022, 709.0, -745.5, 1e300};
  std::uint64_t payload = 0x7ff8000000000123ULL;
  xs.push_back(std::bit_cast<double>(payload));
  xs.push_back(std::bit_cast<double>(payload | 0x8000000000000000ULL));
  // Band edges of the error function (and of its exponential's reductions, through the tail's arguments).
  for (std::uint32_t hi : {0x3e300000u, 0x3feb0000u, 0x3ff40000u, 0x4006db6du, 0x40180000u, 0x3fd62e42u, 0x3ff0a2b2u}) {
    const double edge = std::bit_cast<double>(std::uint64_t{hi} << 32);
    for (double e : {edge, std::nextafter(edge, 0.0), std::nextafter(edge, kInf)})
      for (double scale : {1.0, -1.0, 1.4142135623730951, -1.4142135623730951}) xs.push_back(e * scale);
  }
  for (int i = 0; i < 6000; ++i) xs.push_back(std::ldexp(std::sin(i * 0.7) * 1.9, (i % 13) - 6) * ((i & 1) ? 1 : -1));
  for (double x = -9.0; x <= 9.0; x += 0.00731) xs.push_back(x);
  const std::size_t n = xs.size();
  const UnaryParams p{};
  for (UnaryKernelOp k : {UnaryKernelOp::erf, UnaryKernelOp::gelu, UnaryKernelOp::gelu_backward}) {
    SCOPED_TRACE(unary_kernel_op_name(k));
    const ew::UnaryRunFn member = ew::kEwLoops[tavrel::Isa::Avx512].unary_run(k);
    ASSERT_NE(member, nullptr);
    std::vector<double> want(n);
    for (std::size_t i = 0; i < n; ++i)
      want[i] = k == UnaryKernelOp::erf    ? unary_fn::Erf::apply(xs[i], p)
                : k == UnaryKernelOp::gelu ? unary_fn::Gelu::apply(xs[i], p)
                                           : unary_fn::GeluBackward::apply(xs[i], p);
    for (std::size_t start : {std::size_t{0}, std::size_t{3}}) {
      for (std::size_t len : {n - start, std::size_t{1}, std::size_t{7}, std::size_t{9}, std::size_t{15}}) {
        std::vector<double> out(len, 1.5);
        member(xs.data() + start, out.data(), len, p);
        std::vector<double> io(xs.begin() + start, xs.begin() + start + len);
        member(io.data(), io.data(), len, p);
        for (std::size_t i = 0; i < len; ++i) {
          ASSERT_EQ(bits(out[i]), bits(want[start + i])) << std::hexfloat << xs[start + i];
          ASSERT_EQ(bits(io[i]), bits(want[start + i])) << std::hexfloat << xs[start + i];
        }
      }
    }
  }
}

// ---- every operation, every rank, every path ----------------------------------------------------------------

UnaryScalarParam word_for(UnaryKernelOp k) {
  switch (k) {
    case UnaryKernelOp::leaky_relu:
    case UnaryKernelOp::leaky_relu_backward:
      return pack_unary_param_f64(0.01);
    case UnaryKernelOp::hardshrink:
    case UnaryKernelOp::shrink_backward:
    case UnaryKernelOp::softshrink:
      return pack_unary_param_f64(0.5);
    case UnaryKernelOp::celu:
    case UnaryKernelOp::celu_backward:
      return pack_unary_param_f64(2.0);
    case UnaryKernelOp::hardtanh:
    case UnaryKernelOp::hardtanh_backward:
      return pack_unary_param_pair(-1.0, 0.1);
    case UnaryKernelOp::threshold:
      return pack_unary_param_pair(0.1, 20.0);
    case UnaryKernelOp::threshold_backward:
      return pack_unary_param_pair(0.5, 99.0);
    default:
      return 0xDEADBEEFCAFEF00DULL;  // not read
  }
}

struct Harness {
  UnaryKernelOp k;
  UnaryScalarParam word;
  std::vector<double> values;             // spread over the elements (a count that 7 does not divide)
  std::vector<double> expected_of_value;  // f of each value

  // The special values, each expected as the scalar element function gives it.
  explicit Harness(UnaryKernelOp op) : k(op), word(word_for(op)), values(special_values()) {
    for (double v : values) expected_of_value.push_back(unary_scalar(k, v, word));
  }
  // Inputs with the results the operation must give for them.
  Harness(UnaryKernelOp op, UnaryScalarParam w, const std::vector<std::pair<double, double>>& cases) : k(op), word(w) {
    for (const auto& [x, y] : cases) {
      values.push_back(x);
      expected_of_value.push_back(y);
    }
  }
  std::size_t value_index(std::uint64_t l) const { return (l * 7 + static_cast<unsigned>(k)) % values.size(); }

  // Runs the kernel of rank D on a fresh input laid out as `in_spec` and a fresh output laid out as
  // `out_spec` and checks every reachable output element bit for bit and every other storage element untouched.
  template <std::size_t D>
  void check(const StridedSpec<D>& in_spec, const StridedSpec<D>& out_spec, const char* path,
             std::int64_t in_axis0_stride_override = -1) const {
    Placed<D> pi = place(in_spec);
    if (in_axis0_stride_override >= 0) pi.layout.strides[0] = in_axis0_stride_override;  // broadcast input
    const Placed<D> po = place(out_spec, 5, 1);
    std::vector<double> in(pi.len, kSentinel);
    std::vector<double> out(po.len, kSentinel);
    std::vector<double> expected(po.len, kSentinel);
    for_each_index<D>(in_spec.shape, [&](std::uint64_t l, const std::array<std::uint64_t, D>& idx) {
      if (in_axis0_stride_override < 0 || idx[0] == 0) in[offset_of(pi.layout, idx)] = values[value_index(l)];
    });
    for_each_index<D>(in_spec.shape, [&](std::uint64_t l, const std::array<std::uint64_t, D>& idx) {
      std::array<std::uint64_t, D> src = idx;
      if (in_axis0_stride_override >= 0) src[0] = 0;
      std::uint64_t src_l = 0;
      for (std::size_t a = 0; a < D; ++a) src_l = src_l * in_spec.shape[a] + src[a];
      expected[offset_of(po.layout, idx)] = expected_of_value[value_index(src_l)];
      (void)l;
    });
    auto r = unary_kernel_for<D>(k)(ZunaView<D>{in.data(), in.size(), pi.layout},
                                     ZunaViewMut<D>{out.data(), out.size(), po.layout}, word);
    ASSERT_TRUE(r.ok()) << unary_kernel_op_name(k) << " r" << D << " " << path << ": " << r.error().diagnostic();
    for (std::size_t i = 0; i < out.size(); ++i) {
      // A product of two NaNs (s * x of silu at a NaN) may return either; instrumented and unoptimised builds may
      // choose the other one on one path, so there any two result NaNs agree (the sentinel of untouched storage
      // still must not).
      const bool nan_choice = orlix_test::kFreeNanChoice && std::isnan(out[i]) && std::isnan(expected[i]) &&
                              bits(out[i]) != bits(kSentinel) && bits(expected[i]) != bits(kSentinel);
      if (bits(out[i]) != bits(expected[i]) && !nan_choice) {
        ADD_FAILURE() << unary_kernel_op_name(k) << " r" << D << " " << path << ": storage element " << i << " is "
                      << out[i] << " (0x" << std::hex << bits(out[i]) << "), expected " << expected[i] << " (0x"
                      << bits(expected[i]) << std::dec << ")";
        return;
      }
    }
  }

  // In place: one buffer, one layout for input and output.
  template <std::size_t D>
  void check_in_place(const StridedSpec<D>& spec, const char* path) const {
    const Placed<D> p = place(spec);
    std::vector<double> buf(p.len, kSentinel);
    std::vector<double> expected(p.len, kSentinel);
    for_each_index<D>(spec.shape, [&](std::uint64_t l, const std::array<std::uint64_t, D>& idx) {
      buf[offset_of(p.layout, idx)] = values[value_index(l)];
      expected[offset_of(p.layout, idx)] = expected_of_value[value_index(l)];
    });
    auto r = unary_kernel_for<D>(k)(ZunaView<D>{buf.data(), buf.size(), p.layout},
                                     ZunaViewMut<D>{buf.data(), buf.size(), p.layout}, word);
    ASSERT_TRUE(r.ok());
    for (std::size_t i = 0; i < buf.size(); ++i)
      ASSERT_EQ(bits(buf[i]), bits(expected[i])) << unary_kernel_op_name(k) << " r" << D << " " << path << " at " << i;
  }
};

template <std::size_t D>
StridedSpec<D> dense(std::array<std::uint64_t, D> shape) {
  return StridedSpec<D>{shape, row_major_order<D>(), 1, {}};
}
template <std::size_t D>
StridedSpec<D> gapped(std::array<std::uint64_t, D> shape, std::int64_t gap) {
  return StridedSpec<D>{shape, row_major_order<D>(), gap, {}};
}
template <std::size_t D>
StridedSpec<D> transposed(std::array<std::uint64_t, D> shape) {
  return StridedSpec<D>{shape, col_major_order<D>(), 1, {}};
}
template <std::size_t D>
StridedSpec<D> reversed_last(std::array<std::uint64_t, D> shape) {
  StridedSpec<D> s{shape, row_major_order<D>(), 1, {}};
  s.negate[D - 1] = true;
  if (D >= 2) s.negate[0] = true;
  return s;
}

// Small shapes: every path that stays on the calling thread, at every rank.
template <std::size_t D>
void small_paths(const Harness& h, std::array<std::uint64_t, D> shape) {
  h.check<D>(dense(shape), dense(shape), "dense inline");
  h.check<D>(gapped(shape, 2), dense(shape), "strided, row walk (input gap 2)");
  h.check<D>(dense(shape), gapped(shape, 3), "strided, row walk (output gap 3)");
  h.check<D>(reversed_last(shape), dense(shape), "strided, negative strides");
  if constexpr (D >= 2) {
    h.check<D>(transposed(shape), dense(shape), "strided, tile walk (transposed input)");
    h.check<D>(dense(shape), transposed(shape), "strided, tile walk (transposed output)");
    h.check<D>(dense(shape), dense(shape), "broadcast input along axis 0", 0);
  } else {
    h.check<D>(dense(shape), gapped(shape, 9), "strided, large output stride");
    h.check<D>(dense(shape), dense(shape), "broadcast input", 0);
  }
  h.check_in_place<D>(dense(shape), "in place, dense");
  h.check_in_place<D>(gapped(shape, 2), "in place, strided");
}

// The small shapes of ranks 2 to 6.
void small_paths_ranks_2_to_6(const Harness& h) {
  small_paths<2>(h, {9, 11});
  small_paths<3>(h, {3, 10, 9});
  small_paths<4>(h, {2, 3, 9, 5});
  small_paths<5>(h, {2, 1, 3, 9, 4});
  small_paths<6>(h, {2, 2, 1, 3, 9, 2});
}

// Large shapes of one rank: dense parallel, logical-index kernel in one call and chunked, slab kernel in one
// call and chunked.
template <std::size_t D>
struct LargeShapes {
  std::array<std::uint64_t, D> dense_parallel, logical_one, logical_chunked, slab_one, slab_chunked;
};

const LargeShapes<1> kLarge1{{65'543}, {70'001}, {70'001}, {70'001}, {70'001}};
const LargeShapes<2> kLarge2{{257, 256}, {8'192, 8}, {16'384, 4}, {256, 256}, {131'072, 2}};
const LargeShapes<3> kLarge3{{3, 129, 170}, {4, 2'048, 8}, {4, 4'096, 4}, {4, 64, 256}, {16'384, 1, 4}};
const LargeShapes<4> kLarge4{{2, 3, 109, 101}, {2, 2, 2'048, 8}, {4, 4, 1'024, 4}, {2, 2, 64, 256}, {4, 4'096, 1, 4}};
const LargeShapes<5> kLarge5{{2, 1, 3, 105, 105}, {2, 2, 2, 1'024, 8}, {2, 4, 4, 512, 4}, {2, 2, 2, 32, 256},
                             {2, 2, 4'096, 1, 4}};
const LargeShapes<6> kLarge6{{2, 2, 1, 3, 75, 75}, {2, 2, 2, 2, 512, 8}, {2, 2, 4, 4, 256, 4}, {2, 2, 2, 2, 16, 256},
                             {2, 2, 2, 2'048, 1, 4}};

template <std::size_t D>
void large_paths(const Harness& h, const LargeShapes<D>& s) {
  h.check<D>(dense(s.dense_parallel), dense(s.dense_parallel), "dense parallel");
  if constexpr (D == 1) {
    h.check<D>(gapped(s.logical_one, 2), dense(s.logical_one), "strided walk beyond 65,535 elements");
  } else {
    h.check<D>(gapped(s.logical_one, 2), dense(s.logical_one), "logical-index kernel, one call");
    h.check<D>(gapped(s.logical_chunked, 2), dense(s.logical_chunked), "logical-index kernel, chunked");
    h.check<D>(transposed(s.slab_one), dense(s.slab_one), "slab kernel, one call");
    h.check<D>(transposed(s.slab_chunked), dense(s.slab_chunked), "slab kernel, chunked");
  }
}

class EveryUnaryOp : public ::testing::TestWithParam<unsigned> {};

// The instruction sets the machine can run, each forced through the platform's feature override. An
// operation with a vector member runs every path under each of them; the others have one path whatever the
// processor, so the detected set alone covers them.
struct ForcedIsa {
  orlix::platform::CpuFeatures features;
  tavrel::Isa isa;
  const char* name;
};

std::vector<ForcedIsa> runnable_isas() {
  std::vector<ForcedIsa> out;
  for (tavrel::Isa i : tavrel::runnable_isas()) out.push_back({tavrel::features_of(i), i, tavrel::isa_name(i)});
  return out;
}

bool has_vector_member(UnaryKernelOp k) { return ew::kEwLoops[tavrel::Isa::Avx2].unary_run(k) != nullptr || ew::kEwLoops[tavrel::Isa::Avx512].unary_run(k) != nullptr; }

TEST(UnaryIsaLoops, MembersExistForExactlyThePureArithmeticOperationsAndFollowTheOverride) {
  const bool vectorizable[kUnaryKernelOpCount] = {
#define ZUNA_X(name, functor, form) unary_fn::functor::kVectorizable,
      ZUNA_UNARY_KERNEL_OPS(ZUNA_X)
#undef ZUNA_X
  };
  unsigned members = 0;
  for (unsigned i = 0; i < kUnaryKernelOpCount; ++i) {
    const auto k = static_cast<UnaryKernelOp>(i);
    // The in-house error function (erf, gelu, gelu's derivative) has hand-written AVX-512 members.
    const bool by_hand = k == UnaryKernelOp::erf || k == UnaryKernelOp::gelu || k == UnaryKernelOp::gelu_backward;
    EXPECT_EQ(ew::kEwLoops[tavrel::Isa::Avx2].unary_run(k) != nullptr, vectorizable[i]) << unary_kernel_op_name(k);
    EXPECT_EQ(ew::kEwLoops[tavrel::Isa::Avx512].unary_run(k) != nullptr, vectorizable[i] || by_hand)
        << unary_kernel_op_name(k);
    members += vectorizable[i] ? 1 : 0;
  }
  EXPECT_EQ(members, 24u);
  // Libm-based operations keep their scalar loop.
  for (UnaryKernelOp k : {UnaryKernelOp::exp, UnaryKernelOp::tanh, UnaryKernelOp::floor, UnaryKernelOp::sigmoid})
    EXPECT_FALSE(has_vector_member(k)) << unary_kernel_op_name(k);
  for (const ForcedIsa& f : runnable_isas()) {
    orlix::platform::ScopedCpuFeatures force(f.features);
    EXPECT_EQ(tavrel::isa(), f.isa) << f.name;
    EXPECT_EQ(ew::unary_isa_run(UnaryKernelOp::relu) != nullptr, f.isa != tavrel::Isa::Baseline) << f.name;
  }
}

TEST_P(EveryUnaryOp, EveryRankEveryPathMatchesTheScalarFunction) {
  const Harness h(static_cast<UnaryKernelOp>(GetParam()));
  if (has_vector_member(h.k)) {
    // Dense runs of every length class (vector body, masked or scalar tail, misaligned starts) at every
    // rank and on the parallel path, under each instruction set.
    for (const ForcedIsa& f : runnable_isas()) {
      orlix::platform::ScopedCpuFeatures force(f.features);
      SCOPED_TRACE(f.name);
      for (std::uint64_t n : {1u, 3u, 7u, 8u, 15u, 16u, 31u, 33u, 97u}) small_paths<1>(h, {n});
      small_paths_ranks_2_to_6(h);
      large_paths<1>(h, kLarge1);
      large_paths<2>(h, kLarge2);
    }
    return;
  }
  small_paths<1>(h, {97});
  small_paths_ranks_2_to_6(h);
  // The large paths are rank-generic code: each operation takes them at one rank, and the ranks rotate over
  // the operations so that every rank is covered; dense parallel runs at rank 1 for every operation too.
  large_paths<1>(h, kLarge1);
  switch (GetParam() % 5) {
    case 0:
      return large_paths<2>(h, kLarge2);
    case 1:
      return large_paths<3>(h, kLarge3);
    case 2:
      return large_paths<4>(h, kLarge4);
    case 3:
      return large_paths<5>(h, kLarge5);
    default:
      return large_paths<6>(h, kLarge6);
  }
}

// Hardtanh and threshold read both parameters at full precision on every path and rank, forward and
// backward, under each instruction set: inputs between 0.1 and its nearest 32-bit float, bounds and values
// beyond the 32-bit range.
TEST(UnaryParam, TwoParameterOperationsKeepFullPrecisionOnEveryPath) {
  constexpr double kTenth32 = 0.10000000149011612;  // the 32-bit float nearest to 0.1
  constexpr double kBetween = 0.1000000005;         // above 0.1, below kTenth32
  struct Case {
    UnaryKernelOp k;
    UnaryScalarParam p;
    std::vector<std::pair<double, double>> cases;  // x, f(x)
  };
  const Case rows[] = {
      {UnaryKernelOp::hardtanh, pack_unary_param_pair(-0.1, 0.1),
       {{kBetween, 0.1}, {kTenth32, 0.1}, {0.1, 0.1}, {0.0999, 0.0999}, {-kBetween, -0.1}, {-0.0999, -0.0999},
        {-1.0, -0.1}, {kNaN, kNaN}, {-0.0, -0.0}}},
      {UnaryKernelOp::hardtanh, pack_unary_param_pair(-1e39, 1e39),
       {{1e300, 1e39}, {-1e300, -1e39}, {kInf, 1e39}, {-kInf, -1e39}, {3e38, 3e38}, {-3e38, -3e38}}},
      {UnaryKernelOp::hardtanh_backward, pack_unary_param_pair(-0.1, 0.1),
       {{kBetween, 0.0}, {kTenth32, 0.0}, {0.1, 0.0}, {0.0999, 1.0}, {-kBetween, 0.0}, {-0.1, 0.0}, {-0.0999, 1.0},
        {0.0, 1.0}}},
      {UnaryKernelOp::hardtanh_backward, pack_unary_param_pair(-1e39, 1e39),
       {{1e300, 0.0}, {1e39, 0.0}, {3e38, 1.0}, {-3e38, 1.0}, {-1e300, 0.0}}},
      {UnaryKernelOp::threshold, pack_unary_param_pair(0.1, 0.3),
       {{0.1000000001, 0.1000000001}, {kBetween, kBetween}, {kTenth32, kTenth32}, {0.1, 0.3}, {0.05, 0.3},
        {kNaN, 0.3}}},
      {UnaryKernelOp::threshold, pack_unary_param_pair(1e39, -1e300),
       {{3e38, -1e300}, {1e39, -1e300}, {2e39, 2e39}, {kInf, kInf}, {kNaN, -1e300}}},
      // The derivative reads the threshold only.
      {UnaryKernelOp::threshold_backward, pack_unary_param_pair(0.1, kNaN),
       {{0.1000000001, 1.0}, {kBetween, 1.0}, {0.1, 0.0}, {0.05, 0.0}, {kNaN, 0.0}}},
      {UnaryKernelOp::threshold_backward, pack_unary_param_pair(1e39, 0.0),
       {{3e38, 0.0}, {1e39, 0.0}, {2e39, 1.0}, {kInf, 1.0}, {1e300, 1.0}, {-kInf, 0.0}}},
  };
  for (const Case& c : rows) {
    ASSERT_NE(c.cases.size() % 7, 0u);  // every value reaches the elements
    const Harness h(c.k, c.p, c.cases);
    SCOPED_TRACE(std::string(unary_kernel_op_name(c.k)) + " with " + std::to_string(c.p.first) + ", " +
                 std::to_string(c.p.second));
    for (std::size_t i = 0; i < h.values.size(); ++i)
      EXPECT_EQ(bits(unary_scalar(c.k, h.values[i], c.p)), bits(h.expected_of_value[i])) << h.values[i];
    for (const ForcedIsa& f : runnable_isas()) {
      orlix::platform::ScopedCpuFeatures force(f.features);
      SCOPED_TRACE(f.name);
      for (std::uint64_t n : {1u, 7u, 33u}) small_paths<1>(h, {n});
      small_paths_ranks_2_to_6(h);
      large_paths<1>(h, kLarge1);
      large_paths<2>(h, kLarge2);
      large_paths<3>(h, kLarge3);
      large_paths<4>(h, kLarge4);
      large_paths<5>(h, kLarge5);
      large_paths<6>(h, kLarge6);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllKernelOps, EveryUnaryOp, ::testing::Range(0u, kUnaryKernelOpCount),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return std::string(unary_kernel_op_name(static_cast<UnaryKernelOp>(info.param)));
                         });

}  // namespace
}  // namespace zuna
