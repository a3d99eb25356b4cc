"""Shape and view functions, diff, tile, meshgrid, broadcast_tensors and the Tensor members that mirror them."""
import math

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, numeric_grad, raises_exactly

Panic = px.PanicException
RNG = np.random.default_rng(7)


def leaf(x):
    return px.Tensor(np.asarray(x, dtype=np.float64).tolist(), requires_grad=True)


def check_gradient(fn, npfn, x, strided):
    """Seeds fn(input) with random weights and compares the leaf's gradient with central differences of
    sum(w * npfn(x)); `strided` feeds fn a transposed view of a leaf holding x transposed."""
    if strided:
        base = leaf(x.T)
        inp = px.permute(base, list(reversed(range(x.ndim))))
    else:
        base = inp = leaf(x)
    y = fn(inp)
    w = RNG.uniform(-1, 1, size=arr(y).shape)
    y.backward(px.Tensor(w.tolist()))
    got = arr(base.grad)
    if strided:
        got = got.transpose(list(reversed(range(x.ndim))))
    want = numeric_grad(lambda v: w * npfn(v), x)
    np.testing.assert_allclose(got, want, atol=1e-6)


def np_flatten(x, start=0, end=None):
    end = x.ndim - 1 if end is None else end
    return x.reshape(x.shape[:start] + (-1,) + x.shape[end + 1:])


def np_diff(x, n=1, dim=-1):
    return np.diff(x, n=n, axis=dim)


# name -> (function, numpy reference, input shape)
DIFFERENTIABLE = {
    "t": (px.t, np.transpose, (2, 3)),
    "flip": (lambda t: px.flip(t, 1), lambda x: np.flip(x, 1), (2, 3)),
    "flatten": (lambda t: px.flatten(t, 1), lambda x: np_flatten(x, 1), (2, 3, 2)),
    "permute": (lambda t: px.permute(t, [2, 0, 1]), lambda x: x.transpose(2, 0, 1), (2, 3, 2)),
    "reshape": (lambda t: px.reshape(t, [3, 2]), lambda x: x.reshape(3, 2), (2, 3)),
    "squeeze": (lambda t: px.squeeze(t), np.squeeze, (2, 1, 3)),
    "unsqueeze": (lambda t: px.unsqueeze(t, 1), lambda x: x[:, None], (2, 3)),
    "swapaxes": (lambda t: px.swapaxes(t, -1, 0), lambda x: np.swapaxes(x, -1, 0), (2, 3, 2)),
    "movedim": (lambda t: px.movedim(t, 0, -1), lambda x: np.moveaxis(x, 0, -1), (2, 3, 2)),
    "broadcast_to": (lambda t: px.broadcast_to(t, [2, 3, 3]), lambda x: np.broadcast_to(x, (2, 3, 3)), (2, 1, 3)),
    "diff": (lambda t: px.diff(t, 2, 0), lambda x: np_diff(x, 2, 0), (4, 3)),
    "tile": (lambda t: px.tile(t, [2, 1, 3]), lambda x: np.tile(x, (2, 1, 3)), (2, 3)),
    "T": (lambda t: t.T, lambda x: x.T, (2, 3, 2)),
    "reshape method": (lambda t: t.reshape([6]), lambda x: x.reshape(6), (2, 3)),
    "view method": (lambda t: t.view([3, 2]), lambda x: x.reshape(3, 2), (2, 3)),
    "transpose method": (lambda t: t.transpose(0, 2), lambda x: np.swapaxes(x, 0, 2), (2, 3, 2)),
    "repeat method": (lambda t: t.repeat([2, 2]), lambda x: np.tile(x, (2, 2)), (2, 3)),
}


@pytest.mark.parametrize("name", sorted(DIFFERENTIABLE))
@pytest.mark.parametrize("strided", [False, True])
def test_values_and_gradients_against_numpy(name, strided):
    fn, npfn, shape = DIFFERENTIABLE[name]
    x = RNG.uniform(-2, 2, size=shape)
    t = px.Tensor(x.tolist())
    np.testing.assert_array_equal(arr(fn(t)), npfn(x))
    check_gradient(fn, npfn, x, strided)


