"""Norms, variance and standard deviation, closeness tests, normalize and nan_to_num."""
import math

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, numeric_grad

RNG = np.random.default_rng(5)
X = RNG.uniform(-2.0, 2.0, (3, 4))
INF, NAN = math.inf, math.nan


def pnorm(x, p, axis=None, keepdims=False):
    return np.power(np.power(np.abs(x), p).sum(axis=axis, keepdims=keepdims), 1.0 / p)


# name -> (call, numpy reference, node of the result)
CASES = {
    "norm": (lambda m, t: m.norm(t), lambda x: np.array([np.sqrt((x * x).sum())]), "norm"),
    "vector_norm 2": (lambda m, t: m.vector_norm(t), lambda x: np.array([pnorm(x, 2.0)]), "norm_p"),
    "vector_norm 1.5 axis 0": (lambda m, t: m.vector_norm(t, 1.5, 0), lambda x: pnorm(x, 1.5, 0), "reshape"),
    "vector_norm 3 axis 1 keepdim": (lambda m, t: m.vector_norm(t, ord=3, axis=1, keepdim=True),
                                     lambda x: pnorm(x, 3.0, 1, True), "norm_p_axis"),
    "var": (lambda m, t: m.var(t), lambda x: np.array([x.var(ddof=1)]), "div"),
    "var biased axis 1": (lambda m, t: m.var(t, False, 1), lambda x: x.var(axis=1), "reshape"),
    "std": (lambda m, t: m.std(t), lambda x: np.array([x.std(ddof=1)]), "sqrt"),
    "std axis 0 keepdim": (lambda m, t: m.std(t, axis=0, keepdim=True), lambda x: x.std(axis=0, ddof=1, keepdims=True),
                           "sqrt"),
    "var_mean mean": (lambda m, t: m.var_mean(t)[1], lambda x: np.array([x.mean()]), "mean"),
    "std_mean std axis 1": (lambda m, t: m.std_mean(t, axis=1)[0], lambda x: x.std(axis=1, ddof=1), "reshape"),
    "std_mean mean axis 1": (lambda m, t: m.std_mean(t, axis=1)[1], lambda x: x.mean(axis=1), "reshape"),
}


class Method:
    """Calls the Tensor method of the same name, so one table drives both forms."""

    def __getattr__(self, name):
        return lambda t, *a, **k: getattr(t, name)(*a, **k)


@pytest.mark.parametrize("case", sorted(CASES))
def test_values_gradients_method_and_no_grad(case):
    call, ref, node = CASES[case]
    t = px.Tensor(X.tolist(), requires_grad=True)
    y = call(px, t)
    np.testing.assert_allclose(arr(y), ref(X), rtol=1e-13, atol=1e-14)
    assert y.grad_fn == node
    seed = RNG.uniform(-1, 1, arr(y).shape)
    y.backward(px.Tensor(seed.tolist()))
    np.testing.assert_allclose(arr(t.grad), numeric_grad(lambda v: ref(v) * seed, X), rtol=1e-6, atol=1e-8)
    np.testing.assert_array_equal(arr(call(Method(), t)), arr(y))
    with px.no_grad():
        z = call(px, t)
    assert not z.requires_grad and z.grad_fn is None


def test_norm_worked_examples():
    assert px.norm(px.Tensor([3.0, 4.0])).tolist() == [5.0]
    assert px.norm(px.zeros([0])).tolist() == [0.0]
    t = px.Tensor([3.0, -4.0])
    assert px.vector_norm(t, 2.0).tolist() == [5.0]
    assert px.vector_norm(t, 1.0).tolist() == [7.0]
    assert px.vector_norm(t, 3).tolist() == [91.0 ** (1.0 / 3.0)]
    x = px.zeros([2, 3])
    assert px.vector_norm(x, axis=1).shape == [2]
    assert px.vector_norm(x, axis=1, keepdim=True).shape == [2, 1]
    assert px.vector_norm(px.zeros([5]), axis=0).shape == [1]
    assert px.vector_norm(x, keepdim=True).shape == [1]
    g = px.Tensor([3.0, 4.0], requires_grad=True)
    px.norm(g).backward()
    np.testing.assert_allclose(arr(g.grad), [0.6, 0.8], rtol=1e-15)


