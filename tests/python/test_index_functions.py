"""Concatenation, stacking and splitting; roll and triangles; gathering and scattering by index; masks; one-hot
encoding and interleaved repetition."""
import math

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, numeric_grad, raises_exactly

Panic = px.PanicException
RNG = np.random.default_rng(11)
NAN = float("nan")


def T(values, requires_grad=False):
    return px.Tensor(np.asarray(values, dtype=np.float64).tolist(), requires_grad=requires_grad)


def np_scatter_add(x, dim, index, src):
    out = x.copy()
    for c in np.ndindex(index.shape):
        t = list(c)
        t[dim] = int(index[c])
        out[tuple(t)] += src[c]
    return out


def np_index_put(x, indices, values, accumulate):
    out = x.copy()
    rows = values.reshape((len(indices),) + x.shape[1:])
    for k, p in enumerate(indices.astype(int)):
        out[p] = out[p] + rows[k] if accumulate else rows[k]
    return out


IDX = np.array([[2.0, 0.0, 1.0], [0.0, 0.0, 2.0]])
ROWS = np.array([2.0, 0.0, 2.0])

# name -> (function of the differentiable inputs, numpy reference, input shapes)
DIFFERENTIABLE = {
    "cat": (lambda a, b: px.cat([a, b], 1), lambda a, b: np.concatenate([a, b], 1), [(2, 3), (2, 2)]),
    "stack": (lambda a, b: px.stack([a, b], 1), lambda a, b: np.stack([a, b], 1), [(2, 3), (2, 3)]),
    "chunk": (lambda a: px.cat(px.chunk(a, 2, 1), 1), lambda a: a, [(2, 5)]),
    "split": (lambda a: px.split(a, 2, 0)[1], lambda a: a[2:4], [(5, 2)]),
    "roll": (lambda a: px.roll(a, [1, -2], [0, 1]), lambda a: np.roll(a, (1, -2), (0, 1)), [(3, 4)]),
    "tril": (lambda a: px.tril(a, -1), lambda a: np.tril(a, -1), [(3, 4)]),
    "triu": (lambda a: px.triu(a, 1), lambda a: np.triu(a, 1), [(2, 3, 3)]),
    "gather": (lambda a: px.gather(a, 0, T(IDX)), lambda a: np.take_along_axis(a, IDX.astype(int), 0), [(3, 3)]),
    "index_select": (lambda a: px.index_select(a, 1, T(ROWS)), lambda a: a[:, ROWS.astype(int)], [(2, 3)]),
    "scatter_add": (lambda a, s: px.scatter_add(a, 0, T(IDX), s), lambda a, s: np_scatter_add(a, 0, IDX, s),
                    [(3, 3), (2, 3)]),
    "index_put": (lambda a, v: px.index_put(a, T([2.0, 0.0]), v),
                  lambda a, v: np_index_put(a, np.array([2.0, 0.0]), v, False), [(3, 2), (2, 2)]),
    "index_put accumulate": (lambda a, v: px.index_put(a, T([2.0, 2.0]), v, True),
                             lambda a, v: np_index_put(a, np.array([2.0, 2.0]), v, True), [(3, 2), (4,)]),
    "masked_fill": (lambda a: px.masked_fill(a, T([[0, 1, NAN], [-0.0, 2, 0]]), 9.0),
                    lambda a: np.where(np.array([[0, 1, 1], [0, 1, 0]]) != 0, 9.0, a), [(2, 3)]),
    "where_cond": (lambda a, b: px.where_cond(T([[0.5, 0, -2]]), a, b),
                   lambda a, b: np.where(np.array([[1, 0, 1]]) != 0, a, b), [(1, 3), (2, 1)]),
}


@pytest.mark.parametrize("name", sorted(DIFFERENTIABLE))
def test_values_and_gradients_against_numpy(name):
    fn, npfn, shapes = DIFFERENTIABLE[name]
    xs = [RNG.uniform(-2, 2, size=s) for s in shapes]
    leaves = [T(x, requires_grad=True) for x in xs]
    y = fn(*leaves)
    np.testing.assert_array_equal(arr(y), npfn(*xs))
    w = RNG.uniform(-1, 1, size=arr(y).shape)
    y.backward(px.Tensor(w.tolist()))
    for i, x in enumerate(xs):
        def f(v, i=i):
            args = list(xs)
            args[i] = v
            return w * npfn(*args)
        np.testing.assert_allclose(arr(leaves[i].grad), numeric_grad(f, x), atol=1e-6)