@pytest.mark.parametrize("name", sorted(DIFFERENTIABLE))
def test_a_transposed_seed_gives_the_gradient_of_its_dense_copy(name):
    fn, _, shape = DIFFERENTIABLE[name]
    x = RNG.uniform(-2, 2, size=shape)
    out_shape = arr(fn(px.Tensor(x.tolist()))).shape
    w = RNG.uniform(-1, 1, size=out_shape)
    axes = list(reversed(range(w.ndim)))
    grads = []
    for seed in (px.permute(px.Tensor(w.transpose(axes).tolist()), axes), px.Tensor(w.tolist())):
        t = leaf(x)
        fn(t).backward(seed)
        grads.append(arr(t.grad))
    np.testing.assert_array_equal(grads[0], grads[1])


def test_views_share_storage_and_copies_do_not():
    t = px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], requires_grad=True)
    for view in (px.t(t), px.reshape(t, [6]), px.permute(t, [1, 0]), px.unsqueeze(t, 0), t.T, t.view([3, 2])):
        assert view.requires_grad
    y = px.reshape(px.t(t), [6])
    assert y.tolist() == [1.0, 4.0, 2.0, 5.0, 3.0, 6.0]
    # Copy-on-write: filling the source leaves a view as it was.
    v = px.reshape(t, [6])
    t.fill_(0.0)
    assert v.tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


def test_methods_equal_their_functions(t23):
    cube = px.reshape(px.arange(0.0, 24.0), [2, 3, 4])
    pairs = [
        (t23.reshape([3, 2]), px.reshape(t23, [3, 2])),
        (t23.flatten(), px.flatten(t23)),
        (cube.flatten(1, 2), px.flatten(cube, 1, 2)),
        (cube.permute([1, 2, 0]), px.permute(cube, [1, 2, 0])),
        (cube.swapaxes(0, -1), px.swapaxes(cube, 0, -1)),
        (t23.flip(0), px.flip(t23, 0)),
        (t23.repeat([2]), px.tile(t23, [2])),
        (t23.T, px.t(t23)),
        (cube.T, px.permute(cube, [2, 1, 0])),
    ]
    for method, function in pairs:
        assert method.shape == function.shape
        assert method.tolist() == function.tolist()


def test_worked_examples():
    assert px.t(px.ones([2, 3])).shape == [3, 2]
    cube = px.ones([2, 3, 4])
    assert px.flatten(cube).shape == [24]
    assert px.flatten(cube, 1).shape == [2, 12]
    assert px.flatten(cube, 1, 1).shape == [2, 3, 4]
    assert px.flatten(cube, end_dim=None).shape == [24]
    assert px.squeeze(px.ones([1, 3, 1])).shape == [3]
    assert px.squeeze(px.ones([1, 3, 1]), 0).shape == [3, 1]
    assert px.squeeze(px.ones([1, 1])).shape == []
    assert px.unsqueeze(px.ones([2, 3]), 2).shape == [2, 3, 1]
    assert px.swapaxes(cube, -1, 0).shape == [4, 3, 2]
    assert px.movedim(cube, 0, -1).shape == [3, 4, 2]
    assert px.movedim(px.ones([2, 3, 4, 5]), 0, 2).shape == [3, 4, 2, 5]
    assert px.movedim(px.ones([2, 3, 4, 5]), 3, 0).shape == [5, 2, 3, 4]
    b = px.broadcast_to(px.Tensor([[1.0], [2.0], [3.0]]), [3, 4])
    assert b.tolist() == [[1.0] * 4, [2.0] * 4, [3.0] * 4]
    assert px.flip(px.Tensor([[1.0, 2.0], [3.0, 4.0]]), 1).tolist() == [[2.0, 1.0], [4.0, 3.0]]
    assert px.flatten(px.squeeze(px.ones([1]))).tolist() == [1.0]