def test_norm_messages():
    msg = "vector_norm: ord must be a finite positive number, got "
    for ord_, text in ((INF, "inf"), (0.0, "0"), (-1.0, "-1"), (NAN, "NaN"), (-0.0, "-0"), (1e21, None)):
        if text is None:
            assert px.vector_norm(px.Tensor([1.0]), ord_).tolist() == [1.0]
            continue
        with pytest.raises(ValueError) as info:
            px.vector_norm(px.zeros([0, 3]), ord_, 7)  # the ord check comes first
        assert str(info.value) == msg + text
    for shape, axis in (([0], None), ([0, 3], 1), ([0, 3], 7)):
        with pytest.raises(ValueError, match="^vector_norm: empty tensors have no norm$"):
            px.vector_norm(px.zeros(shape), 2.0, axis)
    with pytest.raises(ValueError, match="^vector_norm: axis 2 out of range for rank 2$"):
        px.vector_norm(px.zeros([2, 3]), axis=2)
    with pytest.raises(OverflowError):
        px.vector_norm(px.zeros([2, 3]), axis=-1)
    with pytest.raises(TypeError, match="^argument 'keepdim': "):
        px.vector_norm(px.zeros([2, 3]), keepdim=0)


def test_variance_worked_examples_and_shapes():
    t = px.Tensor([1.0, 2.0, 3.0, 4.0])
    assert px.var(t).tolist() == [5.0 / 3.0]
    assert px.var(t, False).tolist() == [1.25]
    assert px.std(t).tolist() == [math.sqrt(5.0 / 3.0)]
    v, m = px.var_mean(t)
    assert m.tolist() == [2.5] and m.shape == [1]
    x = px.zeros([2, 3])
    assert px.var(x).shape == [1] and px.var(x, keepdim=True).shape == [1]
    assert px.var(x, axis=1).shape == [2] and px.var(x, axis=1, keepdim=True).shape == [2, 1]
    assert px.var(px.zeros([4]), axis=0).shape == [1]
    assert px.var(px.Tensor([7.0]), unbiased=False).tolist() == [0.0]
    assert px.std(px.zeros([2, 1]), False, 1).tolist() == [0.0, 0.0]
    assert px.var(px.zeros([0, 3]), axis=1).shape == [0]
    assert isinstance(px.std_mean(x), tuple) and len(px.std_mean(x)) == 2


