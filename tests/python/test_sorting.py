"""sort and topk: stable order with NaN last, indices, gradients routed back to the picked positions."""
import math

import numpy as np
import pytest

import pyorlix as px

from oracle import arr

RNG = np.random.default_rng(9)
NAN, INF = math.nan, math.inf


def stable_order(x, axis, descending):
    """Positions of the stable sort along axis with every NaN last (in both directions), -0.0 equal to +0.0."""
    key = np.where(np.isnan(x), np.inf, -x if descending else x) + 0.0  # -0.0 + 0.0 is +0.0
    nan_last = np.isnan(x).astype(np.int8)
    # lexsort on (primary: NaN flag, secondary: key) is stable.
    moved = np.moveaxis(np.stack([key, nan_last.astype(float)]), 1 + axis, -1)
    idx = np.empty(moved.shape[1:], dtype=np.int64)
    for pos in np.ndindex(moved.shape[1:-1]):
        k = moved[(slice(None),) + pos]
        idx[pos] = np.lexsort((k[0], k[1]))
    return np.moveaxis(idx, -1, axis)


@pytest.mark.parametrize("shape,axis", [((7,), 0), ((4, 5), 0), ((4, 5), 1), ((2, 3, 6), 1), ((2, 3, 6), 2)])
@pytest.mark.parametrize("descending", [False, True])
def test_sort_against_a_stable_reference(shape, axis, descending):
    x = np.round(RNG.uniform(-3, 3, shape))  # many ties
    x.flat[::5] = NAN
    t = px.Tensor(x.tolist(), requires_grad=True)
    v, i = px.sort(t, axis, descending)
    want = stable_order(x, axis, descending)
    np.testing.assert_array_equal(arr(i), want.astype(float))
    np.testing.assert_array_equal(arr(v), np.take_along_axis(x, want, axis))
    assert v.grad_fn == "sort" and not i.requires_grad
    seed = RNG.uniform(-1, 1, shape)
    v.backward(px.Tensor(seed.tolist()))
    g = np.zeros(shape)
    np.put_along_axis(g, want, seed, axis)
    np.testing.assert_array_equal(arr(t.grad), g)
    mv, mi = t.sort(dim=axis, descending=descending)
    np.testing.assert_array_equal(arr(mi), arr(i))


def test_sort_worked_examples():
    v, i = px.sort(px.Tensor([1.0, 3.0, 3.0, 2.0]))
    assert v.tolist() == [1.0, 2.0, 3.0, 3.0] and i.tolist() == [0.0, 3.0, 1.0, 2.0]
    v, i = px.sort(px.Tensor([1.0, 3.0, 3.0, 2.0]), descending=True)
    assert v.tolist() == [3.0, 3.0, 2.0, 1.0] and i.tolist() == [1.0, 2.0, 3.0, 0.0]
    x = px.Tensor([3.0, 1.0, 2.0], requires_grad=True)
    v, i = px.sort(x)
    assert i.tolist() == [1.0, 2.0, 0.0]
    v.backward(px.Tensor([10.0, 20.0, 30.0]))
    assert x.grad.tolist() == [30.0, 10.0, 20.0]
    v, i = px.sort(px.Tensor([[3.0, 1.0, 2.0], [0.0, 5.0, 4.0]]), 1)
    assert v.tolist() == [[1.0, 2.0, 3.0], [0.0, 4.0, 5.0]]
    v, i = px.sort(px.zeros([2, 0]), 1)
    assert v.shape == [2, 0] and i.shape == [2, 0]
    v, i = px.sort(px.Tensor([INF, NAN, -INF, -0.0, 0.0]))
    assert i.tolist() == [2.0, 3.0, 4.0, 0.0, 1.0]
    with px.no_grad():
        v, i = px.sort(px.Tensor([2.0, 1.0], requires_grad=True))
    assert not v.requires_grad


def test_sort_of_a_long_row_matches_numpy():
    x = RNG.standard_normal(100_000)
    v, i = px.sort(px.Tensor(x.tolist()))
    np.testing.assert_array_equal(arr(i), np.argsort(x, kind="stable").astype(float))
    v, i = px.sort(px.Tensor(x.tolist()), 0, True)
    np.testing.assert_array_equal(arr(i), np.argsort(-x, kind="stable").astype(float))