def test_T_of_every_rank():
    v = px.Tensor([1.0, 2.0, 3.0], requires_grad=True)
    assert v.T.tolist() == [1.0, 2.0, 3.0] and v.T.grad_fn == "permute"
    s = px.squeeze(px.Tensor([5.0], requires_grad=True))
    assert s.T.shape == [] and s.T.tolist() == 5.0 and s.T.grad_fn == "squeeze"
    cube = px.reshape(px.arange(0.0, 24.0), [2, 3, 4])
    assert cube.T.tolist() == np.arange(24.0).reshape(2, 3, 4).T.tolist()
    with px.no_grad():
        assert not v.T.requires_grad


def test_equal_axes_return_the_input_itself():
    t = px.ones([2, 3, 4], requires_grad=True)
    for same in (px.swapaxes(t, 1, 1), px.movedim(t, 1, -2)):
        assert same.requires_grad and same.grad_fn is None
        px.sum(same).backward()
    assert t.grad.tolist() == np.full((2, 3, 4), 2.0).tolist()
    with px.no_grad():
        assert not px.swapaxes(t, 1, 1).requires_grad
        assert not px.movedim(t, 0, 0).requires_grad


def test_reshape_of_a_transposed_value_records_contiguous_then_reshape():
    t = px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], requires_grad=True)
    y = px.reshape(px.t(t), [6])
    assert y.grad_fn == "reshape"
    y.backward(px.Tensor([1.0, 2.0, 3.0, 4.0, 5.0, 6.0]))
    assert t.grad.tolist() == [[1.0, 3.0, 5.0], [2.0, 4.0, 6.0]]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: px.flatten(px.ones([2, 3, 4]), 2, 1), ValueError, "flatten: dim range [2, 1] invalid for rank 3"),
        (lambda: px.flatten(px.ones([2, 3]), 2), ValueError, "flatten: dim range [2, 1] invalid for rank 2"),
        (lambda: px.squeeze(px.ones([1, 3]), 2), ValueError, "squeeze: dim 2 out of range for rank 2"),
        (lambda: px.squeeze(px.ones([1, 3, 1]), 1), ValueError, "squeeze: dim 1 has extent 3, expected 1"),
        (lambda: px.unsqueeze(px.ones([2, 3]), 3), ValueError, "unsqueeze: dim 3 out of range for rank 2"),
        (lambda: px.swapaxes(px.ones([2, 3]), -3, 0), ValueError, "swapaxes: axes -3, 0 out of range for rank 2"),
        (lambda: px.movedim(px.ones([2, 3]), 0, 2), ValueError, "movedim: source 0 / dest 2 out of range for rank 2"),
        (lambda: px.broadcast_to(px.ones([3, 1]), [4]), ValueError, "broadcast_to: target rank 1 must match input rank 2"),
        (lambda: px.t(px.ones([3])), Panic, "assertion `left == right` failed: transpose requires 2D tensor\n  left: 1\n right: 2"),
        (lambda: px.flip(px.ones([2, 2]), 2), Panic, "flip: axis 2 out of range for 2-D tensor"),
        (lambda: px.permute(px.ones([2, 3]), [0, 0]), Panic,
         "orlix-zuna permute validation failed: StorageError { reason: \"Duplicate axis 0 in transposition\" }"),
        (lambda: px.permute(px.ones([2, 3]), [1, 0, 2]), Panic,
         "orlix-zuna permute validation failed: ShapeMismatch { lhs: [2], rhs: [3] }"),
        (lambda: px.reshape(px.ones([6]), [4, 2]), Panic,
         "orlix-zuna reshape validation failed: ShapeMismatch { lhs: [6], rhs: [4, 2] }"),
        (lambda: px.broadcast_to(px.ones([3, 1]), [2, 4]), Panic,
         "broadcast_to: incompatible dimension at axis 0: input=3, target=2"),
        (lambda: px.tile(px.ones([2]), []), Panic, "tile: reps must be non-empty"),
        (lambda: px.diff(px.ones([2, 3]), 1, -3), ValueError, "diff: dim -3 out of range for rank 2"),
        (lambda: px.diff(px.Tensor([1.0, 4.0, 9.0, 16.0]), 5), ValueError, "diff: order n=5 exceeds dimension 0 extent 4"),
        (lambda: px.meshgrid([px.ones([2])], "IJ"), ValueError, 'meshgrid: indexing must be "ij" or "xy", got "IJ"'),
        (lambda: px.meshgrid([px.ones([2]), px.ones([2, 2])]), ValueError, "meshgrid: tensor 1 must be 1-D, got 2-D"),
        (lambda: px.broadcast_tensors([px.ones([2, 3]), px.ones([3, 2])]), ValueError,
         "broadcast_tensors: shapes [2, 3] and [3, 2] are incompatible"),
        (lambda: px.ones([2, 3]).transpose(0, 2), Panic, "transpose: dimensions out of bounds"),
    ],
)
def test_failures(call, exc, message):
    raises_exactly(call, exc, message)


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: px.flatten(px.ones([2, 3]), 0, -1), OverflowError),
        (lambda: px.flatten(px.ones([2, 3]), None), TypeError),
        (lambda: px.reshape(px.ones([6]), [-1, 2]), OverflowError),
        (lambda: px.reshape(px.ones([6]), "62"), TypeError),
        (lambda: px.squeeze(px.ones([1]), -1), OverflowError),
        (lambda: px.swapaxes(px.ones([2]), 0.0, 0), TypeError),
        (lambda: px.diff(px.ones([3]), -1), OverflowError),
        (lambda: px.tile(px.ones([3]), 2), TypeError),
        (lambda: px.meshgrid([px.ones([2]), 3]), TypeError),
        (lambda: px.meshgrid([px.ones([2])], 1), TypeError),
        (lambda: px.broadcast_tensors("ab"), TypeError),
    ],
)
def test_conversion_failures(call, exc):
    raises_exactly(call, exc)