def test_variance_messages():
    cases = [
        (lambda: px.var(px.Tensor([1.0])), "var: unbiased variance of a single element divides by zero"),
        (lambda: px.std(px.zeros([2, 1]), axis=1), "std: unbiased variance of a single element divides by zero"),
        (lambda: px.var(px.zeros([0])), "var: empty tensors have no variance"),
        (lambda: px.var(px.zeros([0, 3]), axis=0), "var: axis 0 has zero elements"),
        (lambda: px.std_mean(px.zeros([2, 2]), axis=5), "std_mean: axis 5 out of range for rank 2"),
        (lambda: px.var_mean(px.zeros([]), True), "var_mean: unbiased variance of a single element divides by zero"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text
    with pytest.raises(OverflowError):
        px.var(px.zeros([2, 2]), axis=-1)
    with pytest.raises(TypeError, match="^argument 'unbiased': "):
        px.var(px.zeros([2, 2]), 1)


def test_isclose_and_allclose():
    close = lambda a, b, *r, **k: px.isclose(px.Tensor(a), px.Tensor(b), *r, **k).tolist()
    assert close([1.0, 2.0], [1.0, 2.1]) == [1.0, 0.0]
    assert close([1.0], [1.0 + 1e-9]) == [1.0]
    assert close([0.0], [1e-9]) == [1.0]
    assert close([NAN], [NAN]) == [0.0]
    assert close([INF], [INF]) == [0.0]
    assert close([5.0], [INF]) == [1.0] and close([INF], [5.0]) == [0.0]
    assert close([5.0], [INF], rtol=0.0) == [0.0]
    assert close([90.0], [100.0], 0.1, 0.0) == [1.0] and close([100.0], [90.0], rtol=0.1, atol=0.0) == [0.0]
    assert px.allclose(px.zeros([0, 2]), px.zeros([0, 2])) is True
    assert px.allclose(px.Tensor([1.0, NAN]), px.Tensor([1.0, NAN])) is False
    assert px.allclose(px.Tensor([1.0, 2.0]), px.Tensor([1.0, 2.0 + 1e-7]), atol=0.0) is True
    r = px.isclose(px.Tensor([1.0], requires_grad=True), px.Tensor([1.0]))
    assert not r.requires_grad
    for f in (px.isclose, px.allclose):
        with pytest.raises(ValueError, match=r"^isclose: shape mismatch \[2, 3\] vs \[3\]$"):
            f(px.zeros([2, 3]), px.zeros([3]))
    with pytest.raises(TypeError, match="^argument 'rtol': "):
        px.isclose(px.zeros([1]), px.zeros([1]), None)


def test_normalize():
    assert px.normalize(px.Tensor([[3.0, 4.0]])).tolist() == [[0.6, 0.8]]
    assert px.normalize(px.Tensor([[0.0, 0.0]])).tolist() == [[0.0, 0.0]]
    x = np.array([[1.0, -3.0], [2.0, 1.0]])
    np.testing.assert_allclose(arr(px.normalize(px.Tensor(x.tolist()), p=1.0, dim=0)), x / np.abs(x).sum(0), rtol=1e-15)
    t = px.Tensor(X.tolist(), requires_grad=True)
    y = px.normalize(t, 2.0, 1)
    y.backward(px.ones([3, 4]))
    ref = lambda v: v / np.sqrt((v * v).sum(1, keepdims=True))
    np.testing.assert_allclose(arr(t.grad), numeric_grad(ref, X), rtol=1e-6, atol=1e-8)
    for call, text in ((lambda: px.normalize(px.Tensor([1.0])), "normalize: dim 1 out of range for rank 1"),
                       (lambda: px.normalize(px.zeros([2, 2]), p=0.0), "normalize: p must be positive finite, got 0"),
                       (lambda: px.normalize(px.zeros([2, 2]), -1.0), "normalize: p must be positive finite, got -1"),
                       (lambda: px.normalize(px.zeros([2, 2]), NAN), "normalize: p must be positive finite, got NaN")):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text
    with pytest.raises(px.PanicException, match="^norm_p_axis: axis 1 has zero elements$"):
        px.normalize(px.zeros([2, 0]))


def test_nan_to_num():
    t = px.Tensor([NAN, INF, -INF, 1.0, -0.0], requires_grad=True)
    big = 1.7976931348623157e308
    r = px.nan_to_num(t)
    assert r.tolist() == [0.0, big, -big, 1.0, -0.0] and math.copysign(1, r.tolist()[4]) == -1
    assert not r.requires_grad
    assert px.nan_to_num(t, posinf=None, neginf=None).tolist() == [0.0, big, -big, 1.0, -0.0]
    assert px.nan_to_num(t, 5.0, 1.0, -1.0).tolist() == [5.0, 1.0, -1.0, 1.0, -0.0]
    with pytest.raises(TypeError, match="^argument 'posinf': "):
        px.nan_to_num(t, posinf="x")
    with pytest.raises(TypeError, match="^argument 'nan': "):
        px.nan_to_num(t, None)


def test_docs():
    assert px.isclose.__text_signature__ == "(a, b, rtol=1e-5, atol=1e-8)"
    assert px.var.__text_signature__ == "(input, unbiased=True, axis=None, keepdim=False)"
    assert px.Tensor.vector_norm.__text_signature__ == "($self, ord=2.0, axis=None, keepdim=False)"
