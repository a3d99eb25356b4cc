#include "autograd/ops/reduction/prod.hpp"

#include "autograd/ops/reduction/detail/lanes.hpp"

namespace orlix_autograd {

Var prod(const Var& input) {
  const TensorData& x = input.data;
  if (x.rank() >= 1 && x.numel() == 0) return Var(TensorData::scalar(1.0));
  const detail::Dense dense(x);
  double p = 1.0;
  for (double v : dense.values()) p = p * v;
  return orlix::record_node<ProdPayload>("prod", TensorData::scalar(p), {&input},
                                         [&](const TensorData&) { return ProdPayload{x}; });
}

void ProdPayload::backward(const TensorData& grad, const orlix::BackwardContext& ctx) const {
  const double g = detail::Dense(grad).values()[0];
  const detail::Dense dense(saved_input);
  const std::span<const double> x = dense.values();
  const std::size_t n = x.size();
  TensorData out = TensorData::uninit(saved_input.shape());
  const std::span<double> v = out.mut_elements();
  if (n == 0) return;
  v[0] = 1.0;
  for (std::size_t k = 1; k < n; ++k) v[k] = v[k - 1] * x[k - 1];
  double s = 1.0;
  for (std::size_t k = n; k-- > 0;) {
    v[k] = (v[k] * g) * s;
    s = s * x[k];
  }
  ctx.add(0, out);
}

}  // namespace orlix_autograd
