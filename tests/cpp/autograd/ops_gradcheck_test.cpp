// Every node kind's backward against a central finite difference of L = sum(w · f(inputs)), with w a fixed
// random seed gradient, at several interior points, for dense and non-dense inputs and broadcast operand pairs.
#include <gtest/gtest.h>

#include <string>

#include "gradcheck.hpp"

namespace {

using namespace ops_support;
using gradcheck::Case;
using gradcheck::check;
namespace ag = orlix_autograd;

std::vector<Case> unary_cases() {
  struct Row {
    ag::UnaryKind kind;
    double lo, hi;
  };
  using K = ag::UnaryKind;
  const std::vector<Row> rows = {
      {K::relu, -2, 2},         {K::sigmoid, -3, 3},     {K::tanh, -2, 2},        {K::gelu, -3, 3},
      {K::silu, -3, 3},         {K::softplus, -3, 3},    {K::mish, -3, 3},        {K::elu, -2, 2},
      {K::gelu_tanh, -3, 3},    {K::hardsigmoid, -2.9, 2.9}, {K::hardswish, -2.9, 2.9}, {K::softsign, -3, 3},
      {K::sin, -3, 3},          {K::sinh, -2, 2},        {K::cosh, -2, 2},        {K::expm1, -2, 2},
      {K::cos, -3, 3},          {K::tan, -1.2, 1.2},     {K::asin, -0.9, 0.9},    {K::acos, -0.9, 0.9},
      {K::atan, -3, 3},         {K::asinh, -3, 3},       {K::acosh, 1.2, 3},      {K::atanh, -0.9, 0.9},
      {K::log2, 0.2, 3},        {K::log10, 0.2, 3},      {K::log1p, -0.5, 2},     {K::exp2, -2, 2},
      {K::recip, 0.5, 2},       {K::erf, -2, 2},         {K::erfc, -2, 2},        {K::abs, -2, 2},
      {K::neg, -2, 2},          {K::log, 0.2, 3},        {K::sqrt, 0.2, 3},       {K::exp, -2, 2},
      {K::sign, -2, 2},         {K::floor, -3, 3},       {K::ceil, -3, 3},        {K::round, -3, 3},
      {K::trunc, -3, 3},        {K::selu, -2, 2},
  };
  std::vector<Case> out;
  for (const Row& r : rows) {
    const K kind = r.kind;
    out.push_back({std::string(ag::unary_kind_name(kind)), {{{2, 3}, r.lo, r.hi}}, [kind](const std::vector<Var>& v) {
                     return kind == K::selu ? ag::selu(v[0]) : ag::unary_forward(kind, v[0]);
                   }});
  }
  out.push_back({"transpose_2d", {{{2, 3}, -2, 2}}, [](const std::vector<Var>& v) { return ag::transpose_2d(v[0]); }});
  return out;
}

std::vector<Case> parameterised_cases() {
  auto one = [](std::string name, double lo, double hi, std::function<Var(const Var&)> f) {
    return Case{std::move(name), {{{2, 3}, lo, hi}}, [f](const std::vector<Var>& v) { return f(v[0]); }};
  };
  return {
      one("celu", -2, 2, [](const Var& x) { return ag::celu(x, 0.7); }),
      one("hardtanh", -2, 2, [](const Var& x) { return ag::hardtanh(x, -0.5, 0.8); }),
      one("threshold", -2, 2, [](const Var& x) { return ag::threshold(x, 0.3, -1.0); }),
      one("hardshrink", -2, 2, [](const Var& x) { return ag::hardshrink(x, 0.4); }),
      one("softshrink", -2, 2, [](const Var& x) { return ag::softshrink(x, 0.4); }),
      one("leaky_relu", -2, 2, [](const Var& x) { return ag::leaky_relu(x, 0.1); }),
      one("clamp", -2, 2, [](const Var& x) { return ag::clamp(x, -0.5, 0.7); }),
      one("pow 2", -2, 2, [](const Var& x) { return ag::pow(x, 2.0); }),
      one("pow 3", -2, 2, [](const Var& x) { return ag::pow(x, 3.0); }),
      one("pow -1", 0.5, 2, [](const Var& x) { return ag::pow(x, -1.0); }),
      one("pow -2 negative base", -2, -0.5, [](const Var& x) { return ag::pow(x, -2.0); }),
      one("pow -3 negative base", -2, -0.5, [](const Var& x) { return ag::pow(x, -3.0); }),
      one("pow 0", -2, 2, [](const Var& x) { return ag::pow(x, 0.0); }),
      one("pow 1", -2, 2, [](const Var& x) { return ag::pow(x, 1.0); }),
      one("pow 0.5", 0.3, 3, [](const Var& x) { return ag::pow(x, 0.5); }),
      one("pow 2.5", 0.3, 3, [](const Var& x) { return ag::pow(x, 2.5); }),
  };
}

std::vector<Case> binary_cases() {
  struct Pair {
    Shape a, b;
  };
  // {1, 4, 3} against {1, 3}: the output's leading extent-1 axis is not the operand's axis 0.
  const std::vector<Pair> pairs = {{{2, 3}, {2, 3}}, {{2, 3}, {3}},       {{3}, {2, 1}},
                                   {{2, 1, 3}, {4, 1}}, {{1}, {3}},      {{1, 4, 3}, {1, 3}}};
  struct Op {
    std::string name;
    double blo, bhi;
    Var (*f)(const Var&, const Var&);
  };
  const std::vector<Op> ops = {{"add", -2, 2, &ag::add},      {"sub", -2, 2, &ag::sub},
                               {"mul", -2, 2, &ag::mul},      {"div", 0.5, 2, &ag::div},
                               {"remainder", 0.7, 1.9, &ag::remainder}};
  std::vector<Case> out;
  for (const Op& op : ops)
    for (const Pair& p : pairs) {
      auto f = op.f;
      out.push_back({op.name + " " + orlix::format_list(p.a) + " " + orlix::format_list(p.b),
                     {{p.a, -3, 3}, {p.b, op.blo, op.bhi}},
                     [f](const std::vector<Var>& v) { return f(v[0], v[1]); }});
    }
  return out;
}

std::vector<Case> matmul_cases() {
  const std::vector<std::pair<Shape, Shape>> shapes = {
      {{2, 3}, {3, 4}},       {{5, 2, 3}, {3, 4}},       {{4, 2, 3}, {4, 3, 5}},    {{2, 3}, {4, 3, 5}},
      {{1, 2, 3}, {4, 3, 5}}, {{1, 1, 2, 3}, {6, 3, 4}}, {{2, 3, 2, 3}, {3, 4}},    {{6, 2, 3}, {1, 3, 4}},
      {{1, 2, 3}, {3, 4}},    {{2, 3}, {1, 3, 4}},       {{2, 3, 2, 3}, {2, 3, 3, 2}},
  };
  std::vector<Case> out;
  for (const auto& [a, b] : shapes)
    out.push_back({"matmul " + orlix::format_list(a) + " " + orlix::format_list(b),
                   {{a, -2, 2}, {b, -2, 2}},
                   [](const std::vector<Var>& v) { return ag::matmul(v[0], v[1]); }});
  return out;
}

std::vector<Case> selection_cases() {
  std::vector<Case> out;
  // The condition is a constant of -1, 0 and 1 values; it takes no gradient.
  const std::vector<std::array<Shape, 3>> shapes = {
      {Shape{2, 3}, Shape{2, 3}, Shape{2, 3}}, {Shape{3}, Shape{2, 3}, Shape{2, 3}}, {Shape{2, 3}, Shape{3}, Shape{2, 1}}};
  for (const auto& s : shapes)
    out.push_back({"where_cond " + orlix::format_list(s[0]) + orlix::format_list(s[1]) + orlix::format_list(s[2]),
                   {{s[0], -1.5, 1.5, false}, {s[1], -2, 2}, {s[2], -2, 2}},
                   [](const std::vector<Var>& v) {
                     const Var cond(orlix_ops::elementwise_unary(orlix_ops::UnaryOp::Round, 0, v[0].data));
                     return ag::where_cond(cond, v[1], v[2]);
                   }});
  out.push_back({"masked_fill", {{{2, 3}, -2, 2}}, [](const std::vector<Var>& v) {
                   return ag::masked_fill(v[0], tensor({2, 3}, {1, 0, 0, 2, 0, 1}), 5.0);
                 }});
  return out;
}

TEST(GradientCheck, OneInputKinds) {
  for (const Case& c : unary_cases())
    for (bool dense : {true, false}) check(c, dense);
}

TEST(GradientCheck, ParameterisedClampAndPow) {
  for (const Case& c : parameterised_cases())
    for (bool dense : {true, false}) check(c, dense);
}

TEST(GradientCheck, ArithmeticWithBroadcastOperands) {
  for (const Case& c : binary_cases())
    for (bool dense : {true, false}) check(c, dense);
}

TEST(GradientCheck, MatmulEveryBatchArrangement) {
  for (const Case& c : matmul_cases())
    for (bool dense : {true, false}) check(c, dense);
}

TEST(GradientCheck, SelectionWithBroadcastOperands) {
  for (const Case& c : selection_cases())
    for (bool dense : {true, false}) check(c, dense);
}

TEST(GradientCheck, EveryOneInputKindHasASample) {
  // A new row in the kind table must come with a sample above.
  EXPECT_EQ(unary_cases().size(), ag::kUnaryKindCount);
}

}  // namespace
