#include "nn/bilinear.hpp"

#include <vector>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/linalg/matmul.hpp"
#include "autograd/ops/reduction/reduce.hpp"
#include "autograd/ops/shape/cat_split_stack.hpp"
#include "autograd/ops/shape/slice.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "base/diag.hpp"

namespace orlix_nn {

using orlix::Var;
namespace ag = orlix_autograd;

Var bilinear(const Var& x1, const Var& x2, const Var& weight, const std::optional<Var>& bias) {
  const orlix::ShapeVec& s1 = x1.data.shape();
  const orlix::ShapeVec& s2 = x2.data.shape();
  const orlix::ShapeVec& sw = weight.data.shape();
  orlix::check_eq(s1.size(), std::size_t{2}, "bilinear: x1 must be rank-2 [batch, in1]");
  orlix::check_eq(s2.size(), std::size_t{2}, "bilinear: x2 must be rank-2 [batch, in2]");
  orlix::check_eq(sw.size(), std::size_t{3}, "bilinear: weight must be rank-3 [out, in1, in2]");
  orlix::check_eq(s1[0], s2[0], "bilinear: x1/x2 batch mismatch");
  orlix::check_eq(s1[1], sw[1], "bilinear: weight in1 dimension must match x1 feature dimension");
  orlix::check_eq(s2[1], sw[2], "bilinear: weight in2 dimension must match x2 feature dimension");
  const std::uint64_t out = sw[0], in1 = s1[1], in2 = s2[1];
  if (bias) {
    orlix::check_eq(bias->data.shape(), orlix::ShapeVec{out}, "bilinear: bias must have shape [out_features]");
  }
  std::vector<Var> columns;
  columns.reserve(out);
  for (std::uint64_t k = 0; k < out; ++k) {
    const orlix::AxisRange ranges[] = {{k, k + 1}, {0, in1}, {0, in2}};
    const Var w_k = ag::reshape_pair(ag::slice(weight, ranges), in1, in2);
    columns.push_back(ag::sum_axis(ag::mul(ag::matmul(x1, w_k), x2), 1));
  }
  Var y = ag::cat(std::span<const Var>(columns), 1);
  return bias ? ag::add(y, *bias) : y;
}

}  // namespace orlix_nn