def test_concatenation_and_splitting_examples():
    m = px.ones([2, 3])
    assert px.stack([m, m], 0).shape == [2, 2, 3]
    assert px.stack([m, m], 2).shape == [2, 3, 2]
    assert px.stack([m], 1).shape == [2, 1, 3]
    assert [c.shape for c in px.chunk(px.ones([5]), 4)] == [[2], [2], [1]]
    assert [c.shape for c in px.chunk(px.ones([5]), 7)] == [[1]] * 5
    assert px.chunk(px.arange(0.0, 5.0), 1)[0].tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert px.chunk(px.ones([0, 2]), 3) == [] and px.split(px.ones([0]), 2, 0) == []
    assert [c.shape for c in px.split(px.ones([3]), 5, 0)] == [[3]]
    a = px.Tensor([1.0, 2.0], requires_grad=True)
    y = px.stack([a, px.ones([2])], 0)
    assert y.grad_fn == "stack"
    # Only the last chunk's window of the input gradient changes.
    x = px.ones([7, 2], requires_grad=True)
    px.sum(px.split(x, 3, 0)[2]).backward()
    assert x.grad.tolist() == [[0.0, 0.0]] * 6 + [[1.0, 1.0]]


def test_roll_and_triangle_examples():
    v = px.arange(0.0, 5.0)
    assert px.roll(v, [2], [0]).tolist() == [3.0, 4.0, 0.0, 1.0, 2.0]
    assert px.roll(v, [-1], [0]).tolist() == [1.0, 2.0, 3.0, 4.0, 0.0]
    assert px.roll(v, [7], [0]).tolist() == px.roll(v, [2], [0]).tolist()
    assert px.roll(v, [1, 1], [0, 0]).tolist() == px.roll(v, [2], [0]).tolist()
    assert px.roll(v, [], []).tolist() == v.tolist()
    ones = px.ones([3, 3])
    assert [px.sum(f).item() for f in (px.tril(ones), px.tril(ones, -1), px.tril(ones, 2), px.triu(ones, 1))] == [
        6.0, 3.0, 9.0, 3.0]
    assert px.tril(px.ones([2, 4])).tolist() == [[1.0, 0.0, 0.0, 0.0], [1.0, 1.0, 0.0, 0.0]]
    assert px.tril(px.ones([2, 3, 3])).tolist() == [np.tril(np.ones((3, 3))).tolist()] * 2
    assert px.tril(px.Tensor([[1.0, NAN], [2.0, 3.0]])).tolist() == [[1.0, 0.0], [2.0, 3.0]]
    assert px.triu(ones, 2**62).tolist() == np.zeros((3, 3)).tolist()


def _pieces(shapes):
    """Random values of each shape and their tensors; a leading extra row is sliced off every other tensor, so
    that some inputs are dense views at a non-zero offset."""
    def tensor(x):
        return px.reshape(T(x.ravel()), list(x.shape))  # shapes with an empty axis too

    xs, ts = [], []
    for i, shape in enumerate(shapes):
        x = RNG.uniform(-2, 2, size=shape)
        xs.append(x)
        if i % 2:
            ts.append(tensor(np.concatenate([RNG.uniform(-2, 2, size=(1,) + shape[1:]), x], 0))[1:])
        else:
            ts.append(tensor(x))
    return xs, ts


@pytest.mark.parametrize(
    "shapes, dim",
    [
        ([(2, 300, 100), (0, 300, 100), (3, 300, 100)], 0),
        ([(40, 7, 250), (40, 0, 250), (40, 13, 250)], 1),
        ([(40, 0, 250), (40, 5, 250), (40, 1, 250)], 1),
        ([(500, 1), (500, 300), (500, 0)], 1),
        ([(100, 1000)] * 5, 0),
    ],
)
def test_large_concatenation_equals_numpy(shapes, dim):
    """Outputs large enough to be copied in parallel pieces: runs that end inside a piece, empty inputs at the
    start, middle and end of a line, inputs at an offset in their storage."""
    xs, ts = _pieces(shapes)
    np.testing.assert_array_equal(arr(px.cat(ts, dim)), np.concatenate(xs, dim))
    same = [s for s in shapes if s == shapes[0]]
    if len(same) == len(shapes):
        for d in range(len(shapes[0]) + 1):
            np.testing.assert_array_equal(arr(px.stack(ts, d)), np.stack(xs, d))


