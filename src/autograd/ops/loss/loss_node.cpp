#include "autograd/ops/loss/loss_node.hpp"

#include "base/failure.hpp"
#include "ops/detail/index_util.hpp"
#include "runtime/palvar/parallel_for.hpp"

namespace orlix_autograd::loss {

namespace {

// Below this many elements of work a loss walks its rows on the calling thread.
constexpr u64 kParallelElements = 1u << 16;
// Elements of work per chunk handed to the runtime.
constexpr u64 kChunkElements = 1u << 14;

std::span<const double> dense_values(const TensorData& t) {
  return t.numel() == 0 ? std::span<const double>() : t.as_slice();
}

}  // namespace

double upstream_scalar(const TensorData& grad) {
  const TensorData dense = grad.contiguous();
  const std::span<const double> v = dense_values(dense);
  if (v.size() != 1)
    orlix::invariant_failure("a loss gradient holds exactly one element; got " + std::to_string(v.size()));
  return v[0];
}

TensorData gradient_buffer(const ShapeVec& shape, bool writes_every) {
  return writes_every ? orlix_ops::detail::new_output(shape.span()) : TensorData::zeros(shape);
}

void RowFactorPayload::backward(const TensorData& grad, const BackwardContext& ctx) const {
  const TensorData dense = grad.contiguous();
  const std::span<const double> g = dense_values(dense);
  if (g.size() != rows) unequal_plain(g.size(), rows);
  for (std::size_t slot = 0; slot < 2 && slot < ctx.input_count(); ++slot) {
    if (!ctx.wants(slot)) continue;
    TensorData out = gradient_buffer(shape, true);
    std::span<double> o = out.storage.make_mut();
    const bool negated = slot == 1 && factors2.empty();
    const Values& f = slot == 0 || negated ? factors1 : factors2;
    for (u64 i = 0; i < rows; ++i) {
      for (u64 j = 0; j < cols; ++j) {
        const double v = f[i * cols + j] * g[i];
        o[i * cols + j] = negated ? 0.0 - v : v;
      }
    }
    ctx.add(slot, out);
  }
}

Dense::Dense(const TensorData& t) : data(t.contiguous()), values(dense_values(data)) {}

std::span<const double> Dense::first(u64 n) const {
  if (n > values.size()) range_failure(n, values.size());
  return values.first(n);
}

void unequal(std::string_view text, u64 left, u64 right) {
  orlix::equality_failure(text, std::to_string(left), std::to_string(right));
}

void unequal_shapes(std::string_view text, const ShapeVec& left, const ShapeVec& right) {
  orlix::equality_failure(text, orlix::format_list(left.span()), orlix::format_list(right.span()));
}

void unequal_plain(u64 left, u64 right) {
  orlix_ops::detail::equality_failure_plain(std::to_string(left), std::to_string(right));
}

void index_failure(u64 len, u64 index) { orlix_ops::detail::index_out_of_bounds(len, index); }

void range_failure(u64 end, u64 len) {
  orlix::invariant_failure("range end index " + std::to_string(end) + " out of range for slice of length " +
                           std::to_string(len));
}

void fail(std::string text) { orlix::invariant_failure(std::move(text)); }

u64 extent(const ShapeVec& shape, std::size_t axis) {
  if (axis >= shape.size()) index_failure(shape.size(), axis);
  return shape[axis];
}

u64 element_count(const ShapeVec& shape) {
  u64 n = 1;
  for (u64 e : shape.span()) n *= e;
  return n;
}

void for_row_chunks(u64 rows, u64 row_len, void (*fn)(const void*, u64, u64), const void* ctx) {
  const u64 per_row = row_len == 0 ? 1 : row_len;
  if (rows == 0) return;
  if (rows < 2 || rows * per_row < kParallelElements) {
    fn(ctx, 0, rows);
    return;
  }
  const u64 chunk_rows = per_row >= kChunkElements ? 1 : kChunkElements / per_row;
  auto ran = palvar::try_for_each_range_on(palvar::global_executor_core(), palvar::ChunkedRange{chunk_rows, rows},
                                           [&](u64 start, u64 end) noexcept { fn(ctx, start, end); });
  // A loss is a serial computation that the runtime only speeds up: when the runtime refuses the work (shut down,
  // or its queue full) every row is walked here. Rows write only their own outputs, so rows that did run are
  // simply written again with the same values.
  if (!ran) fn(ctx, 0, rows);
}

double ordered_sum(std::span<const double> terms) {
  double sum = 0.0;
  for (double t : terms) sum += t;
  return sum;
}

}  // namespace orlix_autograd::loss
