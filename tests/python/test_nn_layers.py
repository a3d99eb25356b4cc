"""The layer classes: deterministic starts, forwards against numpy, gradients by finite differences, the
housekeeping members of the layer pattern and their failures."""
import math

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, tensor_numeric_grad

RNG = np.random.default_rng(20)


def T(values, requires_grad=False):
    return px.Tensor(np.asarray(values, dtype=np.float64).tolist(), requires_grad=requires_grad)


def randomise(*tensors):
    """Gives parameters distinct values (their objects, grad slots and shapes stay)."""
    for t in tensors:
        t.data = T(RNG.uniform(-0.8, 0.8, size=t.shape))


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


# ---- numpy references ---------------------------------------------------------------------------------------

def ref_linear(x, w, b):
    y = x @ w.T
    return y if b is None else y + b


def ref_lstm(x, h, c, w_ih, w_hh, b_ih, b_hh):
    g = ref_linear(x, w_ih, b_ih) + ref_linear(h, w_hh, b_hh)
    i, f, gg, o = np.split(g, 4, axis=-1)
    c2 = sigmoid(f) * c + sigmoid(i) * np.tanh(gg)
    return sigmoid(o) * np.tanh(c2), c2


def ref_gru(x, h, w_ih, w_hh, b_ih, b_hh):
    gi, gh = ref_linear(x, w_ih, b_ih), ref_linear(h, w_hh, b_hh)
    i0, i1, i2 = np.split(gi, 3, axis=-1)
    h0, h1, h2 = np.split(gh, 3, axis=-1)
    r, z = sigmoid(i0 + h0), sigmoid(i1 + h1)
    n = np.tanh(i2 + r * h2)
    return (1 - z) * n + z * h


def ref_rnn(x, h, w_ih, w_hh, b_ih, b_hh, relu):
    a = ref_linear(x, w_ih, b_ih) + ref_linear(h, w_hh, b_hh)
    return np.maximum(a, 0) if relu else np.tanh(a)


def opt(t):
    return None if t is None else arr(t)


# ---- one table drives values and gradients --------------------------------------------------------------------
# name -> (build layer, input specs, run(layer, *inputs) -> Tensor, numpy reference(layer, *arrays) or None)
# An input spec is a shape (uniform values in [-1, 1), requiring gradients) or a fixed list of row numbers.

def lstm_sum(cell, x, h, c):
    hn, cn = cell.step(x, h, c)
    return hn + cn


def ref_bilinear(x1, x2, w, b):
    out = np.einsum("ni,kij,nj->nk", x1, w, x2)
    return out if b is None else out + b


def ref_bags(table, idx, offsets, reduce):
    ends = list(offsets[1:]) + [len(idx)]
    return np.stack([reduce(table[idx[s:e]], axis=0) for s, e in zip(offsets, ends)])


BAG_INDICES = [1, 2, 4, 2, 0, 3, 3]
BAG_OFFSETS = [0, 3, 5]


def bag_case(mode, reduce):
    return (lambda: px.EmbeddingBag(5, 3, mode), [BAG_INDICES],
            lambda l, i: l.forward_with_offsets(BAG_INDICES, BAG_OFFSETS),
            lambda l, i: ref_bags(arr(l.weight), np.array(BAG_INDICES), BAG_OFFSETS, reduce))