@pytest.mark.parametrize("k", [-300, -5, 0, 7, 250])
def test_large_triangles_equal_numpy(k):
    x = RNG.uniform(-2, 2, size=(3, 300, 200))
    for t, ref in ((T(x), x), (px.permute(T(x.transpose(0, 2, 1)), [0, 2, 1]), x)):
        np.testing.assert_array_equal(arr(px.tril(t, k)), np.tril(ref, k))
        np.testing.assert_array_equal(arr(px.triu(t, k)), np.triu(ref, k))


def test_gather_scatter_examples():
    m = px.Tensor([[1.0, 2.0], [3.0, 4.0]])
    assert px.gather(m, 1, T([[0, 0], [1, 0]])).tolist() == [[1.0, 1.0], [4.0, 3.0]]
    assert px.gather(m, 1, T([[1.9], [0.0]])).tolist() == [[2.0], [3.0]]
    assert px.gather(m, 1, T([[0, 1, 1], [1, 1, 0]])).tolist() == [[1.0, 2.0, 2.0], [4.0, 4.0, 3.0]]
    assert px.index_select(px.Tensor([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), 0, T([1, 1, 0])).tolist() == [
        [3.0, 4.0], [3.0, 4.0], [1.0, 2.0]]
    assert px.index_select(m, 0, T([])).shape == [0, 2]
    assert px.scatter_add(px.zeros([3]), 0, T([0, 0, 2]), T([1, 2, 3])).tolist() == [3.0, 0.0, 3.0]
    # An all-zero source returns the input, whatever the index holds.
    assert px.scatter_add(px.ones([3]), 0, T([9, 9, 9]), px.zeros([3])).tolist() == [1.0, 1.0, 1.0]
    assert px.index_put(px.zeros([3]), T([1, 1]), T([5, 7])).tolist() == [0.0, 7.0, 0.0]
    assert px.index_put(px.zeros([3]), T([1, 1]), T([5, 7]), True).tolist() == [0.0, 12.0, 0.0]
    three_by_two = px.zeros([3, 2])
    for values in (T([[9, 9]]), T([9, 9])):
        assert px.index_put(three_by_two, T([2]), values).tolist() == [[0.0, 0.0], [0.0, 0.0], [9.0, 9.0]]
    view = px.t(px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]))
    assert px.index_put(view, T([0]), T([0, 0])).tolist() == [[0.0, 0.0], [2.0, 5.0], [3.0, 6.0]]


def test_index_gradients_examples():
    x = px.ones([3, 2], requires_grad=True)
    vals = px.ones([1, 2], requires_grad=True)
    px.index_put(x, T([0]), vals).backward(T([[1, 2], [3, 4], [5, 6]]))
    assert x.grad.tolist() == [[0.0, 0.0], [3.0, 4.0], [5.0, 6.0]]
    assert vals.grad.tolist() == [[1.0, 2.0]]
    # A repeated index without accumulation: both values rows receive the row they name.
    v2 = px.ones([2, 2], requires_grad=True)
    px.index_put(px.ones([3, 2]), T([1, 1]), v2).backward(T([[1, 2], [3, 4], [5, 6]]))
    assert v2.grad.tolist() == [[3.0, 4.0], [3.0, 4.0]]
    g = px.ones([1, 2], requires_grad=True)
    px.gather(g, 1, T([[0, 0]])).backward(T([[1, 1]]))
    assert g.grad.tolist() == [[2.0, 0.0]]
    # A scatter index smaller than the input on another axis still routes the source's gradient.
    src = px.ones([1, 2], requires_grad=True)
    px.scatter_add(px.zeros([2, 3]), 1, T([[2, 0]]), src).backward(T([[1, 2, 3], [4, 5, 6]]))
    assert src.grad.tolist() == [[3.0, 1.0]]
    assert px.gather(px.ones([2, 2]), 0, T([[0, 1]])).requires_grad is False
    assert px.scatter_add(px.ones([2]), 0, T([0]), px.ones([1], requires_grad=True)).requires_grad