class _IntLike:
    def __index__(self):
        return 2


@pytest.mark.parametrize(
    "shape, want",
    [
        ([2, 3], [2, 3]),
        ((3, 2), [3, 2]),
        ([6], [6]),
        ([1, 1, 1, 1, 2, 3], [1, 1, 1, 1, 2, 3]),  # more entries than a shape keeps in place
        ([True, 6], [1, 6]),
        ([np.int64(2), 3], [2, 3]),
        ([_IntLike(), 3], [2, 3]),
        (range(2, 4), [2, 3]),
        ([-1, 6], (OverflowError, "can't convert negative int to unsigned")),
        ((1, 2**63), (OverflowError, "extent 9223372036854775808 is too large: the largest is 9223372036854775807")),
        ([2, 2**64], OverflowError),
        ([2.0, 3], (TypeError, "argument 'shape': 'float' object cannot be interpreted as an integer")),
        ([2, "3"], TypeError),
        ((x for x in [6]), (TypeError, "argument 'shape': 'generator' object cannot be converted to 'Sequence'")),
        ([], Panic),
    ],
)
def test_reshape_shape_argument_forms(shape, want):
    """Every form of the shape argument, through the function, the method and view, on a dense value at
    offset 0, on one at a non-zero offset and on a strided one."""
    base = px.arange(0.0, 12.0)
    sources = [(px.reshape(base, [2, 6])[1], list(range(6, 12))),
               (px.arange(0.0, 6.0), list(range(6))),
               (px.t(px.reshape(base[0:6], [2, 3])), [0, 3, 1, 4, 2, 5])]
    for x, flat in sources:
        for call in (lambda: px.reshape(x, shape), lambda: x.reshape(shape), lambda: x.view(shape)):
            if isinstance(want, list):
                y = call()
                assert y.shape == want
                assert np.asarray(y.tolist()).reshape(-1).tolist() == flat
            elif isinstance(want, tuple):
                raises_exactly(call, *want)
            else:
                raises_exactly(call, want)