LAYERS = {
    "linear": (lambda: px.Linear(3, 2), [(4, 3)], lambda l, x: l.forward(x),
               lambda l, x: ref_linear(x, arr(l.weight), arr(l.bias))),
    "linear_rank3_no_bias": (lambda: px.Linear(3, 2, bias=False), [(2, 2, 3)], lambda l, x: l.forward(x),
                             lambda l, x: ref_linear(x, arr(l.weight), None)),
    "bilinear": (lambda: px.Bilinear(3, 2, 2), [(4, 3), (4, 2)], lambda l, a, b: l.bilinear_forward(a, b),
                 lambda l, a, b: ref_bilinear(a, b, arr(l.weight), arr(l.bias))),
    "bilinear_no_bias": (lambda: px.Bilinear(2, 3, 1, bias=False), [(3, 2), (3, 3)],
                         lambda l, a, b: l.bilinear_forward(x1=a, x2=b),
                         lambda l, a, b: ref_bilinear(a, b, arr(l.weight), None)),
    "embedding": (lambda: px.Embedding(5, 3), [[[1, 4, 1], [0, 2, 1]]], lambda l, i: l.forward(i),
                  lambda l, i: arr(l.weight)[i.astype(int)]),
    "bag_sum": bag_case("sum", np.sum),
    "bag_mean": bag_case("mean", np.mean),
    "bag_max": bag_case("max", np.max),
    "lstm": (lambda: px.LSTMCell(3, 2), [(4, 3), (4, 2), (4, 2)], lstm_sum,
             lambda l, x, h, c: sum(ref_lstm(x, h, c, arr(l.w_ih), arr(l.w_hh), arr(l.b_ih), arr(l.b_hh)))),
    "lstm_no_bias": (lambda: px.LSTMCell(2, 2, bias=False), [(3, 2), (3, 2), (3, 2)], lstm_sum,
                     lambda l, x, h, c: sum(ref_lstm(x, h, c, arr(l.w_ih), arr(l.w_hh), None, None))),
    "gru": (lambda: px.GRUCell(3, 2), [(4, 3), (4, 2)], lambda l, x, h: l.step(x, h),
            lambda l, x, h: ref_gru(x, h, arr(l.w_ih), arr(l.w_hh), arr(l.b_ih), arr(l.b_hh))),
    "gru_no_bias": (lambda: px.GRUCell(3, 2, bias=False), [(2, 3), (2, 2)], lambda l, x, h: l.step(x, h),
                    lambda l, x, h: ref_gru(x, h, arr(l.w_ih), arr(l.w_hh), None, None)),
    "rnn_tanh": (lambda: px.RNNCell(3, 2), [(4, 3), (4, 2)], lambda l, x, h: l.step(x, h),
                 lambda l, x, h: ref_rnn(x, h, arr(l.w_ih), arr(l.w_hh), arr(l.b_ih), arr(l.b_hh), False)),
    "rnn_relu_rank3": (lambda: px.RNNCell(3, 2, "relu"), [(2, 3, 3), (2, 3, 2)], lambda l, x, h: l.step(x, h),
                       lambda l, x, h: ref_rnn(x, h, arr(l.w_ih), arr(l.w_hh), arr(l.b_ih), arr(l.b_hh), True)),
    "bidirectional": (lambda: px.Bidirectional(2, 3), [(2, 4, 2)], lambda l, x: l.forward(x), None),
    "sinusoidal": (lambda: px.SinusoidalEncoding(5, 4), [(2, 3, 4)], lambda l, x: l.forward(x), None),
}


def make_input(spec):
    if isinstance(spec, tuple):
        return T(RNG.uniform(-1.0, 1.0, size=spec), requires_grad=True)
    return T(spec)


def layer_parameters(layer):
    return layer.parameters() if hasattr(layer, "parameters") else []


@pytest.mark.parametrize("name", sorted(LAYERS))
def test_forward_values_and_gradients_reach_every_parameter(name):
    build, specs, run, ref = LAYERS[name]
    layer = build()
    params = layer_parameters(layer)
    randomise(*params)
    inputs = [make_input(s) for s in specs]
    out = run(layer, *inputs)
    if ref is not None:
        np.testing.assert_allclose(arr(out), ref(layer, *[arr(t) for t in inputs]), rtol=1e-13, atol=1e-14)
    out.backward()
    for t in params + [t for t in inputs if t.requires_grad]:
        expected = tensor_numeric_grad(lambda: run(layer, *inputs), t)
        np.testing.assert_allclose(arr(t.grad), expected, rtol=1e-6, atol=1e-8)
    # Inside no_grad nothing is recorded and no gradient moves.
    before = [arr(p.grad) for p in params]
    with px.no_grad():
        quiet = run(layer, *inputs)
    assert not quiet.requires_grad and quiet.grad_fn is None
    assert all((arr(p.grad) == b).all() for p, b in zip(params, before))
    # zero_grad clears every gradient and keeps the shapes.
    if params:
        assert layer.zero_grad() is None
    for p in params:
        assert p.grad.shape == p.shape and not arr(p.grad).any()


# ---- Linear ------------------------------------------------------------------------------------------------

def test_linear_start_attributes_and_parameters():
    lin = px.Linear(3, 2)
    assert lin.weight.shape == [2, 3] and lin.weight.tolist() == [[1.0] * 3] * 2
    assert lin.bias.tolist() == [0.0, 0.0]
    assert lin.weight is lin.weight and lin.weight.requires_grad and lin.weight.grad_fn is None
    p1, p2 = lin.parameters(), lin.parameters()
    assert p1 == [lin.weight, lin.bias] and p1[0] is lin.weight and p1 is not p2
    assert lin.forward(T([[1.0, 2.0, 3.0]])).tolist() == [[6.0, 6.0]]
    no_bias = px.Linear(3, 2, bias=False)
    assert no_bias.bias is None and no_bias.parameters() == [no_bias.weight]
    assert repr(no_bias.state_dict()) == 'StateDict(keys=["weight"])'
    with pytest.raises(AttributeError):
        lin.weight = T([1.0])
    assert px.Linear(0, 0).weight.shape == [0, 0]
    # A layer that never received gradients still zero-fills its buffers.
    assert px.Linear(2, 2).zero_grad() is None


