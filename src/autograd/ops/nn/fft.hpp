// Differentiable one-dimensional FFTs and their nodes "fft_1d", "ifft_1d" and "fft_energy".
//
// Complex values carry complex gradients: the real part of the gradient is the derivative with respect to the
// real part, the imaginary part with respect to the imaginary part. A complex grad slot holds them as a real
// tensor of shape [n, 2] (real part, imaginary part), so a complex value takes part in the one reverse pass like
// any other: every node lists its input, and the input's own history runs when the outer pass reaches it.
//
//   fft(x)         X = the unscaled forward transform; backward dx = n Re(ifft(G)) = Re(sum_k G_k e^(+2 pi i kn/N))
//   ifft(X)        x = Re of the 1/n-scaled inverse; backward dX = fft(g) / n
//   fft_energy(x)  E = sum_k (re X_k^2 + im X_k^2), accumulated as E = (E + re^2) + im^2; backward dx = n Re(ifft(2 g X))
#pragma once

#include "autograd/ops/graph_names.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix_autograd {

struct ComplexVar {
  orlix::ComplexTensorData data;
  Arc<GradCell> grad;  // shape [n, 2]
  Arc<orlix::Node> grad_fn;

  bool requires_grad() const noexcept { return static_cast<bool>(grad); }
  // The value as a node input: its real-pair view with the same grad slot and grad_fn.
  Var as_pairs() const;
};

ComplexVar fft(const Var& input);
Var ifft(const ComplexVar& input);
Var fft_energy(const Var& input);

}  // namespace orlix_autograd
