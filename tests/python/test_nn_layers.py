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
# name -> (build layer, input shapes, run(layer, inputs) -> Tensor, numpy reference(layer, inputs) -> array)

def lstm_sum(cell, x, h, c):
    hn, cn = cell.step(x, h, c)
    return hn + cn


LAYERS = {
    "linear": (lambda: px.Linear(3, 2), [(4, 3)], lambda l, x: l.forward(x),
               lambda l, x: ref_linear(x, arr(l.weight), arr(l.bias))),
    "linear_rank3_no_bias": (lambda: px.Linear(3, 2, bias=False), [(2, 2, 3)], lambda l, x: l.forward(x),
                             lambda l, x: ref_linear(x, arr(l.weight), None)),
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
}


@pytest.mark.parametrize("name", sorted(LAYERS))
def test_forward_values_and_gradients_reach_every_parameter(name):
    build, shapes, run, ref = LAYERS[name]
    layer = build()
    params = layer.parameters()
    randomise(*params)
    inputs = [T(RNG.uniform(-1.0, 1.0, size=s), requires_grad=True) for s in shapes]
    out = run(layer, *inputs)
    np.testing.assert_allclose(arr(out), ref(layer, *[arr(t) for t in inputs]), rtol=1e-13, atol=1e-14)
    out.backward()
    for t in params + inputs:
        expected = tensor_numeric_grad(lambda: run(layer, *inputs), t)
        np.testing.assert_allclose(arr(t.grad), expected, rtol=1e-6, atol=1e-8)
    # Inside no_grad nothing is recorded and no gradient moves.
    before = [arr(p.grad) for p in params]
    with px.no_grad():
        quiet = run(layer, *inputs)
    assert not quiet.requires_grad and quiet.grad_fn is None
    assert all((arr(p.grad) == b).all() for p, b in zip(params, before))
    # zero_grad clears every gradient and keeps the shapes.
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
    np.testing.assert_array_equal(arr(dst.forward(x)), ref_linear(arr(x), w_before, arr(sd.get("bias"))))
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