def test_masks_examples():
    assert px.nonzero(T([[0, 1], [2, 0]])).tolist() == [[0.0, 1.0], [1.0, 0.0]]
    assert px.nonzero(T([0, NAN, -0.0, 3])).tolist() == [[1.0], [3.0]]
    assert px.nonzero(px.zeros([2, 3])).shape == [0, 2]
    assert px.nonzero(px.squeeze(px.ones([1]))).shape == [1, 0]
    assert px.nonzero(px.squeeze(px.zeros([1]))).shape == [0, 0]
    view = px.t(T([[0, 1], [2, 3]]))
    assert px.nonzero(view).tolist() == [[0.0, 1.0], [1.0, 0.0], [1.0, 1.0]]
    assert px.masked_fill(T([1, 2, 3]), T([0, 1, NAN]), 9).tolist() == [1.0, 9.0, 9.0]
    assert px.masked_fill(T([1, 2, 3]), T([-0.0, 0, 0]), 9).tolist() == [1.0, 2.0, 3.0]
    assert px.masked_select(T([[1, 2], [3, 4]]), T([[1, 0], [0, 1]])).tolist() == [1.0, 4.0]
    assert px.masked_select(T([1, 2]), T([0, 0])).shape == [0]
    t = px.ones([2], requires_grad=True)
    assert not px.masked_select(t, T([1, 1])).requires_grad
    assert not px.nonzero(t).requires_grad
    x = T([1, 2, 3], requires_grad=True)
    px.masked_fill(x, T([0, 1, 0]), 5.0).backward(T([1, 1, 1]))
    assert x.grad.tolist() == [1.0, 0.0, 1.0]


def test_where_cond_selects_and_routes():
    cond = T([0.5, -2.0, 0.0, -0.0, NAN])
    assert px.where_cond(cond, px.ones([5]), px.zeros([5])).tolist() == [1.0, 1.0, 0.0, 0.0, 0.0]
    # The unselected side does not leak into the result.
    assert px.where_cond(T([0.0]), T([math.inf]), T([1.0])).tolist() == [1.0]
    assert px.where_cond(T([1.0]), T([1.0]), T([NAN])).tolist() == [1.0]
    assert px.where_cond(px.ones([2, 1]), px.ones([1, 3]), px.ones([3])).shape == [2, 3]
    c = px.ones([2], requires_grad=True)
    y = px.where_cond(c, px.ones([2]), px.zeros([2]))
    assert y.requires_grad
    y.backward(px.ones([2]))
    assert c.grad.tolist() == [0.0, 0.0]


