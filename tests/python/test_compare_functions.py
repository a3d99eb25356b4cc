"""Comparisons, where_fn, pairwise maximum/minimum/remainder, the scalar arithmetic functions and the
linear-algebra results dot, cross and matrix_norm."""
import math

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, numeric_grad

Panic = px.PanicException
INF, NAN = math.inf, float("nan")
RNG = np.random.default_rng(5)


def T(values, requires_grad=False):
    return px.Tensor(np.asarray(values, dtype=np.float64).tolist(), requires_grad=requires_grad)


COMPARISONS = {"eq": np.equal, "ne": np.not_equal, "lt": np.less, "le": np.less_equal, "gt": np.greater,
               "ge": np.greater_equal}


@pytest.mark.parametrize("name", sorted(COMPARISONS))
@pytest.mark.parametrize("shapes", [((2, 3), (2, 3)), ((2, 3), (3,)), ((2, 1), (1, 3)), ((0,), (1,)), ((1,), (3, 1))])
def test_comparisons_broadcast_like_numpy(name, shapes):
    pool = np.array([-1.0, 0.0, -0.0, 1.0, INF, -INF, NAN])
    a = RNG.choice(pool, size=shapes[0])
    b = RNG.choice(pool, size=shapes[1])
    got = getattr(px, name)(T(a, True), T(b))
    np.testing.assert_array_equal(arr(got), getattr(np, COMPARISONS[name].__name__)(a, b).astype(np.float64))
    assert not got.requires_grad


def test_comparison_edges():
    t = T([1.0, NAN, -0.0])
    assert px.eq(t, t).tolist() == [1.0, 0.0, 1.0]
    assert px.ne(t, t).tolist() == [0.0, 1.0, 0.0]
    assert px.eq(T([-0.0]), T([0.0])).tolist() == [1.0]
    assert px.lt(T([1.0]), T([NAN])).tolist() == px.ge(T([NAN]), T([1.0])).tolist() == [0.0]
    with pytest.raises(Panic, match="^Incompatible shapes for broadcasting$"):
        px.eq(px.ones([2]), px.ones([3]))
    with pytest.raises(Panic, match="^orlix-zuna elementwise_binary failed"):
        px.eq(px.squeeze(px.ones([1])), px.squeeze(px.ones([1])))
    with pytest.raises(TypeError, match="^argument 'b': 'float' object cannot be converted to 'Tensor'$"):
        px.eq(px.ones([1]), 1.0)


def test_where_fn_selects_without_blending():
    cond = T([0.5, -2.0, 0.0, -0.0, NAN])
    assert px.where_fn(cond, px.ones([5]), px.zeros([5])).tolist() == [1.0, 1.0, 0.0, 0.0, 0.0]
    assert px.where_fn(T([0.0]), T([INF]), T([1.0])).tolist() == [1.0]
    assert px.where_fn(T([1.0, 0.0]), T([-0.0, NAN]), T([NAN, -0.0])).tolist() == [-0.0, -0.0]
    assert math.copysign(1.0, px.where_fn(T([1.0]), T([-0.0]), T([5.0])).tolist()[0]) == -1.0
    assert px.where_fn(px.ones([2, 1]), px.ones([1, 3]), px.ones([3])).shape == [2, 3]
    with pytest.raises(Panic, match="^orlix-zuna elementwise_unary failed"):
        px.where_fn(px.squeeze(px.ones([1])), px.ones([1]), px.ones([1]))
    with pytest.raises(TypeError, match="^where_fn\\(\\) missing 1 required positional argument: 'on_false'$"):
        px.where_fn(px.ones([1]), px.ones([1]))
    with pytest.raises(TypeError, match="^where_cond\\(\\) missing 1 required positional argument: 'on_false'$"):
        px.where_cond(px.ones([1]), px.ones([1]))


def test_where_fn_gradient_reaches_broadcast_operands():
    t = T([[1.0, 2.0, 3.0]], True)
    f = T([[4.0], [5.0]], True)
    c = T([[1.0, 0.0, 1.0], [0.0, 0.0, 1.0]], True)
    px.where_fn(c, t, f).backward(T([[1, 2, 3], [4, 5, 6]]))
    assert t.grad.tolist() == [[1.0, 0.0, 9.0]]
    assert f.grad.tolist() == [[2.0], [9.0]]
    assert c.grad.tolist() == [[0.0] * 3] * 2
    with px.no_grad():
        assert not px.where_fn(c, t, f).requires_grad