@pytest.mark.parametrize("k", [1, 3, 10])
@pytest.mark.parametrize("largest", [True, False])
def test_topk_is_the_head_of_the_stable_order(k, largest):
    x = np.round(RNG.uniform(-5, 5, (6, 40)))
    x[0, 3] = NAN
    t = px.Tensor(x.tolist(), requires_grad=True)
    v, i = px.topk(t, k, 1, largest)
    want = stable_order(x, 1, largest)[:, :k]
    np.testing.assert_array_equal(arr(i), want.astype(float))
    np.testing.assert_array_equal(arr(v), np.take_along_axis(x, want, 1))
    assert v.grad_fn == "topk" and v.shape == [6, k] and not i.requires_grad
    v.backward(px.ones([6, k]))
    g = np.zeros(x.shape)
    np.put_along_axis(g, want, 1.0, 1)
    np.testing.assert_array_equal(arr(t.grad), g)
    np.testing.assert_array_equal(arr(t.topk(k, dim=1, largest=largest)[1]), arr(i))
    # The same rows as columns: positions along a strided axis.
    c = px.Tensor(x.T.copy().tolist())
    cv, ci = px.topk(c, k, 0, largest)
    np.testing.assert_array_equal(arr(ci), want.T.astype(float))


def test_topk_worked_examples_and_messages():
    v, i = px.topk(px.Tensor([1.0, 3.0, 2.0]), 2)
    assert v.tolist() == [3.0, 2.0] and i.tolist() == [1.0, 2.0]
    v, i = px.topk(px.Tensor([1.0, 3.0, 2.0]), 2, largest=False)
    assert v.tolist() == [1.0, 2.0] and i.tolist() == [0.0, 2.0]
    v, i = px.topk(px.Tensor([5.0, 7.0, 7.0]), 1)
    assert v.tolist() == [7.0] and i.tolist() == [1.0]
    x = px.Tensor([5.0, 1.0, 7.0], requires_grad=True)
    v, i = px.topk(x, 2)
    v.backward(px.Tensor([1.0, 2.0]))
    assert x.grad.tolist() == [2.0, 0.0, 1.0]
    assert [r.shape for r in px.topk(px.zeros([2, 5]), 3, 1)] == [[2, 3], [2, 3]]
    for call, text in ((lambda: px.topk(px.zeros([3]), 0), "topk: k=0 invalid for dim_size=3"),
                       (lambda: px.topk(px.zeros([3]), 4), "topk: k=4 invalid for dim_size=3"),
                       (lambda: px.topk(px.zeros([2, 0]), 1, 1), "topk: k=1 invalid for dim_size=0"),
                       (lambda: px.topk(px.zeros([2, 3]), 1, 2), "index out of bounds: the len is 2 but the index is 2"),
                       (lambda: px.sort(px.zeros([2, 3]), 2), "sort: axis 2 out of range for 2-D tensor"),
                       (lambda: px.sort(px.zeros([]), 0), "sort: axis 0 out of range for 0-D tensor")):
        with pytest.raises(px.PanicException) as info:
            call()
        assert str(info.value) == text
    for call, prefix in ((lambda: px.topk(px.zeros([3]), -1), None),
                         (lambda: px.sort(px.zeros([3]), -1), None),
                         (lambda: px.sort(px.zeros([3]), 0, 1), "argument 'descending': "),
                         (lambda: px.topk(px.zeros([3]), 1, largest=None), "argument 'largest': "),
                         (lambda: px.topk(px.zeros([3])), "topk() missing 1 required positional argument: 'k'")):
        with pytest.raises((TypeError, OverflowError)) as info:
            call()
        if prefix:
            assert str(info.value).startswith(prefix)


def test_docs():
    assert px.sort.__text_signature__ == "(input, dim=0, descending=False)"
    assert px.Tensor.topk.__text_signature__ == "($self, k, dim=0, largest=True)"
