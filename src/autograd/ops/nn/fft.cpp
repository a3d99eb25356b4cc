#include "autograd/ops/nn/fft.hpp"

#include <vector>

#include "autograd/node_kit.hpp"
#include "ops/fft.hpp"

namespace orlix_autograd {
namespace {

using orlix::BackwardContext;
using orlix::Complex64;
using orlix::ComplexTensorData;
using orlix::ShapeVec;

// n times the real inverse transform of a complex value: the gradient of a forward transform.
TensorData scaled_real_inverse(const ComplexTensorData& g) {
  TensorData r = orlix_ops::ifft_1d(g);
  const double n = static_cast<double>(r.numel());
  std::vector<double> v = orlix_ops::tensor_to_vec_f64(r);
  for (double& e : v) e *= n;
  return TensorData::from_vec_shapevec(ShapeVec(r.shape()), v);
}

struct FftPayload {
  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    ctx.add(0, scaled_real_inverse(orlix_ops::real_pairs_as_complex(grad)));
  }
};

struct IfftPayload {
  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    const ComplexTensorData c = orlix_ops::fft_1d(grad);
    const double n = static_cast<double>(grad.numel());
    std::vector<Complex64> v = orlix_ops::complex_tensor_to_vec(c);
    for (Complex64& e : v) e = {e.re / n, e.im / n};
    ctx.add(0, orlix_ops::complex_as_real_pairs(ComplexTensorData::from_vec_complex(ShapeVec(c.shape()), v)));
  }
};

struct FftEnergyPayload {
  ComplexTensorData spectrum;
  void backward(const TensorData& grad, const BackwardContext& ctx) const {
    const double g = orlix_ops::tensor_to_vec_f64(grad).at(0);
    const double two_g = 2.0 * g;
    std::vector<Complex64> v = orlix_ops::complex_tensor_to_vec(spectrum);
    for (Complex64& e : v) e = {e.re * two_g, e.im * two_g};
    ctx.add(0, scaled_real_inverse(ComplexTensorData::from_vec_complex(ShapeVec(spectrum.shape()), v)));
  }
};

}  // namespace

Var ComplexVar::as_pairs() const { return Var(orlix_ops::complex_as_real_pairs(data), grad, grad_fn); }

ComplexVar fft(const Var& input) {
  ComplexTensorData out = orlix_ops::fft_1d(input.data);
  Var recorded = orlix::record_node<FftPayload>("fft_1d", orlix_ops::complex_as_real_pairs(out), {&input},
                                                [](const TensorData&) { return FftPayload{}; });
  return ComplexVar{std::move(out), std::move(recorded.grad), std::move(recorded.grad_fn)};
}

Var ifft(const ComplexVar& input) {
  const Var pairs = input.as_pairs();
  return orlix::record_node<IfftPayload>("ifft_1d", orlix_ops::ifft_1d(input.data), {&pairs},
                                         [](const TensorData&) { return IfftPayload{}; });
}

Var fft_energy(const Var& input) {
  ComplexTensorData spectrum = orlix_ops::fft_1d(input.data);
  double e = 0.0;
  for (const Complex64& v : orlix_ops::complex_tensor_to_vec(spectrum)) {
    e = e + v.re * v.re;
    e = e + v.im * v.im;
  }
  return orlix::record_node<FftEnergyPayload>("fft_energy", TensorData::scalar(e), {&input},
                                              [&](const TensorData&) { return FftEnergyPayload{spectrum}; });
}

}  // namespace orlix_autograd
