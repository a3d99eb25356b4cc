"""numpy-side helpers shared by the tests: a tensor's values as an array, and central-difference gradients."""
import numpy as np
import pytest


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


def tensor_numeric_grad(run, t, eps=1e-6):
    """Central differences of sum(run()) with respect to the values of Tensor `t` (a parameter or an input),
    perturbing them through `t.data`; `t` gets its values back afterwards."""
    import pyorlix

    base = arr(t)
    g = np.zeros_like(base)
    for i in np.ndindex(base.shape):
        total = []
        for step in (eps, -eps):
            v = base.copy()
            v[i] += step
            t.data = pyorlix.Tensor(v.tolist())
            with pyorlix.no_grad():
                total.append(arr(run()).sum())
        g[i] = (total[0] - total[1]) / (2 * eps)
    t.data = pyorlix.Tensor(base.tolist())
    return g


def raises_exactly(call, exc, message=None):
    """call() raises exc, whose text is `message` when one is given."""
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