@pytest.mark.parametrize("call, exc, text", [
    (lambda: px.Linear(-1, 2), OverflowError, None),
    (lambda: px.Linear(2.5, 2), TypeError, "argument 'in_features'"),
    (lambda: px.Linear(2, 2, 1), TypeError, "argument 'bias'"),
    (lambda: px.Linear(2), TypeError, "Linear.__new__() missing 1 required positional argument: 'out_features'"),
    (lambda: px.Linear(3, 2).forward(T([1.0, 2.0, 3.0])), px.PanicException,
     "Linear input must have rank >= 2, got shape [3]"),
    (lambda: px.Linear(4, 2).forward(T([[1.0, 2.0, 3.0]] * 2)), px.PanicException,
     "assertion `left == right` failed: Linear input last dimension must equal in_features\n  left: 3\n right: 4"),
    (lambda: px.Linear(3, 2).forward([1.0]), TypeError, "argument 'input'"),
    (lambda: px.Linear(3, 2).load_state_dict({}), TypeError, "argument 'state_dict'"),
])
def test_linear_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert text in str(info.value)


# ---- state_dict / load_state_dict ------------------------------------------------------------------------------

def test_state_dict_is_a_snapshot_and_round_trips():
    src, dst = px.Linear(3, 2), px.Linear(3, 2)
    randomise(src.weight, src.bias)
    sd = src.state_dict()
    w_before = arr(src.weight)
    src.weight.fill_(0.0)
    np.testing.assert_array_equal(arr(sd.get("weight")), w_before)  # later writes do not show
    weight_obj, grad_shape = dst.weight, dst.weight.grad.shape
    assert dst.load_state_dict(sd) is None
    assert dst.weight is weight_obj and dst.weight.requires_grad and dst.weight.grad.shape == grad_shape
    np.testing.assert_array_equal(arr(dst.weight), w_before)
    np.testing.assert_array_equal(arr(dst.bias), arr(sd.get("bias")))
    x = T(RNG.uniform(size=(2, 3)))
    np.testing.assert_allclose(arr(dst.forward(x)), ref_linear(arr(x), w_before, arr(sd.get("bias"))), rtol=1e-14)
    # An empty dictionary and foreign keys change nothing; a missing key leaves its tensor.
    dst.load_state_dict(px.StateDict())
    partial = px.StateDict()
    partial.insert("bias", T([5.0, 6.0]))
    partial.insert("other", T([1.0]))
    dst.load_state_dict(partial)
    assert dst.bias.tolist() == [5.0, 6.0]
    np.testing.assert_array_equal(arr(dst.weight), w_before)
    # A layer without bias never looks at "bias".
    nb = px.Linear(3, 2, bias=False)
    nb.load_state_dict(partial)
    assert nb.bias is None and nb.weight.tolist() == [[1.0] * 3] * 2


def test_failed_load_changes_nothing():
    lin = px.Linear(3, 2)
    bad = px.StateDict()
    bad.insert("weight", T(np.full((2, 3), 7.0)))  # fine
    bad.insert("bias", T(np.zeros((5,))))  # wrong shape: checked before the weight is installed
    with pytest.raises(ValueError) as info:
        lin.load_state_dict(bad)
    assert str(info.value) == "Linear.load_state_dict: 'bias' has shape [5], expected [2]"
    assert lin.weight.tolist() == [[1.0] * 3] * 2 and lin.bias.tolist() == [0.0, 0.0]
    wrong = px.StateDict()
    wrong.insert("weight", T(np.ones((5, 7))))
    with pytest.raises(ValueError, match=r"'weight' has shape \[5, 7\], expected \[2, 3\]"):
        lin.load_state_dict(wrong)
    assert lin.weight.shape == [2, 3]


