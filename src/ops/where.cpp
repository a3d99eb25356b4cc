#include <cmath>
#include <string>

#include "base/failure.hpp"
#include "ops/detail/index_util.hpp"
#include "ops/detail/checked_layout.hpp"
#include "ops/shape_ops.hpp"
#include "strided/convert.hpp"
#include "strided/kernels/elementwise/select.hpp"

namespace orlix_ops {

using detail::u64;
using orlix::TensorData;

namespace {

// The shapes are formatted only for the failure, not on every call.
void check_same_shape(const TensorData& cond, const TensorData& operand, const char* operand_name) {
  if (cond.shape() == operand.shape()) return;
  const std::string cs = orlix::format_list(cond.shape()), os = orlix::format_list(operand.shape());
  orlix::equality_failure("where_cond: cond and " + std::string(operand_name) + " shape mismatch: " + cs + " vs " + os,
                          cs, os);
}

// Calls visit(positions) for every multi-index of `shape` (not empty) in row-major order, where positions[j] is
// the physical offset of that index in layout j; every layout has been validated against its storage.
template <std::size_t N, std::size_t K, class Visit>
void walk(const std::array<u64, N>& shape, const std::array<const zuna::ZunaLayout<N>*, K>& layouts, Visit&& visit) {
  std::array<std::int64_t, K> pos;
  for (std::size_t j = 0; j < K; ++j) pos[j] = static_cast<std::int64_t>(layouts[j]->offset);
  std::array<u64, N> index{};
  for (;;) {
    // The last axis runs as a plain loop; the odometer only moves between lines.
    const u64 len = shape[N - 1];
    std::array<std::int64_t, K> p = pos;
    for (u64 i = 0; i < len; ++i) {
      visit(p);
      for (std::size_t j = 0; j < K; ++j) p[j] += layouts[j]->strides[N - 1];
    }
    std::size_t k = N - 1;
    for (; k-- > 0;) {
      if (++index[k] < shape[k]) {
        for (std::size_t j = 0; j < K; ++j) pos[j] += layouts[j]->strides[k];
        break;
      }
      index[k] = 0;
      const auto span = static_cast<std::int64_t>(shape[k] - 1);
      for (std::size_t j = 0; j < K; ++j) pos[j] -= span * layouts[j]->strides[k];
    }
    if (k == static_cast<std::size_t>(-1)) return;
  }
}

template <std::size_t N>
void select_at_rank(const TensorData& cond, const TensorData& on_true, const TensorData& on_false,
                    std::span<double> out, const orlix::Layout& out_layout) {
  // The condition is what the unary entries would read first; the two operands what the binary entries read.
  auto c = detail::converted<N>(cond.layout, cond.storage.len());
  if (!c) zuna::expect_failed("orlix-zuna elementwise_unary failed", c.error());
  auto t = detail::converted<N>(on_true.layout, on_true.storage.len());
  if (!t) zuna::expect_failed("orlix-zuna elementwise_binary failed", t.error());
  auto f = detail::converted<N>(on_false.layout, on_false.storage.len());
  if (!f) zuna::expect_failed("orlix-zuna elementwise_binary failed", f.error());
  auto o = detail::converted<N>(out_layout, out.size());
  if (!o) zuna::expect_failed("orlix-zuna elementwise_binary failed", o.error());
  if (c->is_empty()) return;
  const double* cd = cond.storage.as_f64().data();
  const double* td = on_true.storage.as_f64().data();
  const double* fd = on_false.storage.as_f64().data();
  double* od = out.data();
  // The merged walk (axes merged and blocks on the vector loops) wherever the output's layout allows it.
  const zuna::ew::WalkOperand cw{cd, c->strides.data(), c->offset};
  const zuna::ew::WalkOperand tw{td, t->strides.data(), t->offset};
  const zuna::ew::WalkOperand fw{fd, f->strides.data(), f->offset};
  if (zuna::select_walk(o->shape_span(), cw, tw, fw, od, o->strides.data(), o->offset)) return;
  walk<N, 4>(c->shape, {&*c, &*t, &*f, &*o}, [&](const std::array<std::int64_t, 4>& p) {
    const double x = cd[p[0]];
    od[p[3]] = (x > 0.0 || x < 0.0) ? td[p[1]] : fd[p[2]];
  });
}

}  // namespace

TensorData where_cond(const TensorData& cond, const TensorData& on_true, const TensorData& on_false) {
  check_same_shape(cond, on_true, "on_true");
  check_same_shape(cond, on_false, "on_false");
  const std::size_t rank = cond.rank();
  if (rank == 0 || rank > zuna::kMaxRank)
    zuna::expect_failed("orlix-zuna elementwise_unary failed", zuna::unsupported_rank(rank));
  TensorData out = TensorData::uninit(cond.shape());
  std::span<double> o = out.storage.make_mut();
  zuna::with_rank(rank, [&](auto n) { select_at_rank<decltype(n)::value>(cond, on_true, on_false, o, out.layout); });
  return out;
}

TensorData masked_softmax(const TensorData& input, const TensorData& mask, u64 dim) {
  if (!(input.shape() == mask.shape()))
    orlix::equality_failure("masked_softmax: input and mask must have the same shape",
                            orlix::format_list(input.shape()), orlix::format_list(mask.shape()));
  const std::size_t rank = input.rank();
  if (dim >= rank)
    orlix::invariant_failure("masked_softmax: dim " + std::to_string(dim) + " out of bounds for " +
                             std::to_string(rank) + "D input");
  const std::span<const u64> shape = input.shape().span();
  u64 outer = 1, inner = 1;
  for (std::size_t j = 0; j < dim; ++j) outer *= shape[j];
  for (std::size_t j = dim + 1; j < rank; ++j) inner *= shape[j];
  const u64 size = shape[dim];
  detail::Flat x(input);
  detail::Flat m(mask);
  TensorData out = TensorData::zeros(input.shape());
  std::span<double> o = out.storage.make_mut();
  if (size == 0 || outer == 0 || inner == 0) return out;
  const double* xv = x.values.data();
  const double* mv = m.values.data();
  for (u64 b = 0; b < outer; ++b) {
    for (u64 i = 0; i < inner; ++i) {
      const u64 base = b * size * inner + i;
      bool any = false;
      double max = 0.0;
      for (u64 k = 0; k < size; ++k) {
        const u64 at = base + k * inner;
        if (mv[at] == 0.0) continue;  // +0.0 and -0.0 mask; NaN keeps
        const double v = xv[at];
        if (!any) {
          max = v;
          any = true;
        } else if (!(max > v)) {
          max = v;
        }
      }
      if (!any) continue;
      double sum = 0.0;
      for (u64 k = 0; k < size; ++k) {
        const u64 at = base + k * inner;
        if (mv[at] == 0.0) continue;
        const double e = std::exp(xv[at] - max);
        o[at] = e;
        sum += e;
      }
      if (sum == 0.0) continue;
      for (u64 k = 0; k < size; ++k) o[base + k * inner] /= sum;
    }
  }
  return out;
}

}  // namespace orlix_ops
