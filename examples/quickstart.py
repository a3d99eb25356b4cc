"""A first pyorlix program: build tensors, compute, and differentiate."""
import pyorlix as px

w = px.Tensor([[0.5, -1.0], [2.0, 0.25]], requires_grad=True)
x = px.Tensor([[1.0, 2.0], [3.0, 4.0]])

y = px.exp(x @ w) * 0.5 + px.sin(x)
print("y =", y.tolist())

# Reverse pass with a seed of ones: w.grad holds d(sum of y)/dw.
y.backward()
print("dy/dw =", w.grad.tolist())

with px.no_grad():
    z = x * w
print("recorded under no_grad:", z.grad_fn)
