"""The softmax-family functions and the Tensor methods softmax and log_softmax."""
import math

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, numeric_grad


def np_softmax(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def np_log_softmax(x, axis):
    z = x - x.max(axis=axis, keepdims=True)
    return z - np.log(np.exp(z).sum(axis=axis, keepdims=True))


def np_masked_softmax(x, mask, axis):
    keep = mask != 0.0
    big = np.where(keep, x, -np.inf)
    m = big.max(axis=axis, keepdims=True)
    e = np.where(keep, np.exp(np.where(keep, x, 0.0) - np.where(np.isfinite(m), m, 0.0)), 0.0)
    s = e.sum(axis=axis, keepdims=True)
    return np.where(s != 0.0, e / np.where(s != 0.0, s, 1.0), 0.0)


X = np.array([[[0.3, -1.2, 2.0, 0.5], [1.5, 0.25, -0.75, 0.0], [2.5, 2.5, -3.0, 1.0]],
              [[-0.4, 0.9, 0.1, -2.2], [0.0, 0.0, 0.0, 0.0], [3.0, -1.0, 0.5, 0.7]]])


# name -> (call, numpy reference, node name)
FAMILY = {
    "softmax": (lambda t, d: px.softmax(t, d), np_softmax, "softmax"),
    "f_softmax": (lambda t, d: px.f_softmax(t, d), np_softmax, "softmax"),
    "softmin": (lambda t, d: px.softmin(t, d), lambda x, d: np_softmax(-x, d), "softmax"),
    "f_log_softmax": (lambda t, d: px.f_log_softmax(t, d), np_log_softmax, "log_softmax"),
    "log_softmax": (lambda t, d: px.log_softmax(t, d), np_log_softmax, "log_softmax"),
    "Tensor.softmax": (lambda t, d: t.softmax(d), np_softmax, "softmax"),
    "Tensor.log_softmax": (lambda t, d: t.log_softmax(d), np_log_softmax, "log_softmax"),
    "causal_softmax": (lambda t, d: px.causal_softmax(t), None, "causal_softmax"),
}


@pytest.mark.parametrize("name", sorted(FAMILY))
@pytest.mark.parametrize("axis", [0, 1, 2])
def test_values_gradients_and_recording(name, axis):
    call, ref, node = FAMILY[name]
    if name == "causal_softmax":
        if axis != 2:
            pytest.skip("causal softmax works on the last axis only")
        tri = np.tril(np.ones((3, 4)))
        ref = lambda x, d: np_masked_softmax(x, np.broadcast_to(tri, x.shape), d)  # noqa: E731
    x = px.Tensor(X.tolist(), requires_grad=True)
    y = call(x, axis)
    np.testing.assert_allclose(arr(y), ref(X, axis), rtol=1e-14, atol=1e-16)
    assert y.grad_fn == node
    w = np.linspace(-1.0, 1.0, X.size).reshape(X.shape)
    y.backward(px.Tensor(w.tolist()))
    expected = numeric_grad(lambda v: ref(v, axis) * w, X)
    np.testing.assert_allclose(arr(x.grad), expected, rtol=1e-6, atol=1e-8)
    if name != "softmin":  # one node: a second pass over the same graph adds the same gradient again
        y.backward(px.Tensor(w.tolist()))
        np.testing.assert_allclose(arr(x.grad), 2 * expected, rtol=1e-6, atol=1e-8)
    with px.no_grad():
        z = call(x, axis)
    assert not z.requires_grad and z.grad_fn is None
    assert not call(px.Tensor(X.tolist()), axis).requires_grad


def test_function_and_method_share_their_results():
    x = px.Tensor(X.tolist())
    for d in range(3):
        assert px.softmax(x, d).tolist() == x.softmax(d).tolist() == px.f_softmax(x, d).tolist()
        assert px.f_log_softmax(x, d).tolist() == x.log_softmax(d).tolist()
    assert px.softmax(input=x, dim=1).tolist() == x.softmax(dim=1).tolist()
    assert x.log_softmax(axis=0).tolist() == px.f_log_softmax(x, 0).tolist() == px.log_softmax(input=x, axis=0).tolist()


def test_large_values_and_unit_gradients():
    x = px.Tensor([[1000.0, 0.0]], requires_grad=True)
    assert px.softmax(x, 1).tolist() == [[1.0, 0.0]]
    assert px.f_log_softmax(x, 1).tolist() == [[0.0, -1000.0]]
    # With g all ones the softmax gradient vanishes and the log-softmax one is 1 - n p.
    v = np.array([[0.5, -0.25, 2.0]])
    a = px.Tensor(v.tolist(), requires_grad=True)
    px.softmax(a, 1).backward()
    np.testing.assert_allclose(arr(a.grad), 0.0, atol=1e-16)
    b = px.Tensor(v.tolist(), requires_grad=True)
    px.f_log_softmax(b, 1).backward()
    np.testing.assert_allclose(arr(b.grad), 1 - 3 * np_softmax(v, 1), rtol=1e-15)
    # Each line sums to one; exp of the log-softmax is the softmax.
    s = arr(px.softmax(px.Tensor(X.tolist()), 2))
    np.testing.assert_allclose(s.sum(axis=2), 1.0, rtol=1e-15)
    np.testing.assert_allclose(np.exp(arr(px.f_log_softmax(px.Tensor(X.tolist()), 2))), s, rtol=1e-14)


def test_dimension_errors():
    x = px.Tensor(X[0].tolist())
    for f in (px.softmax, px.f_softmax, px.softmin, px.f_log_softmax):
        with pytest.raises(OverflowError):
            f(x, -1)
    for f in (px.softmax, px.f_softmax, px.softmin):
        with pytest.raises(px.PanicException, match=r"^softmax dim 2 out of bounds for ndim=2$"):
            f(x, 2)
    with pytest.raises(px.PanicException, match=r"^log_softmax: axis 2 out of bounds for ndim 2$"):
        px.f_log_softmax(x, 2)
    with pytest.raises(px.PanicException, match=r"^log_softmax: axis 5 out of bounds for ndim 2$"):
        x.log_softmax(5)
    with pytest.raises(px.PanicException, match=r"^log_softmax: axis 2 out of bounds for ndim 2$"):
        px.log_softmax(x, 2)
    with pytest.raises(OverflowError):
        px.log_softmax(x, -1)
    # Values from 2^64 - rank up reach the operation as negative axes and count from the end.
    assert px.softmax(x, 2**64 - 1).tolist() == px.softmax(x, 1).tolist()
    with pytest.raises(px.PanicException, match=r"^softmax dim -3 out of bounds for ndim=2$"):
        px.softmax(x, 2**64 - 3)
    with pytest.raises(TypeError, match=r"^softmax\(\) missing 1 required positional argument: 'dim'$"):
        px.softmax(x)


class TestCausal:
    def test_examples(self):
        assert px.causal_softmax(px.zeros([3, 3])).tolist() == [[1, 0, 0], [0.5, 0.5, 0], [1 / 3, 1 / 3, 1 / 3]]
        assert px.causal_softmax(px.zeros([2, 4])).tolist() == [[1, 0, 0, 0], [0.5, 0.5, 0, 0]]
        # Every leading block gets the same triangle; -1 and the last axis are the same.
        z = px.zeros([2, 3, 3])
        assert px.causal_softmax(z, 2).tolist() == [px.causal_softmax(px.zeros([3, 3])).tolist()] * 2

    def test_errors(self):
        with pytest.raises(px.PanicException, match=r"final axis of a rank >= 2 tensor"):
            px.causal_softmax(px.zeros([3]))
        with pytest.raises(px.PanicException, match=r"^causal_softmax: dim must be the final axis"):
            px.causal_softmax(px.zeros([2, 2]), 0)
        with pytest.raises(ValueError, match=r"^causal_softmax: dim 5 out of range for rank 2$"):
            px.causal_softmax(px.zeros([2, 2]), 5)
        with pytest.raises(ValueError, match=r"^causal_softmax: dim -3 out of range for rank 2$"):
            px.causal_softmax(px.zeros([2, 2]), -3)

    def test_gradient_of_future_positions_is_zero(self):
        x = px.Tensor(X[0].tolist(), requires_grad=True)
        y = px.causal_softmax(x)
        y.backward(px.Tensor(np.arange(12.0).reshape(3, 4).tolist()))
        g = arr(x.grad)
        assert g[0, 1:].tolist() == [0.0, 0.0, 0.0] and g[1, 2:].tolist() == [0.0, 0.0]


class TestMasked:
    def test_examples(self):
        x = px.Tensor([0.0, 100.0, 0.0])
        assert px.masked_softmax(x, px.Tensor([1.0, 0.0, 1.0])).tolist() == [0.5, 0.0, 0.5]
        assert px.masked_softmax(x, px.Tensor([0.0, 0.0, 0.0])).tolist() == [0.0, 0.0, 0.0]
        # NaN in the mask keeps the position.
        kept = px.masked_softmax(px.Tensor([1.0, 1.0]), px.Tensor([math.nan, 1.0])).tolist()
        assert kept == [0.5, 0.5]
        # A NaN at a kept position makes the whole lane NaN, masked positions too.
        lane = px.masked_softmax(px.Tensor([1.0, math.nan, 2.0]), px.Tensor([1.0, 1.0, 0.0])).tolist()
        assert all(math.isnan(v) for v in lane)
        # The same tensor may serve as input and mask.
        m = px.Tensor([1.0, 0.0, 1.0])
        assert px.masked_softmax(m, m).tolist() == [0.5, 0.0, 0.5]

    def test_values_and_gradient_along_each_axis(self):
        mask = (np.arange(X.size).reshape(X.shape) % 3 != 1).astype(float)
        mask[0, 1, :] = 0.0  # a fully masked lane along axis 2
        for d in range(3):
            x = px.Tensor(X.tolist(), requires_grad=True)
            y = px.masked_softmax(x, px.Tensor(mask.tolist()), d)
            np.testing.assert_allclose(arr(y), np_masked_softmax(X, mask, d), rtol=1e-14, atol=1e-16)
            assert y.grad_fn == "masked_softmax"
            w = np.cos(np.arange(X.size)).reshape(X.shape)
            y.backward(px.Tensor(w.tolist()))
            g = arr(x.grad)
            np.testing.assert_allclose(g, numeric_grad(lambda v: np_masked_softmax(v, mask, d) * w, X),
                                       rtol=1e-6, atol=1e-8)
            assert np.all(g[mask == 0.0] == 0.0)

    def test_errors(self):
        x = px.zeros([2, 3])
        with pytest.raises(ValueError, match=r"^masked_softmax: input shape \[2, 3\] must match mask shape \[3, 2\]$"):
            px.masked_softmax(x, px.zeros([3, 2]))
        with pytest.raises(ValueError, match=r"^masked_softmax: dim 2 out of range for rank 2$"):
            px.masked_softmax(x, px.zeros([3, 2]), 2)
        with pytest.raises(TypeError, match=r"^masked_softmax\(\) missing 1 required positional argument: 'mask'$"):
            px.masked_softmax(x)
        with pytest.raises(TypeError, match=r"^argument 'mask': 'list' object cannot be converted to 'Tensor'$"):
            px.masked_softmax(x, [1.0])

    def test_docs(self):
        assert px.masked_softmax.__text_signature__ == "(input, mask, dim=...)"
        assert px.causal_softmax.__text_signature__ == "(input, dim=...)"
        assert px.softmin.__doc__ == "Softmin over `dim`, i.e. `softmax(-input)`."
        assert px.softmax.__doc__.startswith("Softmax along an axis")


@pytest.mark.parametrize("name", ["softmax", "f_log_softmax", "softmin", "masked_softmax"])
@pytest.mark.parametrize("axis", [0, 1])
def test_transposed_inputs(name, axis):
    x = X[0]  # [3, 4]
    mask = (np.arange(12).reshape(3, 4) % 3 != 1).astype(float)
    refs = {"softmax": np_softmax, "f_log_softmax": np_log_softmax, "softmin": lambda v, d: np_softmax(-v, d),
            "masked_softmax": lambda v, d: np_masked_softmax(v, mask, d)}
    base = px.Tensor(x.T.tolist(), requires_grad=True)
    if name == "masked_softmax":
        y = px.masked_softmax(base.T, px.Tensor(mask.T.tolist()).T, axis)
    else:
        y = getattr(px, name)(base.T, axis)
    np.testing.assert_allclose(arr(y), refs[name](x, axis), rtol=1e-14, atol=1e-16)
    w = np.cos(np.arange(12.0)).reshape(3, 4)
    y.backward(px.Tensor(w.tolist()))
    np.testing.assert_allclose(arr(base.grad), numeric_grad(lambda v: refs[name](v, axis) * w, x).T,
                               rtol=1e-6, atol=1e-8)
