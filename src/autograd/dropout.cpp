#include "autograd/dropout.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "autograd/grad_mode.hpp"
#include "base/failure.hpp"
#include "ops/backend.hpp"
#include "strided/convert.hpp"
#include "strided/layout.hpp"

namespace orlix {

namespace {

// The C-contiguous fixed-rank layout of the shape with the checks of a zero-filled owned array; returns the
// element count.
template <std::size_t N>
std::uint64_t checked_mask_count(const ShapeVec& shape, zuna::ZunaLayout<N>& layout) {
  std::array<std::uint64_t, N> extents;
  for (std::size_t k = 0; k < N; ++k) extents[k] = shape[k];
  layout = zuna::c_contiguous_layout<N>(extents).expect("C-contiguous layout must construct");
  const std::uint64_t n = layout.numel();
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(double))
    invariant_failure("capacity overflow");
  return n;
}

template <std::size_t N>
TensorData mask_of_rank(const ShapeVec& shape, double p, std::uint64_t seed) {
  zuna::ZunaLayout<N> layout;
  const std::uint64_t n = checked_mask_count<N>(shape, layout);
  std::uint64_t s = seed == 0 ? 1337 : seed;
  const double scale = 1.0 / (1.0 - p);
  TensorData mask = TensorData::uninit(shape);
  std::span<double> out = mask.mut_elements();
  // The k-th element in row-major order uses the state after k + 1 steps, whatever the rank.
  for (std::uint64_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const double u = static_cast<double>(s) * 0x1p-64;
    out[i] = u < p ? 0.0 : scale;
  }
  layout.check_storage_len(n).expect("Valid layout bounds");
  return mask;
}

}  // namespace

TensorData dropout_mask(const ShapeVec& shape, double p, std::uint64_t seed) {
  const std::size_t rank = shape.size();
  if (rank == 0 || rank > zuna::kMaxRank)
    zuna::expect_failed("orlix-zuna shape function generation failed", zuna::unsupported_rank(rank));
  return zuna::with_rank(rank, [&](auto n) { return mask_of_rank<decltype(n)::value>(shape, p, seed); });
}

Var dropout_with_seed(const Var& input, double p, bool training, std::uint64_t seed) {
  if (p == 0.0 || !training) return input;
  TensorData mask = dropout_mask(input.data.shape(), p, seed);
  TensorData product = orlix_ops::broadcast_binary(input.data, mask, orlix_ops::BinaryOp::Mul);
  if (!(grad_recording() && input.requires_grad())) return Var(std::move(product));
  Arc<GradCell> cell = new_grad_cell(product.shape());
  VarList inputs;
  inputs.push_back(input);
  Arc<Node> node = Arc<DropoutNode>::make(std::move(mask), std::move(inputs), cell);
  return Var(std::move(product), std::move(cell), std::move(node));
}

void DropoutNode::backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) {
  if (slots.empty() || !slots[0]) return;
  TensorData contribution = orlix_ops::broadcast_binary(grad, mask_, orlix_ops::BinaryOp::Mul);
  slots[0]->accumulate(contribution);
}

}  // namespace orlix