class Reenter:
    """A float argument whose conversion runs Python code while the call holds its borrows."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 0.0


def test_parameter_borrow_conflicts_panic_and_change_nothing():
    lin = px.Linear(2, 2)
    x = T([[1.0, 2.0]])
    # fill_ holds the weight exclusively while it converts its value.
    for reader in (lambda: lin.forward(x), lin.zero_grad, lin.state_dict):
        with pytest.raises(px.PanicException, match="^Already mutably borrowed"):
            lin.weight.fill_(Reenter(reader))
    good = px.StateDict()
    good.insert("weight", T([[3.0, 3.0], [3.0, 3.0]]))
    good.insert("bias", T([4.0, 4.0]))
    # clamp holds the bias shared while it converts min_val: the load cannot take it exclusively, and the weight,
    # free to be written, is not written either.
    with pytest.raises(px.PanicException, match="^Already borrowed"):
        px.clamp(lin.bias, Reenter(lambda: lin.load_state_dict(good)), 1.0)
    assert lin.weight.tolist() == [[1.0, 1.0], [1.0, 1.0]] and lin.bias.tolist() == [0.0, 0.0]
    lin.load_state_dict(good)
    assert lin.bias.tolist() == [4.0, 4.0]


# ---- Dropout -----------------------------------------------------------------------------------------------

def test_dropout_modes_and_mask():
    d = px.Dropout()
    assert (d.p, d.seed, d.is_training) == (0.5, 42, True)
    assert px.Dropout(0.2).p == 0.2 and px.Dropout(p=0.2).p == 0.2
    ones = T([1.0, 1.0, 1.0, 1.0])
    assert d.forward(ones).tolist() == [0.0, 2.0, 2.0, 0.0]  # draws 2.5e-9, 0.625, 0.543, 0.157
    x = T(RNG.uniform(size=(3, 5)), requires_grad=True)
    y1, y2 = d.forward(x), d.forward(x)
    np.testing.assert_array_equal(arr(y1), arr(y2))
    assert set(np.unique(arr(y1) / arr(x))) <= {0.0, 2.0}
    assert y1.grad_fn == "dropout"
    y1.backward()
    np.testing.assert_array_equal(arr(x.grad), arr(y1) / arr(x))
    d.eval()
    assert d.is_training is False
    e = d.forward(x)
    assert e.tolist() == x.tolist() and e.grad_fn is None and e.requires_grad
    with px.no_grad():
        assert not d.forward(x).requires_grad
    d.train()
    assert d.is_training
    d.train(False)
    assert not d.is_training
    with pytest.raises(TypeError, match="'mode'"):
        d.train(1)
    assert px.Dropout(0.0).forward(x).grad_fn is None
    assert px.Dropout(1.5).forward(ones).tolist() == [0.0] * 4
    np.testing.assert_allclose(px.Dropout(-0.5).forward(ones).tolist(), [1 / 1.5] * 4)
    with pytest.raises(TypeError, match="'p'"):
        px.Dropout(None)


def test_dropout_housekeeping_is_empty():
    d = px.Dropout()
    assert d.parameters() == [] and d.zero_grad() is None
    assert repr(d.state_dict()) == "StateDict(keys=[])"
    full = px.Linear(2, 2).state_dict()
    assert d.load_state_dict(full) is None
    with pytest.raises(TypeError, match="'_state_dict'"):
        d.load_state_dict(1)
    with pytest.raises(px.PanicException, match="^orlix-zuna shape function generation failed"):
        d.forward(px.zeros([1] * 7))


# ---- Embedding and EmbeddingBag -------------------------------------------------------------------------------

def test_embedding_start_lookup_and_padding_row():
    e = px.Embedding(5, 4, padding_idx=2)
    assert (e.num_embeddings, e.embedding_dim, e.padding_idx) == (5, 4, 2)
    w = arr(e.weight)
    assert (w[2] == 0.0).all() and (np.delete(w, 2, axis=0) == 1.0).all()
    assert px.Embedding(3, 2).padding_idx is None and px.Embedding(3, 2, padding_idx=2).padding_idx == 2
    randomise(e.weight)
    idx = T([[2.0, 4.0, 4.0], [0.0, 2.0, 1.0]])
    for _ in range(2):
        e.forward(idx).backward()
    g = arr(e.weight.grad)
    assert (g[2] == 0.0).all()  # the padding row never receives gradient
    np.testing.assert_array_equal(g[4], [4.0] * 4)  # named twice, two passes
    np.testing.assert_array_equal(g[[0, 1]], np.full((2, 4), 2.0))
    # The output shows whatever the table holds in the padding row.
    np.testing.assert_array_equal(arr(e.forward(T([2.0]))), arr(e.weight)[[2]])


def test_embedding_row_numbers_and_shapes():
    e = px.Embedding(4, 3)
    randomise(e.weight)
    w = arr(e.weight)
    got = arr(e.forward(T([2.9, -0.5, float("nan"), -0.0])))
    np.testing.assert_array_equal(got, w[[2, 0, 0, 0]])
    assert e.forward(T([[1.0, 2.0, 3.0], [0.0, 0.0, 1.0]])).shape == [2, 3, 3]
    base = T([[1.0, 2.0], [3.0, 0.0], [2.0, 2.0]])
    np.testing.assert_array_equal(arr(e.forward(base[1:3])), w[arr(base)[1:3].astype(int)])  # a view at an offset
    np.testing.assert_array_equal(arr(e.forward(base.T)), w[arr(base).T.astype(int)])  # a transposed view
    assert e.forward(px.zeros([0, 2])).shape == [0, 2, 3]
    scalar_index = px.Tensor([3.0])[0]
    assert e.forward(scalar_index).shape == [3]
    assert px.Embedding(3, 0).forward(T([2.0, 1.0])).shape == [2, 0]
    with px.no_grad():
        assert not e.forward(T([1.0])).requires_grad
    plain = px.Embedding(4, 3)
    plain.weight.requires_grad_(False)
    assert not plain.forward(T([1.0])).requires_grad


@pytest.mark.parametrize("call, exc, text", [
    (lambda: px.Embedding(4, 3).forward(T([-1.0])), px.PanicException, "Embedding index -1 out of bounds [0, 4)"),
    (lambda: px.Embedding(4, 3).forward(T([1e300])), px.PanicException,
     "Embedding index 9223372036854775807 out of bounds [0, 4)"),
    (lambda: px.Embedding(4, 3).forward(T([4.0])), px.PanicException, "Embedding index 4 out of bounds [0, 4)"),
    (lambda: px.Embedding(4, 3, padding_idx=4), px.PanicException,
     "Embedding::with_padding_idx: padding_idx 4 out of bounds [0, 4)"),
    (lambda: px.Embedding(0, 3, padding_idx=0), px.PanicException,
     "Embedding::with_padding_idx: padding_idx 0 out of bounds [0, 0)"),
    (lambda: px.Embedding(-1, 3), OverflowError, None),
    (lambda: px.Embedding(4, 3).forward([1.0]), TypeError, "argument 'input': 'list' object cannot be converted"),
])
def test_embedding_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value).startswith(text)


def test_embedding_state_keeps_sizes_consistent():
    e = px.Embedding(4, 3, padding_idx=1)
    sd = e.state_dict()
    assert repr(sd) == 'StateDict(keys=["weight"])'
    other = px.StateDict()
    other.insert("weight", px.ones([6, 2]))
    with pytest.raises(ValueError, match=r"^Embedding.load_state_dict: 'weight' has shape \[6, 2\], expected \[4, 3\]$"):
        e.load_state_dict(other)
    assert e.weight.shape == [4, 3] and (e.num_embeddings, e.embedding_dim) == (4, 3)
    bag = px.EmbeddingBag(4, 3)
    with pytest.raises(ValueError, match="EmbeddingBag.load_state_dict"):
        bag.load_state_dict(other)
    assert bag.weight.shape == [4, 3]
    same = px.StateDict()
    same.insert("weight", T(np.arange(12.0).reshape(4, 3)))
    bag.load_state_dict(same)
    assert bag.forward_with_offsets([3, 0]).tolist() == [[9.0, 11.0, 13.0]]


def state_of_table(table):
    sd = px.StateDict()
    sd.insert("weight", T(table))
    return sd


def test_embedding_bag_worked_examples():
    idx, offsets = T([1, 2, 4, 5, 4, 3, 2, 9]), T([0, 4])
    for mode, row in [("sum", 4.0), ("mean", 1.0), ("max", 1.0)]:
        bag = px.EmbeddingBag(10, 3, mode)
        assert bag.mode == mode and (bag.num_embeddings, bag.embedding_dim) == (10, 3)
        assert bag.forward(idx, offsets).tolist() == [[row] * 3] * 2
        # an empty middle bag is a row of zeros in every mode (no NaN, no -inf)
        assert bag.forward(T([1, 2, 3, 4]), T([0, 2, 2])).tolist()[1] == [0.0] * 3
        assert bag.forward_with_offsets([1, 2, 3, 4], [0, 4]).tolist()[1] == [0.0] * 3
    bag = px.EmbeddingBag(10, 3)
    assert px.EmbeddingBag(3, 2).mode == "sum"
    assert bag.forward(T([[1, 2, 3], [4, 5, 6]])).tolist() == [[3.0] * 3] * 2  # one bag per row
    assert bag.forward(T([[9, 9, 9], [1, 2, 3], [4, 5, 6]])[1:3]).tolist() == [[3.0] * 3] * 2  # a view at an offset
    counted = px.EmbeddingBag(10, 3)
    counted.load_state_dict(state_of_table(np.arange(30.0).reshape(10, 3)))
    np.testing.assert_array_equal(arr(counted.forward(T([[1, 2], [3, 4], [5, 6]]).T)), [[27, 30, 33], [36, 39, 42]])
    assert bag.forward(px.zeros([2, 0])).tolist() == [[0.0] * 3] * 2
    assert bag.forward(px.zeros([0])).tolist() == [[0.0] * 3]
    assert bag.forward(T([[[1, 2], [3, 4]]]), T([0, 1])).tolist() == [[1.0] * 3, [3.0] * 3]  # 3-D used flat
    # offsets [2, 3]: positions before 2 are in no bag, but still checked and gathered
    assert bag.forward(T([1, 2, 3, 4]), T([2, 3])).tolist() == [[1.0] * 3, [1.0] * 3]
    with pytest.raises(px.PanicException, match="index 10 out of bounds"):
        bag.forward(T([10, 2, 3]), T([2]))
    assert bag.forward(T([-0.0, 1.0])).tolist() == [[2.0] * 3]


def test_embedding_bag_max_shares_gradient_among_ties():
    bag = px.EmbeddingBag(4, 2, "max")
    bag.forward_with_offsets([1, 1, 2], [0, 2]).backward()
    np.testing.assert_array_equal(arr(bag.weight.grad), [[0, 0], [1.0, 1.0], [1, 1], [0, 0]])
    table = px.StateDict()
    table.insert("weight", T([[0.0, 0.0], [1.0, 5.0], [3.0, 2.0], [0.0, 0.0]]))
    bag.load_state_dict(table)
    bag.zero_grad()
    bag.forward_with_offsets([1, 2]).backward()
    np.testing.assert_array_equal(arr(bag.weight.grad), [[0, 0], [0, 1], [1, 0], [0, 0]])


@pytest.mark.parametrize("call, exc, text", [
    (lambda: px.EmbeddingBag(4, 2, "Sum"), ValueError, "EmbeddingBag mode must be one of: sum, mean, max"),
    (lambda: px.EmbeddingBag(4, 2, "sum "), ValueError, "EmbeddingBag mode must be one of: sum, mean, max"),
    (lambda: px.EmbeddingBag(4, 2, 3), TypeError, "argument 'mode'"),
    (lambda: px.EmbeddingBag(4, 2).forward(T([1.0, 1.5])), ValueError,
     "EmbeddingBag.forward: indices[1] must be a non-negative integer, got 1.5"),
    (lambda: px.EmbeddingBag(4, 2).forward(T([-1.0])), ValueError,
     "EmbeddingBag.forward: indices[0] must be a non-negative integer, got -1"),
    (lambda: px.EmbeddingBag(4, 2).forward(T([1.0]), T([0.0, float("inf")])), ValueError,
     "EmbeddingBag.forward: offsets[1] must be a non-negative integer, got inf"),
    (lambda: px.EmbeddingBag(4, 2).forward(T([float("nan")])), ValueError,
     "EmbeddingBag.forward: indices[0] must be a non-negative integer, got NaN"),
    (lambda: px.EmbeddingBag(4, 2).forward(T([1e20 + 0.5, -1e-7])), ValueError,
     "EmbeddingBag.forward: indices[1] must be a non-negative integer, got -0.0000001"),
    (lambda: px.EmbeddingBag(4, 2).forward(T([[[1.0]]])), ValueError,
     "EmbeddingBag.forward: expected 1-D input with offsets or 2-D input without offsets, got 3-D input"),
    (lambda: px.EmbeddingBag(4, 2).forward(T([[[1.5]]])), ValueError, "EmbeddingBag.forward: indices[0]"),
    (lambda: px.EmbeddingBag(4, 2).forward(T([1.0]), [0]), TypeError, "argument 'offsets'"),
    (lambda: px.EmbeddingBag(4, 2).forward(T([4.0, 9.0]), T([0.0, 9.0])), px.PanicException,
     "EmbeddingBag::forward_with_offsets: index 4 out of bounds [0, 4)"),
    (lambda: px.EmbeddingBag(4, 2).forward(px.zeros([0, 3])), px.PanicException,
     "EmbeddingBag::forward_with_offsets: offsets must be non-empty when provided"),
    (lambda: px.EmbeddingBag(4, 2).forward_with_offsets([1, 2], []), px.PanicException,
     "EmbeddingBag::forward_with_offsets: offsets must be non-empty when provided"),
    (lambda: px.EmbeddingBag(4, 2).forward_with_offsets([1, 2], [1, 0]), px.PanicException,
     "EmbeddingBag::forward_with_offsets: offsets must be non-decreasing"),
    (lambda: px.EmbeddingBag(4, 2).forward_with_offsets([1, 2, 3, 0], [0, 5]), px.PanicException,
     "EmbeddingBag::forward_with_offsets: offset out of bounds for indices length"),
    (lambda: px.EmbeddingBag(4, 2).forward_with_offsets("12"), TypeError, "argument 'indices'"),
    (lambda: px.EmbeddingBag(4, 2).forward_with_offsets([1, -1]), OverflowError, None),
])
def test_embedding_bag_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value).startswith(text)


# ---- Bilinear ----------------------------------------------------------------------------------------------

def test_bilinear_start_and_worked_example():
    b = px.Bilinear(4, 3, 2)
    w = arr(b.weight)
    assert w.shape == (2, 4, 3) and b.bias.tolist() == [0.0, 0.0]
    assert w.ravel()[:3].tolist() == [-0.2106868451842937, 0.3695596538391419, 0.3798785633871449]
    assert np.abs(w).max() < 0.6546536707079771
    assert np.array_equal(arr(px.Bilinear(4, 3, 2).weight), w)
    x1, x2 = T(RNG.uniform(size=(5, 4)), True), T(RNG.uniform(size=(5, 3)), True)
    out = b.bilinear_forward(x1, x2)
    assert out.shape == [5, 2]
    out.backward()
    np.testing.assert_allclose(arr(b.weight.grad), np.einsum("ni,nj->ij", arr(x1), arr(x2))[None].repeat(2, 0),
                               rtol=1e-13)
    assert b.bias.grad.tolist() == [5.0, 5.0]
    b.bilinear_forward(x1, x2).backward()
    assert b.bias.grad.tolist() == [10.0, 10.0]
    bare = px.Bilinear(4, 3, 2, bias=False)
    assert bare.bias is None and len(bare.parameters()) == 1
    assert repr(bare.state_dict()) == 'StateDict(keys=["weight"])'
    with px.no_grad():
        assert not b.bilinear_forward(x1, x2).requires_grad


@pytest.mark.parametrize("x1, x2, text", [
    ((5, 4, 1), (5, 3), "assertion `left == right` failed: bilinear: x1 must be rank-2 [batch, in1]\n  left: 3\n right: 2"),
    ((5, 4), (6, 3), "assertion `left == right` failed: bilinear: x1/x2 batch mismatch\n  left: 5\n right: 6"),
    ((5, 5), (5, 3), "assertion `left == right` failed: bilinear: weight in1 dimension must match x1 feature "
                     "dimension\n  left: 5\n right: 4"),
    ((5, 4), (5, 2), "bilinear: weight in2 dimension must match x2 feature dimension"),
])
def test_bilinear_layer_checks(x1, x2, text):
    with pytest.raises(px.PanicException) as info:
        px.Bilinear(4, 3, 2).bilinear_forward(px.ones(list(x1)), px.ones(list(x2)))
    assert text in str(info.value)


def test_bilinear_zero_outputs_and_load():
    with pytest.raises(px.PanicException, match="^cat: inputs must be non-empty$"):
        px.Bilinear(4, 3, 0).bilinear_forward(px.ones([2, 4]), px.ones([2, 3]))
    b = px.Bilinear(4, 3, 2)
    sd = px.StateDict()
    sd.insert("weight", px.ones([3, 4, 3]))
    with pytest.raises(ValueError, match=r"'weight' has shape \[3, 4, 3\], expected \[2, 4, 3\]"):
        b.load_state_dict(sd)
    assert b.weight.shape == [2, 4, 3]


# ---- Bidirectional -------------------------------------------------------------------------------------------

def test_bidirectional_worked_examples():
    bi = px.Bidirectional(1, 1)
    np.testing.assert_allclose(arr(bi.forward(T([[[1.0]]]))), [[[0.369606352936, 0.369606352936]]], rtol=1e-11)
    assert bi.forward(px.zeros([2, 3, 1])).tolist() == [[[0.0, 0.0]] * 3] * 2
    x = T(RNG.uniform(-1, 1, size=(2, 3, 2)))
    wide = px.Bidirectional(2, 3)
    y = arr(wide.forward(x))
    cell = px.LSTMCell(2, 3)
    zero = px.zeros([2, 3])
    first = arr(cell.step(T(arr(x)[:, 0]), zero, zero)[0])
    last = arr(cell.step(T(arr(x)[:, 2]), zero, zero)[0])
    np.testing.assert_allclose(y[:, 0, :3], first, rtol=1e-14)
    np.testing.assert_allclose(y[:, 2, 3:], last, rtol=1e-14)
    assert not np.allclose(y[:, :, :3], y[:, :, 3:])
    # extra features are ignored
    extra = T(np.concatenate([arr(x), np.full((2, 3, 2), 9.0)], axis=2))
    np.testing.assert_array_equal(arr(wide.forward(extra)), y)
    for attr in ("parameters", "zero_grad", "state_dict", "load_state_dict"):
        assert not hasattr(wide, attr)


@pytest.mark.parametrize("shape, text", [
    ([2, 3], "ranges.len() != ndim"),
    ([4], "index out of bounds: the len is 1 but the index is 1"),
    ([2, 0, 2], "cat: inputs must be non-empty"),
    ([2, 3, 1], "slice [0..2) out of dim 2=1"),
    ([1, 2, 2, 1], "ranges.len() != ndim"),
])
def test_bidirectional_refusals(shape, text):
    with pytest.raises(px.PanicException) as info:
        px.Bidirectional(2, 3).forward(px.ones(shape))
    assert text in str(info.value)


# ---- recurrent cells ---------------------------------------------------------------------------------------

def test_cell_worked_examples():
    z = lambda *s: px.zeros(list(s))  # noqa: E731
    h, c = px.LSTMCell(3, 2).step(z(4, 3), z(4, 2), z(4, 2))
    assert h.tolist() == [[0.0, 0.0]] * 4 and c.tolist() == [[0.0, 0.0]] * 4
    h, c = px.LSTMCell(3, 2).step(z(1, 3), z(1, 2), px.ones([1, 2]))
    np.testing.assert_allclose(arr(c), 0.5)
    np.testing.assert_allclose(arr(h), 0.5 * math.tanh(0.5), rtol=1e-15)
    out = px.LSTMCell(1, 1).step(T([[1.0]]), T([[0.0]]), T([[0.0]]))
    assert isinstance(out, tuple)
    np.testing.assert_allclose([out[0].item(), out[1].item()], [0.369606352936, 0.556769941146], rtol=1e-11)
    np.testing.assert_allclose(px.GRUCell(1, 1).step(T([[0.0]]), T([[1.0]])).item(), 0.898800718306, rtol=1e-11)
    assert px.GRUCell(3, 2).step(z(2, 3), z(2, 2)).tolist() == [[0.0, 0.0]] * 2
    np.testing.assert_allclose(px.RNNCell(1, 1).step(T([[1.0]]), T([[0.0]])).item(), 0.761594155956, rtol=1e-11)
    relu = px.RNNCell(1, 1, nonlinearity="relu")
    assert relu.step(T([[-2.0]]), T([[0.0]])).tolist() == [[0.0]]
    assert relu.step(T([[3.0]]), T([[0.0]])).tolist() == [[3.0]]


@pytest.mark.parametrize("cls, gates", [(px.LSTMCell, 4), (px.GRUCell, 3), (px.RNNCell, 1)])
def test_cell_attributes_and_broadcast_state(cls, gates):
    cell = cls(3, 2)
    assert cell.w_ih.shape == [2 * gates, 3] and cell.w_hh.shape == [2 * gates, 2]
    assert cell.b_ih.shape == [2 * gates] and cell.b_hh.shape == [2 * gates]
    assert cell.parameters() == [cell.w_ih, cell.w_hh, cell.b_ih, cell.b_hh]
    bare = cls(3, 2, bias=False)
    assert bare.b_ih is None and bare.b_hh is None and len(bare.parameters()) == 2
    x, h = px.ones([5, 3]), px.ones([1, 2])
    args = (x, h, px.ones([2])) if cls is px.LSTMCell else (x, h)
    out = cell.step(*args)
    for t in out if isinstance(out, tuple) else (out,):
        assert t.shape == [5, 2]
    for attr in ("step", "parameters", "zero_grad"):
        assert hasattr(cell, attr)
    assert not hasattr(cell, "state_dict") and not hasattr(cell, "forward")


@pytest.mark.parametrize("call, text", [
    (lambda: px.LSTMCell(3, 2).step(px.ones([1, 1, 3]), px.ones([1, 2]), px.ones([1, 2])), "ranges.len() != ndim"),
    (lambda: px.LSTMCell(3, 2).step(px.ones([3]), px.ones([1, 2]), px.ones([1, 2])),
     "Linear input must have rank >= 2, got shape [3]"),
    (lambda: px.LSTMCell(3, 2).step(px.ones([2, 3]), px.ones([3, 2]), px.ones([1, 2])),
     "Incompatible shapes for broadcasting"),
    (lambda: px.GRUCell(3, 2).step(px.ones([2, 4, 3]), px.ones([2, 2])), "ranges.len() != ndim"),
    (lambda: px.GRUCell(3, 2).step(px.ones([2, 3]), px.ones([3, 2])), "Incompatible shapes for broadcasting"),
    (lambda: px.RNNCell(3, 2).step(px.ones([2, 3]), px.ones([2, 3])),
     "Linear input last dimension must equal in_features"),
])
def test_cell_shape_failures(call, text):
    with pytest.raises(px.PanicException) as info:
        call()
    assert text in str(info.value)


@pytest.mark.parametrize("make", [lambda: px.LSTMCell(2, 2**62), lambda: px.GRUCell(2, 2**63),
                                  lambda: px.Bidirectional(2, 2**62)])
def test_cell_sizes_whose_gate_rows_overflow_are_refused(make):
    with pytest.raises(px.PanicException, match="^capacity overflow$"):
        make()


def test_rnn_cell_nonlinearity_text():
    for bad in ("Tanh", "gelu", "sigmoid", "relu "):
        with pytest.raises(ValueError) as info:
            px.RNNCell(1, 1, bad)
        assert str(info.value) == f"nonlinearity must be 'tanh' or 'relu', got '{bad}'"
    with pytest.raises(TypeError, match="'bias'"):
        px.RNNCell(1, 1, "bogus", bias=1)  # converted before the text is matched


# ---- SinusoidalEncoding ------------------------------------------------------------------------------------

TABLE_D4 = [[0.0, 1.0, 0.0, 1.0],
            [0.8414709848078965, 0.5403023058681398, 0.009999833334166664, 0.9999500004166653],
            [0.9092974268256817, -0.4161468365471424, 0.01999866669333308, 0.9998000066665778]]


def test_sinusoidal_encoding_values_and_gradient():
    enc = px.SinusoidalEncoding(3, 4)
    assert (enc.max_len, enc.d_model) == (3, 4)
    out = enc.forward(px.zeros([2, 3, 4]))
    np.testing.assert_allclose(arr(out), np.array([TABLE_D4, TABLE_D4]), rtol=1e-15, atol=0)
    x = T(RNG.uniform(size=(2, 2, 4)), requires_grad=True)
    y = enc.forward(x)
    np.testing.assert_allclose(arr(y), arr(x) + np.array(TABLE_D4[:2]), rtol=1e-15)
    y.backward()
    assert (arr(x.grad) == 1.0).all()
    assert enc.forward(px.zeros([2, 3, 1])).shape == [2, 3, 4]
    with px.no_grad():
        assert not enc.forward(x).requires_grad
    assert px.SinusoidalEncoding(0, 2).forward(px.zeros([1, 0, 2])).shape == [1, 0, 2]


@pytest.mark.parametrize("call, exc, text", [
    (lambda: px.SinusoidalEncoding(3, 0), ValueError, "SinusoidalEncoding: d_model must be a positive even integer"),
    (lambda: px.SinusoidalEncoding(3, 7), ValueError, "SinusoidalEncoding: d_model must be a positive even integer"),
    (lambda: px.SinusoidalEncoding(3, 4).forward(px.zeros([1, 4, 4])), px.PanicException,
     "SinusoidalEncoding: seq_len (4) > max_len (3)"),
    (lambda: px.SinusoidalEncoding(3, 4).forward(px.zeros([4])), px.PanicException,
     "index out of bounds: the len is 1 but the index is 1"),
    (lambda: px.SinusoidalEncoding(3, 4).forward(px.zeros([2, 3, 5])), px.PanicException,
     "Incompatible shapes for broadcasting"),
])
def test_sinusoidal_encoding_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text