@pytest.mark.parametrize(
    "a, b, maximum, minimum",
    [
        (-1e20, 1.0, 1.0, -1e20),
        (-INF, 0.0, 0.0, -INF),
        (INF, 0.0, INF, 0.0),
        (0.0, INF, INF, 0.0),
        (0.7, 0.1, 0.7, 0.1),
        (1.0, NAN, 1.0, 1.0),
        (-INF, -INF, -INF, -INF),
        (3.0, 3.0, 3.0, 3.0),
    ],
)
def test_maximum_minimum_select_exact_values(a, b, maximum, minimum):
    assert px.maximum(T([a]), T([b])).tolist() == [maximum]
    assert px.minimum(T([a]), T([b])).tolist() == [minimum]


def test_maximum_minimum_nan_first_and_gradients():
    assert math.isnan(px.maximum(T([NAN]), T([1.0])).item())
    assert math.isnan(px.minimum(T([NAN]), T([1.0])).item())
    a, b = T([1.0, 5.0], True), T([3.0, 5.0], True)
    y = px.maximum(a, b)
    assert y.tolist() == [3.0, 5.0]
    y.backward(px.ones([2]))
    assert a.grad.tolist() == [0.0, 1.0] and b.grad.tolist() == [1.0, 0.0]
    t = T([1.0, -2.0], True)
    px.minimum(t, t).backward(px.ones([2]))
    assert t.grad.tolist() == [1.0, 1.0]
    wide, row = RNG.uniform(-1, 1, (2, 3)), RNG.uniform(-1, 1, 3)
    r = T(row, True)
    px.maximum(T(wide), r).backward(px.ones([2, 3]))
    assert r.grad.tolist() == (row[None, :] > wide).sum(0).astype(float).tolist()
    assert px.maximum(px.ones([2, 3]), px.ones([3])).shape == [2, 3]
    with pytest.raises(Panic, match="^orlix-zuna elementwise_binary failed"):
        px.maximum(px.squeeze(px.ones([1])), px.squeeze(px.ones([1])))


def test_remainder_values_and_gradient():
    assert px.remainder(T([5, -5, 5, -5]), T([3, 3, -3, -3])).tolist() == [2.0, 1.0, -1.0, -2.0]
    assert px.remainder(T([5.5]), T([2.0])).tolist() == [1.5]
    assert px.remainder(T([-0.5]), T([1.0])).tolist() == [0.5]
    assert all(math.isnan(v) for v in px.remainder(T([1.0, 0.0]), T([0.0, 0.0])).tolist())
    a, b = T([5.0, -5.0]), T([3.0, 3.0], True)
    px.remainder(a, b).backward(px.ones([2]))
    assert b.grad.tolist() == [-1.0, 2.0]
    with px.no_grad():
        assert not px.remainder(a, b).requires_grad


def test_scalar_arithmetic():
    t = T([1.0, 2.0, 0.0], True)
    assert px.scalar_sub(t, 1).tolist() == [0.0, 1.0, -1.0]
    assert px.scalar_add(t, True).tolist() == [2.0, 3.0, 1.0]
    d = px.scalar_div(T([1.0, -1.0, 0.0]), 0).tolist()
    assert d[:2] == [INF, -INF] and math.isnan(d[2])
    px.scalar_mul(t, 2.0).backward(px.ones([3]))
    assert t.grad.tolist() == [2.0, 2.0, 2.0]
    assert px.scalar_add(px.squeeze(px.ones([1])), 1).shape == [1]
    with pytest.raises(TypeError, match="^argument 'scalar': "):
        px.scalar_add(t, "x")
    with pytest.raises(TypeError, match="^argument 'input': "):
        px.scalar_add(1.0, t)


# ---- dot, cross, matrix_norm ------------------------------------------------------------------------------------

