"""Whole-tensor and axis reductions, arg-reductions and scans: module functions and the mirrored Tensor methods."""
import math

import numpy as np
import pytest

import pyorlix as px

from isa import index_sum, lanes, member_sum
from oracle import arr, numeric_grad

RNG = np.random.default_rng(11)
X234 = RNG.uniform(-2.0, 2.0, (2, 3, 4))


def lse(x, axis):
    m = x.max(axis=axis, keepdims=True)
    return m + np.log(np.exp(x - m).sum(axis=axis, keepdims=True))


# name -> (call on a tensor, numpy reference, node name of the result)
DIFFERENTIABLE = {
    "sum": (lambda f, t: f(t), lambda x: np.array([x.sum()]), "sum"),
    "mean": (lambda f, t: f(t), lambda x: np.array([x.mean()]), "mean"),
    "prod": (lambda f, t: f(t), lambda x: np.array([x.prod()]), "prod"),
}
for _axis in range(3):
    DIFFERENTIABLE.update({
        f"sum_axis {_axis}": (lambda f, t, a=_axis: f(t, a), lambda x, a=_axis: x.sum(axis=a), "squeeze"),
        f"sum_axis {_axis} keepdim": (lambda f, t, a=_axis: f(t, a, keepdim=True),
                                      lambda x, a=_axis: x.sum(axis=a, keepdims=True), "sum_axis"),
        f"mean_axis {_axis}": (lambda f, t, a=_axis: f(t, a), lambda x, a=_axis: x.mean(axis=a), "squeeze"),
        f"mean_axis {_axis} keepdim": (lambda f, t, a=_axis: f(t, a, True),
                                       lambda x, a=_axis: x.mean(axis=a, keepdims=True), "mean_axis"),
        f"max_axis {_axis}": (lambda f, t, a=_axis: f(t, a), lambda x, a=_axis: x.max(axis=a, keepdims=True),
                              "max_axis"),
        f"min_axis {_axis}": (lambda f, t, a=_axis: f(t, a), lambda x, a=_axis: x.min(axis=a, keepdims=True),
                              "min_axis"),
        f"log_sum_exp {_axis}": (lambda f, t, a=_axis: f(t, a), lambda x, a=_axis: lse(x, a), "add"),
        f"cumsum {_axis}": (lambda f, t, a=_axis: f(t, a), lambda x, a=_axis: np.cumsum(x, axis=a), "cumsum"),
        f"cumprod {_axis}": (lambda f, t, a=_axis: f(t, dim=a), lambda x, a=_axis: np.cumprod(x, axis=a), "cumprod"),
    })


@pytest.mark.parametrize("case", sorted(DIFFERENTIABLE))
def test_differentiable_reductions_values_gradients_method_and_no_grad(case):
    call, ref, node = DIFFERENTIABLE[case]
    name = case.split()[0]
    fn = getattr(px, name)
    t = px.Tensor(X234.tolist(), requires_grad=True)
    y = call(fn, t)
    np.testing.assert_allclose(arr(y), ref(X234), rtol=1e-13, atol=1e-14)
    assert y.grad_fn == node
    seed = RNG.uniform(-1, 1, arr(y).shape)
    y.backward(px.Tensor(seed.tolist()) if seed.ndim else px.Tensor(float(seed)))
    np.testing.assert_allclose(arr(t.grad), numeric_grad(lambda v: ref(v) * seed, X234), rtol=1e-6, atol=1e-8)
    # The method runs the same body.
    method = getattr(px.Tensor, name)
    np.testing.assert_array_equal(arr(call(method, t)), arr(y))
    with px.no_grad():
        z = call(fn, t)
    assert not z.requires_grad and z.grad_fn is None


def test_log_softmax_function():
    t = px.Tensor(X234.tolist(), requires_grad=True)
    y = px.log_softmax(t, 2)
    np.testing.assert_allclose(arr(y), X234 - lse(X234, 2), rtol=1e-13, atol=1e-14)
    assert y.grad_fn == "log_softmax" and y.shape == [2, 3, 4]
    with pytest.raises(px.PanicException, match="^log_softmax: axis 3 out of bounds for ndim 3$"):
        px.log_softmax(t, axis=3)