def test_one_hot_and_repeat_interleave():
    assert px.one_hot(T([0, 2]), 3).tolist() == [[1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
    assert px.one_hot(T([]), 3).shape == [0, 3]
    assert px.one_hot(T([]), 0).shape == [0, 0]
    assert px.one_hot(T([-0.0]), 2).tolist() == [[1.0, 0.0]]
    assert not px.one_hot(T([1], requires_grad=True), 2).requires_grad
    m = T([[1, 2], [3, 4]])
    assert px.repeat_interleave(m, 2, 1).tolist() == [[1.0, 1.0, 2.0, 2.0], [3.0, 3.0, 4.0, 4.0]]
    assert px.repeat_interleave(m, 2, 0).tolist() == [[1.0, 2.0], [1.0, 2.0], [3.0, 4.0], [3.0, 4.0]]
    assert px.repeat_interleave(m, 1, 0).tolist() == m.tolist()
    assert px.repeat_interleave(px.t(m), 2, 1).tolist() == [[1.0, 1.0, 3.0, 3.0], [2.0, 2.0, 4.0, 4.0]]
    assert not px.repeat_interleave(px.ones([2], requires_grad=True), 2, 0).requires_grad


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: px.cat([], 0), Panic, "cat: inputs must be non-empty"),
        (lambda: px.cat([px.ones([2, 3]), px.ones([2, 4])], 2), Panic, "cat: dim 2 out of range for 2D tensor"),
        (lambda: px.cat([px.ones([2, 3]), px.ones([2, 4])], 0), Panic,
         "assertion `left == right` failed: cat: shape mismatch at dimension 1\n  left: 4\n right: 3"),
        (lambda: px.stack([], 0), Panic, "stack: inputs must be non-empty"),
        (lambda: px.stack([px.ones([2, 3])], 3), Panic, "stack: dim 3 out of range for insertion into 2D tensor"),
        (lambda: px.stack([px.ones([2, 3]), px.ones([3, 2])], 0), Panic,
         "assertion `left == right` failed: stack: all tensors must have identical shape\n  left: [3, 2]\n right: [2, 3]"),
        (lambda: px.stack([px.ones([1, 1, 1, 1, 1, 1])] * 2, 0), Panic,
         "orlix-zuna stack failed: StorageError { reason: \"orlix-zuna stack dispatch supports input rank 0..5, got 6\" }"),
        (lambda: px.chunk(px.ones([3]), 0), ValueError, "chunk: chunks must be greater than zero"),
        (lambda: px.chunk(px.ones([3]), 2, 1), ValueError, "chunk: dim 1 out of range for rank 1"),
        (lambda: px.split(px.ones([3]), 0, 0), Panic, "split: chunk_size must be > 0"),
        (lambda: px.split(px.ones([3]), 1, 1), Panic, "split: dim 1 out of range for 1D tensor"),
        (lambda: px.roll(px.ones([3]), [1], []), ValueError, "roll: shifts (1) and dims (0) must have equal length"),
        (lambda: px.roll(px.ones([3]), [1], [1]), ValueError, "roll: dim 1 out of range for 1-D tensor"),
        (lambda: px.tril(px.ones([3])), ValueError, "tril: requires at least 2-D input, got 1-D"),
        (lambda: px.triu(px.squeeze(px.ones([1]))), ValueError, "triu: requires at least 2-D input, got 0-D"),
        (lambda: px.gather(px.ones([2, 2]), 0, px.ones([2])), Panic,
         "assertion `left == right` failed: gather: input and index must have the same ndim\n  left: 2\n right: 1"),
        (lambda: px.gather(px.ones([2, 2]), 2, px.ones([2, 2])), Panic, "gather: dim 2 out of range for 2-D tensor"),
        (lambda: px.gather(px.ones([2, 2]), 0, px.ones([2, 3])), Panic,
         "assertion `left == right` failed: gather: shape mismatch at dim 1: input=2 index=3\n  left: 2\n right: 3"),
        (lambda: px.gather(px.ones([2, 2]), 0, T([[2, 0], [0, 0]])), Panic, "gather: index 2 out of bounds for dim 0 size 2"),
        (lambda: px.index_select(px.ones([2]), 3, px.ones([2, 2])), ValueError, "index_select: index must be 1-D, got 2-D"),
        (lambda: px.index_select(px.ones([2]), 1, px.ones([2])), ValueError, "index_select: dim 1 out of range for rank 1"),
        (lambda: px.index_select(px.ones([2]), 0, T([2])), Panic, "index_select: index value 2 out of bounds for dim 0 size 2"),
        (lambda: px.scatter_add(px.ones([2]), 0, px.ones([1, 1]), px.ones([1, 1])), Panic,
         "assertion `left == right` failed: scatter_add: input/index ndim mismatch\n  left: 1\n right: 2"),
        (lambda: px.scatter_add(px.ones([2]), 0, px.ones([2]), px.ones([3])), Panic,
         "assertion `left == right` failed: scatter_add: index and src shapes must match\n  left: [2]\n right: [3]"),
        (lambda: px.scatter_add(px.ones([2]), 1, px.ones([2]), px.ones([2])), Panic,
         "scatter_add: dim 1 out of range for 1-D tensor"),
        (lambda: px.scatter_add(px.ones([2]), 0, T([3]), px.ones([1])), Panic, "scatter_add: index 3 out of bounds for dim 0 size 2"),
        (lambda: px.index_put(px.ones([2]), px.ones([1, 1]), px.ones([1])), ValueError, "index_put: indices must be 1-D, got 2-D"),
        (lambda: px.index_put(px.squeeze(px.ones([1])), T([0]), px.ones([1])), Panic, "index_put: input must be at least 1-D"),
        (lambda: px.index_put(px.ones([3, 2]), T([2]), px.ones([3])), Panic,
         "assertion `left == right` failed: index_put: values.numel()=3 must equal len(indices)*row_size=1*2\n  left: 3\n right: 2"),
        (lambda: px.index_put(px.ones([3]), T([3]), px.ones([1])), Panic, "index_put: index 3 out of range for dim 0 size 3"),
        (lambda: px.masked_fill(px.ones([3]), px.ones([1, 3]), 0.0), ValueError,
         "masked_fill: input shape [3] must match mask shape [1, 3]"),
        (lambda: px.masked_select(px.ones([2]), px.ones([3])), ValueError,
         "masked_select: input shape [2] must match mask shape [3]"),
        (lambda: px.where_cond(px.ones([2]), px.ones([3]), px.ones([2])), Panic, "Incompatible shapes for broadcasting"),
        (lambda: px.one_hot(px.ones([1, 1]), 2), ValueError, "one_hot: indices must be 1-D, got 2-D"),
        (lambda: px.one_hot(T([-1]), 3), ValueError, "one_hot: index value -1 is not a non-negative integer"),
        (lambda: px.one_hot(T([1.5]), 3), ValueError, "one_hot: index value 1.5 is not a non-negative integer"),
        (lambda: px.one_hot(T([3]), 3), ValueError, "one_hot: index 3 out of range for num_classes=3"),
        (lambda: px.one_hot(T([1e20]), 3), ValueError, "one_hot: index 18446744073709551615 out of range for num_classes=3"),
        (lambda: px.one_hot(T([5, NAN]), 3), ValueError, "one_hot: index 5 out of range for num_classes=3"),
        (lambda: px.one_hot(T([NAN, 5]), 3), ValueError, "one_hot: index value NaN is not a non-negative integer"),
        (lambda: px.one_hot(T([math.inf]), 3), ValueError, "one_hot: index value inf is not a non-negative integer"),
        (lambda: px.repeat_interleave(px.ones([2]), 0, 5), Panic, "repeat_interleave: repeats must be > 0"),
        (lambda: px.repeat_interleave(px.ones([2]), 2, 1), Panic, "repeat_interleave: dim 1 out of range for 1-D tensor"),
    ],
)
def test_failures(call, exc, message):
    raises_exactly(call, exc, message)


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: px.cat("ab", 0), TypeError),
        (lambda: px.cat([px.ones([1]), 1.0], 0), TypeError),
        (lambda: px.stack([px.ones([1])], -1), OverflowError),
        (lambda: px.chunk(px.ones([2]), None), TypeError),
        (lambda: px.roll(px.ones([2]), 1, [0]), TypeError),
        (lambda: px.roll(px.ones([2]), [1], [-1]), OverflowError),
        (lambda: px.tril(px.ones([2, 2]), None), TypeError),
        (lambda: px.gather(px.ones([2]), -1, px.ones([2])), OverflowError),
        (lambda: px.index_put(px.ones([2]), T([0]), px.ones([1]), 1), TypeError),
        (lambda: px.one_hot(px.ones([2]), -1), OverflowError),
        (lambda: px.repeat_interleave(px.ones([2]), 2, -1), OverflowError),
        (lambda: px.masked_fill(px.ones([2]), px.ones([2]), "x"), TypeError),
    ],
)
def test_conversion_failures(call, exc):
    raises_exactly(call, exc)


def test_no_grad_results_have_no_history():
    t = px.ones([2, 3], requires_grad=True)
    with px.no_grad():
        results = [px.cat([t, t], 0), px.stack([t, t], 0), *px.chunk(t, 2, 1), *px.split(t, 1, 0),
                   px.roll(t, [1], [0]), px.tril(t), px.triu(t), px.gather(t, 0, px.zeros([1, 3])),
                   px.index_select(t, 0, T([0])), px.scatter_add(t, 0, px.zeros([2, 3]), t),
                   px.index_put(t, T([0]), px.ones([3])), px.masked_fill(t, px.zeros([2, 3]), 1.0),
                   px.where_cond(t, t, t)]
    assert not any(r.requires_grad or r.grad_fn for r in results)
