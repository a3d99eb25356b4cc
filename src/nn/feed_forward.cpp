#include "nn/feed_forward.hpp"

#include <optional>

#include "autograd/dropout.hpp"
#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/shape/transform.hpp"
#include "autograd/ops/unary.hpp"
#include "base/failure.hpp"
#include "autograd/ops/detail/views.hpp"
#include "ops/detail/index_util.hpp"
#include "ops/unary.hpp"
#include "strided/kernels/elementwise/binary_kernels.hpp"
#include "strided/kernels/elementwise/dispatch.hpp"
#include "strided/kernels/elementwise/unary_kernels.hpp"
#include "strided/convert.hpp"
#include "strided/kernels/matrix/matmul.hpp"

namespace orlix_nn {

using orlix::Var;

void check_dropout_probability(double p) {
  if (!(p >= 0.0 && p < 1.0)) orlix::invariant_failure("Dropout probability must be in [0.0, 1.0)");
}

Var block_dropout(const Var& x, double p) { return orlix::dropout_with_seed(x, p, p > 0.0, kBlockDropoutSeed); }

namespace {

using orlix::TensorData;

thread_local HiddenBufferScope* t_hidden_scope = nullptr;

// x·W1ᵀ written into the scope's kept buffer when nothing records, the buffer has the product's size and no other
// holder, and the operands are ones Linear takes without failing: Linear's product (the same operands, route and
// steps), without a new buffer. Empty otherwise.
std::optional<Var> product_into_kept(const Linear& linear1, const Var& x) {
  HiddenBufferScope* const scope = t_hidden_scope;
  if (scope == nullptr || scope->kept.storage.use_count() != 1) return std::nullopt;
  const orlix::ShapeVec& xs = x.data.shape();
  const orlix::ShapeVec& ws = linear1.weight.data.shape();
  if (xs.size() != 2 || ws.size() != 2 || xs[1] != ws[1] || orlix::should_record({&x, &linear1.weight}))
    return std::nullopt;
  const std::uint64_t rows = xs[0], cols = ws[0];
  if (rows == 0 || cols == 0 || scope->kept.storage.len() != rows * cols) return std::nullopt;
  TensorData h(orlix::Layout(orlix::ShapeVec{rows, cols}, orlix::ShapeVec{cols, 1}, 0), std::move(scope->kept.storage));
  scope->kept = TensorData();
  const TensorData a = x.data.layout.is_dense_row_major() ? x.data : x.data.contiguous();
  const TensorData bt = orlix_autograd::detail::transposed_2d_view(linear1.weight.data).contiguous();
  constexpr const char* kFailed = "orlix-zuna matmul failed";
  auto al = zuna::to_zuna_layout<2>(a.layout);
  if (!al) zuna::expect_failed(kFailed, al.error());
  auto bl = zuna::to_zuna_layout<2>(bt.layout);
  if (!bl) zuna::expect_failed(kFailed, bl.error());
  auto cl = zuna::to_zuna_layout<2>(h.layout);
  if (!cl) zuna::expect_failed(kFailed, cl.error());
  const std::span<double> c = h.storage.make_mut();  // the only holder: no copy
  zuna::matmul_into(zuna::MatView{a.storage.as_f64().data(), a.storage.len(), *al},
                    zuna::MatView{bt.storage.as_f64().data(), bt.storage.len(), *bl},
                    zuna::MatViewMut{c.data(), c.size(), *cl})
      .expect(kFailed);
  return Var(std::move(h));
}

// Leaves the hidden values' buffer to the scope once the block is done with them, when nothing else holds it.
void leave_to_scope(Var& hidden) {
  HiddenBufferScope* const scope = t_hidden_scope;
  if (scope == nullptr || hidden.requires_grad() || hidden.data.storage.use_count() != 1) return;
  scope->kept = std::move(hidden.data);
}

// gelu(h + b) for the product h = x·W1ᵀ, when h is dense and the call's alone and b one dense row of h's width: each
// range of h's rows gets its bias sums and then its GELU values while it is in cache, instead of two passes over
// the whole (the widest tensor of the block). Without recording the values are written over h (nothing reads h
// back); with it, into a new tensor, and the add and gelu nodes are recorded as Linear's bias sum and gelu record
// them. Every element has the steps of the separate operations. Empty, nothing done, otherwise.
std::optional<Var> biased_gelu(Var& h, const Var& bias) {
  const TensorData& b = bias.data;
  const orlix::ShapeVec& hs = h.data.shape();
  if (hs.size() != 2 || b.rank() != 1 || b.shape()[0] != hs[1] || !b.layout.is_dense_row_major() ||
      !h.data.layout.is_dense_row_major() || h.data.storage.use_count() != 1 || h.data.numel() == 0)
    return std::nullopt;
  const std::uint64_t rows = hs[0], cols = hs[1];
  const bool records = orlix::should_record({&h, &bias});
  TensorData a = records ? TensorData::uninit(hs) : TensorData();
  double* const hp = h.data.storage.make_mut().data() + h.data.offset();  // owned alone: no copy
  double* const ap = records ? a.storage.make_mut().data() : hp;
  const double* const bp = b.storage.as_f64().data() + b.offset();
  const auto gelu = zuna::unary_kernel_for<1>(zuna::unary_route(orlix_ops::UnaryOp::Gelu).kernel);
  orlix_ops::detail::for_row_ranges(rows, cols, [&](std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t r = first; r < end; ++r)
      zuna::par_binary_slice_driver<zuna::BinaryArith::add>(cols, hp + r * cols, bp, hp + r * cols);
    const std::uint64_t n = (end - first) * cols;
    gelu({hp + first * cols, n, {{n}, {1}, 0}}, {ap + first * cols, n, {{n}, {1}, 0}}, 0)
        .expect("orlix-zuna elementwise_unary failed");
  });
  if (!records) return Var(std::move(h.data));
  const Var sum = orlix_autograd::record_binary(orlix_autograd::BinaryKind::add, h, bias, h.data, b, h.data);
  return orlix_autograd::record_unary(orlix_autograd::UnaryKind::gelu, sum, std::move(a));
}

// linear2(drop(gelu(linear1(x)))) for x of any rank Linear accepts.
Var feed_forward_rows(const Linear& linear1, const Linear& linear2, double dropout_p, const Var& x) {
  std::optional<Var> kept = product_into_kept(linear1, x);
  Var h = kept ? std::move(*kept) : Linear{linear1.weight, std::nullopt}.forward(x);
  std::optional<Var> fused = linear1.bias ? biased_gelu(h, *linear1.bias) : std::nullopt;
  if (fused) {
    check_dropout_probability(dropout_p);
    Var y = linear2.forward(block_dropout(*fused, dropout_p));
    leave_to_scope(*fused);
    return y;
  }
  if (linear1.bias) h = add_into_fresh(std::move(h), *linear1.bias, true);
  Var a;
  if (!orlix::should_record({&h}) && h.data.storage.use_count() == 1) {
    // Nothing keeps the hidden values (no node reads them back), so GELU replaces them where they are: the
    // widest tensor of the block is made once instead of twice.
    orlix_ops::elementwise_unary_inplace(orlix_ops::UnaryOp::Gelu, 0, h.data);
    a = std::move(h);
  } else {
    a = orlix_autograd::gelu(h);
  }
  check_dropout_probability(dropout_p);
  Var y = linear2.forward(block_dropout(a, dropout_p));
  leave_to_scope(a);
  return y;
}

}  // namespace