def test_diff_examples():
    v = px.Tensor([1.0, 4.0, 9.0, 16.0], requires_grad=True)
    assert px.diff(v).tolist() == [3.0, 5.0, 7.0]
    assert px.diff(v, 2).tolist() == [2.0, 2.0]
    assert px.diff(v, 4).shape == [0]
    m = px.ones([2, 3])
    assert px.diff(m).shape == [2, 2]
    assert px.diff(m, dim=0).shape == [1, 3]
    same = px.diff(v, 0)
    assert same.grad_fn is None and same.requires_grad
    with px.no_grad():
        assert not px.diff(v, 0).requires_grad


def test_tile_examples():
    v = px.Tensor([1.0, 2.0, 3.0])
    assert px.tile(v, [2]).tolist() == [1.0, 2.0, 3.0, 1.0, 2.0, 3.0]
    assert px.tile(v, [2, 1]).shape == [2, 3]
    assert px.tile(px.ones([2, 3]), [2]).shape == [2, 6]
    assert px.tile(v, [0]).shape == [0]


def test_meshgrid_examples():
    a, b = px.Tensor([1.0, 2.0]), px.Tensor([3.0, 4.0, 5.0])
    ga, gb = px.meshgrid([a, b])
    assert ga.shape == gb.shape == [2, 3]
    xa, xb = np.meshgrid([1.0, 2.0], [3.0, 4.0, 5.0], indexing="ij")
    assert ga.tolist() == xa.tolist() and gb.tolist() == xb.tolist()
    ya, yb = px.meshgrid([a, b], "xy")
    na, nb = np.meshgrid([1.0, 2.0], [3.0, 4.0, 5.0], indexing="xy")
    assert ya.tolist() == na.tolist() and yb.tolist() == nb.tolist()
    three = px.meshgrid([px.ones([2]), px.ones([3]), px.ones([4])], "xy")
    assert [g.shape for g in three] == [[3, 2, 4]] * 3
    assert px.meshgrid([]) == []
    (one,) = px.meshgrid([a], "xy")
    assert one.tolist() == [1.0, 2.0]
    # A strided vector is read in its own order; grids never require gradients.
    col = px.t(px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]))[0]
    r = px.ones([2], requires_grad=True)
    g1, g2 = px.meshgrid([col, r])
    assert g1.tolist() == [[1.0, 1.0], [4.0, 4.0]]
    assert not g2.requires_grad


def test_broadcast_tensors_examples():
    out = px.broadcast_tensors([px.ones([3]), px.ones([2, 1]), px.ones([1])])
    assert [o.shape for o in out] == [[2, 3]] * 3
    assert [o.shape for o in px.broadcast_tensors([px.ones([3]), px.ones([1, 3])])] == [[1, 3], [1, 3]]
    assert [o.shape for o in px.broadcast_tensors([px.ones([1]), px.ones([0])])] == [[0], [0]]
    assert px.broadcast_tensors([]) == []
    # Stretched values are the tensor plus zeros: a negative zero comes out positive.
    z = px.Tensor([-0.0])
    stretched, kept = px.broadcast_tensors([z, px.Tensor([-0.0, -0.0])])
    assert math.copysign(1.0, stretched.tolist()[0]) == 1.0
    assert math.copysign(1.0, kept.tolist()[0]) == -1.0
    t = px.Tensor([1.0, 2.0, 3.0], requires_grad=True)
    (same,) = px.broadcast_tensors([t])
    assert same.grad_fn is None and same.requires_grad
    wide, _ = px.broadcast_tensors([t, px.ones([2, 3])])
    px.sum(wide).backward()
    assert t.grad.tolist() == [2.0, 2.0, 2.0]


def test_no_grad_drops_every_history():
    t = px.ones([2, 3], requires_grad=True)
    with px.no_grad():
        results = [px.t(t), px.flip(t, 0), px.flatten(t), px.permute(t, [1, 0]), px.reshape(t, [6]),
                   px.squeeze(t), px.unsqueeze(t, 0), px.broadcast_to(t, [2, 3]), px.diff(t), px.tile(t, [2]),
                   t.T, t.view([6]), t.repeat([1, 2])]
    assert not any(r.requires_grad for r in results)