def test_dot():
    y = px.dot(T([1, 2, 3]), T([4, 5, 6]))
    assert y.shape == [1] and y.tolist() == [32.0]
    a, b = T([1.0, 2.0, 3.0], True), T([4.0, 5.0, 6.0], True)
    px.dot(a, b).backward()
    assert a.grad.tolist() == [4.0, 5.0, 6.0] and b.grad.tolist() == [1.0, 2.0, 3.0]
    # Equal element counts in different shapes give the inner product of the elements.
    m = T([[1.0], [2.0], [3.0]], True)
    assert px.dot(T([4, 5, 6]), m).tolist() == [32.0]
    px.dot(T([4, 5, 6]), m).backward()
    assert m.grad.tolist() == [[4.0], [5.0], [6.0]]
    assert px.dot(px.squeeze(T([2.0])), px.squeeze(T([3.0]))).tolist() == [6.0]
    with pytest.raises(ValueError, match="^dot: numel mismatch: input.numel\\(\\)=3, tensor.numel\\(\\)=4$"):
        px.dot(px.ones([3]), px.ones([4]))
    with pytest.raises(ValueError, match="^dot: empty tensors have no dot product$"):
        px.dot(px.ones([0]), px.ones([0, 2]))


def test_cross():
    assert px.cross(T([1, 0, 0]), T([0, 1, 0])).tolist() == [0.0, 0.0, 1.0]
    a, b = RNG.uniform(-1, 1, (4, 3)), RNG.uniform(-1, 1, (4, 3))
    np.testing.assert_allclose(arr(px.cross(T(a), T(b), 1)), np.cross(a, b, axis=1), rtol=0, atol=1e-15)
    np.testing.assert_allclose(arr(px.cross(T(a.T), T(b.T))), np.cross(a.T, b.T, axis=0), rtol=0, atol=1e-15)
    row = px.Tensor(a.tolist())[2]
    np.testing.assert_allclose(arr(px.cross(row, T(b[1]))), np.cross(a[2], b[1]), rtol=0, atol=1e-15)
    assert not px.cross(T([1, 0, 0], True), T([0, 1, 0])).requires_grad


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: px.cross(px.ones([0, 3]), px.ones([2])), "cross: empty tensors have no cross product"),
        (lambda: px.cross(px.ones([3]), px.ones([3, 1])),
         "cross: shape mismatch: input.shape()=[3], other.shape()=[3, 1]"),
        (lambda: px.cross(px.ones([3]), px.ones([3]), 1), "cross: dim 1 out of range for rank 1"),
        (lambda: px.cross(px.ones([2, 2]), px.ones([2, 2])), "cross: dim 0 must have size 3 (got 2)"),
        (lambda: px.matrix_norm(px.ones([2, 2]), "nuc"),
         "matrix_norm: only ord='fro' is currently supported, got ord=\"nuc\""),
        (lambda: px.matrix_norm(px.ones([2, 2]), "FRO"),
         "matrix_norm: only ord='fro' is currently supported, got ord=\"FRO\""),
        (lambda: px.matrix_norm(px.ones([2, 2]), 'a"\\\n'),
         "matrix_norm: only ord='fro' is currently supported, got ord=\"a\\\"\\\\\\n\""),
        (lambda: px.matrix_norm(px.ones([3])), "matrix_norm: input must have rank >= 2, got 1-D"),
    ],
)
def test_linalg_failures(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_matrix_norm():
    v = px.matrix_norm(T([[3, 4], [0, 0]]))
    assert isinstance(v, float) and v == 5.0
    x = RNG.uniform(-1, 1, (2, 3, 2, 2))
    got = px.matrix_norm(T(x))
    assert got.shape == [2, 3]
    np.testing.assert_allclose(arr(got), np.sqrt((x * x).sum(axis=(-1, -2))), rtol=1e-15)
    assert px.matrix_norm(px.ones([0, 2, 2])).shape == [0]
    # Batches of empty matrices have norm 0.
    assert px.matrix_norm(px.ones([2, 0, 3])).tolist() == [0.0, 0.0]
    assert px.matrix_norm(px.ones([0, 2])) == 0.0
    np.testing.assert_allclose(arr(px.matrix_norm(px.permute(T(x), [0, 1, 3, 2]))), arr(got), rtol=1e-15)
    assert not px.matrix_norm(px.ones([2, 2, 2], requires_grad=True)).requires_grad
    with pytest.raises(TypeError):
        px.matrix_norm(px.ones([2, 2]), None)