HiddenBufferScope::HiddenBufferScope() noexcept : outer_(t_hidden_scope) { t_hidden_scope = this; }
HiddenBufferScope::~HiddenBufferScope() { t_hidden_scope = outer_; }

Var feed_forward(const Linear& linear1, const Linear& linear2, double dropout_p, const Var& x) {
  const orlix::ShapeVec& shape = x.data.shape();
  const std::size_t r = shape.size();
  if (r <= 2) return feed_forward_rows(linear1, linear2, dropout_p, x);
  // The leading axes are flattened once for the whole block and restored once at its end, so the hidden values
  // (the block's widest) pass through no reshape of their own; the mask of the dropout step is drawn in the same
  // row-major order either way.
  std::uint64_t lead = 1;
  for (std::size_t i = 0; i + 1 < r; ++i) lead *= shape[i];
  const Var y = feed_forward_rows(linear1, linear2, dropout_p, orlix_autograd::reshape_pair(x, lead, shape[r - 1]));
  orlix::ShapeVec out_shape = shape;
  out_shape[r - 1] = y.data.shape()[1];
  return orlix_autograd::reshape(y, std::move(out_shape));
}

Var swiglu(const Linear& inner, const Linear& outer, const Var& x) {
  const Var gate = orlix_autograd::silu(inner.forward(x));
  return orlix_autograd::mul(gate, outer.forward(x));
}

}  // namespace orlix_nn
