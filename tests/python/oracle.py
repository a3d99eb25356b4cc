"""numpy-side helpers shared by the tests: a tensor's values as an array, and central-difference gradients."""
import numpy as np


def arr(t):
    return np.array(t.tolist(), dtype=np.float64)


def numeric_grad(f, x, eps=1e-6):
    g = np.zeros_like(x)
    for i in np.ndindex(x.shape):
        up, down = x.copy(), x.copy()
        up[i] += eps
        down[i] -= eps
        g[i] = (f(up).sum() - f(down).sum()) / (2 * eps)
    return g