@pytest.mark.parametrize("name,ref", [("argmax", np.argmax), ("argmin", np.argmin)])
def test_arg_reductions(name, ref):
    fn = getattr(px, name)
    t = px.Tensor(X234.tolist(), requires_grad=True)
    for dim in range(3):
        r = fn(t, dim)
        np.testing.assert_array_equal(arr(r), np.expand_dims(ref(X234, axis=dim), dim).astype(float))
        assert not r.requires_grad and r.grad_fn is None
        np.testing.assert_array_equal(arr(getattr(t, name)(dim=dim)), arr(r))
    assert fn(px.Tensor([[1.0, 2.0, 0.0]]), 1).shape == [1, 1]
    with pytest.raises(ValueError, match=f"^{name}: dim 3 out of range for rank 3$"):
        fn(t, 3)
    with pytest.raises(ValueError, match=f"^{name}: dim 0 out of range for rank 0$"):
        fn(px.zeros([]), 0)
    with pytest.raises(px.PanicException, match=f"^orlix-zuna {name} failed: .*axis 1 has length 0"):
        fn(px.zeros([2, 0]), 1)
    with pytest.raises(OverflowError):
        fn(t, -1)


def test_arg_reduction_ties_and_nan():
    nan = math.nan
    assert px.argmax(px.Tensor([1.0, 3.0, 3.0]), 0).tolist() == [1.0]
    assert px.argmin(px.Tensor([2.0, 1.0, 1.0]), 0).tolist() == [1.0]
    assert px.argmax(px.Tensor([nan, 1.0, 2.0]), 0).tolist() == [0.0]
    assert px.argmax(px.Tensor([1.0, nan, 2.0]), 0).tolist() == [2.0]
    assert px.argmin(px.Tensor([1.0, nan, 0.5]), 0).tolist() == [2.0]
    assert px.argmax(px.Tensor([[1.0, 5.0, 3.0], [4.0, 2.0, 0.0]]), 0).tolist() == [[1.0, 0.0, 0.0]]


def test_products_and_scans_worked_examples():
    x = px.Tensor([2.0, 0.0, 3.0], requires_grad=True)
    p = px.prod(x)
    assert p.tolist() == [0.0]
    p.backward()
    assert x.grad.tolist() == [0.0, 6.0, 0.0]
    z = px.Tensor([0.0, 0.0], requires_grad=True)
    px.prod(z).backward()
    assert z.grad.tolist() == [0.0, 0.0]
    e = px.prod(px.zeros([0], requires_grad=True))
    assert e.tolist() == [1.0] and not e.requires_grad
    assert px.prod(px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [7.0, 8.0, 9.0], [1.0, 1.0, 1.0]])[0:2]).tolist() == [720.0]
    c = px.Tensor([2.0, 0.0, 3.0, 4.0], requires_grad=True)
    y = px.cumprod(c, 0)
    assert y.tolist() == [2.0, 0.0, 0.0, 0.0]
    px.sum(y).backward()
    assert c.grad.tolist() == [1.0, 32.0, 0.0, 0.0]
    d = px.Tensor([2.0, 0.0, 3.0, 0.0, 5.0], requires_grad=True)
    px.sum(px.cumprod(d, 0)).backward()
    assert d.grad.tolist() == [1.0, 8.0, 0.0, 0.0, 0.0]
    s = px.Tensor([1.0, 2.0, 3.0], requires_grad=True)
    cs = px.cumsum(s, 0)
    assert cs.tolist() == [1.0, 3.0, 6.0]
    cs.backward()
    assert s.grad.tolist() == [3.0, 2.0, 1.0]
    # A zero extent at or after dim gives the empty result of the input's shape.
    for shape, dim in (([2, 0, 3], 0), ([2, 0, 3], 1), ([3, 0], 0)):
        assert px.cumprod(px.zeros(shape), dim).shape == shape
        assert px.cumsum(px.zeros(shape), dim).shape == shape
    with pytest.raises(ValueError, match="^cumprod: dim 2 out of range for rank 2$"):
        px.cumprod(px.zeros([2, 3]), 2)
    with pytest.raises(px.PanicException, match="^cumsum: dim 2 out of range for 2D tensor$"):
        px.cumsum(px.zeros([2, 3]), 2)


# Lanes of every length class of the vector sum's order for 2, 4 and 8 lanes: below L; whole blocks of L with and
# without a tail; below, at and past whole groups of 4L; several groups with extra blocks and a tail.
LANE_LENGTHS = [1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 40, 47, 64, 65, 100]


def lanes_whose_orders_differ(rng, rows, n):
    """`rows` lanes of n values spread over sixteen orders of magnitude, drawn until, for each lane, the
    running set's order gives other bits than the index order wherever the two can differ (from 4 elements on 2 or
    4 lanes, from 8 on 8): a route that took the other order cannot pass by chance."""
    while True:
        x = rng.uniform(-1.0, 1.0, (rows, n)) * 10.0 ** rng.uniform(-8.0, 8.0, (rows, n))
        if n < max(4, lanes()) or all(member_sum(r) != index_sum(r) for r in x):
            return x


@pytest.mark.parametrize("n", LANE_LENGTHS)
@pytest.mark.parametrize("name", ["sum_axis", "mean_axis"])
def test_an_axis_of_stride_one_adds_in_the_vector_order_and_a_strided_axis_in_index_order(name, n):
    # A lane along an axis of stride 1 goes to the running set's vector sum; any other lane is added from its first
    # element on, one element after another. The mean divides either sum by n.
    x = lanes_whose_orders_differ(np.random.default_rng(n), 3, n)
    f = getattr(px, name)
    finish = (lambda s: s / n) if name == "mean_axis" else (lambda s: s)
    vector = [finish(member_sum(r)) for r in x]
    strided = [finish(index_sum(r)) for r in x]
    big = np.full((4, n), np.nan)
    big[1:] = x
    assert f(px.Tensor(x.tolist()), 1).tolist() == vector
    assert f(px.Tensor(big.tolist())[1:], 1).tolist() == vector  # rows behind an offset
    assert f(px.Tensor(x.tolist()), 1, True).tolist() == [[v] for v in vector]
    assert f(px.Tensor(x.T.copy().tolist()), 0).tolist() == strided  # lanes of stride 3
    assert f(px.Tensor(x.T.copy().tolist()).T, 1).tolist() == strided  # the same, seen transposed
    if n not in (5, 17, 33):
        return
    # Within each lane the order is fixed however many lanes there are: a reduction wide enough to be spread over
    # the workers gives each lane the bits it has alone.
    wide = np.tile(x, (12000, 1))
    assert f(px.Tensor(wide.tolist()), 1).tolist() == vector * 12000
    assert f(px.Tensor(wide.T.copy().tolist()), 0).tolist() == strided * 12000


def test_large_scans_match_numpy_bit_for_bit():
    # Large enough to be spread over the workers; every lane keeps its own order.
    x = RNG.uniform(-1, 1, (300, 257))
    t = px.Tensor(x.tolist())
    for dim in (0, 1):
        assert arr(px.cumsum(t, dim)).tolist() == np.cumsum(x, axis=dim).tolist()
        assert arr(px.cumprod(t, dim)).tolist() == np.cumprod(x, axis=dim).tolist()


def test_worked_examples():
    t = px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], requires_grad=True)
    assert px.sum(t).tolist() == [21.0] and px.mean(t).tolist() == [3.5]
    assert px.sum_axis(t, 1).shape == [2] and px.sum_axis(t, 1, keepdim=True).shape == [2, 1]
    assert px.sum_axis(px.Tensor([1.0, 2.0, 3.0]), 0).shape == []
    assert px.max_axis(t, 1).shape == [2, 1] and px.log_sum_exp(t, 1).shape == [2, 1]
    x = px.Tensor([[1.0, 5.0, 3.0], [7.0, 2.0, 7.0]], requires_grad=True)
    px.max_axis(x, 1).backward()
    assert x.grad.tolist() == [[0.0, 1.0, 0.0], [0.5, 0.0, 0.5]]
    big = px.Tensor([1000.0, 1000.0], requires_grad=True)
    out = px.log_sum_exp(big, 0)
    assert out.tolist() == [1000.0 + math.log(2.0)]
    out.backward()
    np.testing.assert_allclose(arr(big.grad), [0.5, 0.5], rtol=1e-12)


def test_infinite_extremes_send_the_gradient_to_the_tied_elements():
    inf = math.inf
    x = px.Tensor([[1.0, inf, 3.0], [inf, -2.0, inf]], requires_grad=True)
    px.max_axis(x, 1).backward()
    assert x.grad.tolist() == [[0.0, 1.0, 0.0], [0.5, 0.0, 0.5]]


def test_empty_inputs():
    e = px.zeros([0], requires_grad=True)
    assert px.sum(e).tolist() == [0.0]
    assert math.isnan(px.mean(e).tolist()[0])
    assert px.sum(px.zeros([2, 0])).shape == [1]
    for name, text in (("amax", "amax: empty tensor has no maximum"), ("amin", "amin: empty tensor has no minimum")):
        with pytest.raises(ValueError, match=f"^{text}$"):
            getattr(px, name)(px.zeros([2, 0]))


def test_amax_amin_return_floats_and_record_nothing():
    x = np.array([[0.5, -3.0, 2.0], [7.5, 1.0, -1.0]])
    t = px.Tensor(x.tolist(), requires_grad=True)
    assert px.amax(t) == 7.5 and px.amin(t) == -3.0
    assert isinstance(px.amax(t), float) and t.amax() == 7.5 and t.amin() == -3.0
    # A view behind an offset, and a value without axes.
    assert px.amax(t[1:2]) == 7.5 and px.amin(t[1]) == -1.0
    assert px.amax(px.zeros([])) == 0.0


def test_rank_zero_values_reduce_and_take_their_gradient():
    t = px.Tensor([3.0, 4.0], requires_grad=True)
    px.sum(t[1]).backward()
    assert t.grad.tolist() == [0.0, 1.0]
    assert px.mean(px.zeros([])).tolist() == [0.0]


def test_axis_and_argument_errors():
    t = px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    panics = [
        (lambda: px.sum_axis(t, 5), "sum_axis: axis 5 out of bounds"),
        (lambda: px.mean_axis(t, 2), "mean_axis: axis 2 out of bounds"),
        (lambda: px.max_axis(t, 2), "max_axis: axis 2 out of bounds"),
        (lambda: px.min_axis(t, 2), "min_axis: axis 2 out of bounds"),
        (lambda: px.log_sum_exp(t, 2), "max_axis: axis 2 out of bounds"),
        (lambda: px.sum_axis(px.zeros([]), 0), "sum_axis: axis 0 out of bounds"),
    ]
    for call, text in panics:
        with pytest.raises(px.PanicException) as info:
            call()
        assert str(info.value) == text
    types = [
        (lambda: px.sum(), "sum() missing 1 required positional argument: 'input'"),
        (lambda: px.sum_axis(t), "sum_axis() missing 1 required positional argument: 'axis'"),
        (lambda: px.sum_axis(t, 1, 1), "argument 'keepdim': 'int' object cannot be converted to 'bool'"),
        (lambda: px.max_axis(t, None), "argument 'axis': 'NoneType' object cannot be interpreted as an integer"),
        (lambda: px.mean([1.0]), "argument 'input': 'list' object cannot be converted to 'Tensor'"),
        (lambda: t.sum_axis(), "Tensor.sum_axis() missing 1 required positional argument: 'axis'"),
        (lambda: t.sum(1), "Tensor.sum() takes 0 positional arguments but 1 were given"),
        (lambda: t.max_axis(axes=1), "Tensor.max_axis() got an unexpected keyword argument 'axes'"),
    ]
    for call, text in types:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text
    with pytest.raises(OverflowError):
        px.sum_axis(t, -1)
    assert px.sum_axis(t, np.int64(1)).tolist() == [6.0, 15.0]
    assert px.sum_axis(t, axis=0, keepdim=np.bool_(True)).shape == [1, 3]


def test_docs():
    assert px.sum_axis.__text_signature__ == "(input, axis, keepdim=False)"
    assert px.Tensor.sum_axis.__text_signature__ == "($self, axis, keepdim=False)"
    assert px.amax.__doc__ == "Largest element, as a float."


def test_transposed_views_give_the_values_of_their_contiguous_copies():
    x = RNG.uniform(-2.0, 2.0, (5, 7))
    view = px.Tensor(x.tolist()).T  # strides (1, 7): not dense
    copy = px.Tensor(x.T.copy().tolist())
    assert px.amax(view) == px.amax(copy) and px.amin(view) == px.amin(copy)
    for name, args in (("sum", ()), ("mean", ()), ("prod", ()), ("norm", ()), ("max_axis", (0,)),
                       ("cumsum", (1,)), ("cumprod", (0,)), ("argmax", (1,)), ("log_sum_exp", (0,)), ("var", ())):
        f = getattr(px, name)
        assert f(view, *args).tolist() == f(copy, *args).tolist(), name
    # Along axis 1 the copy's lanes are contiguous and the view's have stride 7: each adds in its own order.
    assert px.sum_axis(copy, 1).tolist() == [member_sum(lane) for lane in x.T]
    assert px.sum_axis(view, 1).tolist() == [index_sum(lane) for lane in x.T]
    v1, i1 = px.sort(view, 1)
    v2, i2 = px.sort(copy, 1)
    assert v1.tolist() == v2.tolist() and i1.tolist() == i2.tolist()
    t = px.Tensor(x.tolist(), requires_grad=True)
    px.cumprod(t.T, 1).backward(px.ones([7, 5]))
    np.testing.assert_allclose(arr(t.grad), numeric_grad(lambda v: np.cumprod(v.T, axis=1), x), rtol=1e-6)
