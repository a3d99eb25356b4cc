"""The functional activations: delegating, own-forward and parametric ones, prelu and glu."""
import math

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, numeric_grad

erf = np.vectorize(math.erf)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def f32(v):
    return float(np.float32(v))


GELU_C = 0.7978845608

# name -> (numpy reference, samples, node name of the result's grad_fn)
ONE_INPUT = {
    "relu": (lambda x: np.where(x > 0, x, 0.0), [-1.5, -0.25, 0.5, 2.0], "relu"),
    "sigmoid": (sigmoid, [-1.5, -0.25, 0.5, 2.0], "sigmoid"),
    "tanh": (np.tanh, [-1.5, -0.25, 0.5, 2.0], "tanh"),
    "gelu": (lambda x: 0.5 * x * (1 + erf(x * 0.7071067811865476)), [-1.5, -0.25, 0.5, 2.0], "gelu"),
    "silu": (lambda x: x * sigmoid(x), [-1.5, -0.25, 0.5, 2.0], "silu"),
    "selu": (lambda x: np.where(x > 0, 1.0507009873554805 * x, 1.7580993408473766 * np.expm1(x)),
             [-1.5, -0.25, 0.5, 2.0], "selu"),
    "softplus": (lambda x: np.log(1 + np.exp(x)), [-1.5, -0.25, 0.5, 2.0], "softplus"),
    "tanhshrink": (lambda x: x - np.tanh(x), [-1.5, -0.25, 0.5, 2.0], "sub"),
    "log_sigmoid": (lambda x: -np.log(1 + np.exp(-x)), [-1.5, -0.25, 0.5, 2.0], "neg"),
    "elu": (lambda x: np.where(x >= 0, x, np.exp(x) - 1.0), [-1.5, -0.25, 0.5, 2.0], "elu"),
    "mish": (lambda x: np.tanh(np.log(np.exp(x) + 1.0)) * x, [-1.5, -0.25, 0.5, 2.0], "mish"),
    "softsign": (lambda x: x / (np.abs(x) + 1.0), [-1.5, -0.25, 0.5, 2.0], "softsign"),
    "gelu_tanh": (lambda x: (np.tanh((x * 0.044715 * x * x + x) * GELU_C) + 1.0) * (x * 0.5),
                  [-1.5, -0.25, 0.5, 2.0], "gelu_tanh"),
    "hardswish": (lambda x: x * np.clip(x + 3.0, 0.0, 6.0) / 6.0, [-3.5, -1.25, 0.5, 2.0], "hardswish"),
    "hardsigmoid": (lambda x: np.clip(x / 6.0 + 0.5, 0.0, 1.0), [-3.5, -1.25, 0.5, 2.0], "hardsigmoid"),
    "celu": (lambda x: np.where(x >= 0, x, np.exp(x) - 1.0), [-1.5, -0.25, 0.5, 2.0], "celu"),
    "hardshrink": (lambda x: np.where(np.abs(x) > 0.5, x, 0.0), [-1.5, -0.25, 0.75, 2.0], "hardshrink"),
    "softshrink": (lambda x: np.where(x > 0.5, x - 0.5, np.where(x < -0.5, x + 0.5, 0.0)),
                   [-1.5, -0.25, 0.75, 2.0], "softshrink"),
    "leaky_relu": (lambda x: np.where(x >= 0, x, 0.01 * x), [-1.5, -0.25, 0.5, 2.0], "leaky_relu"),
    "hardtanh": (lambda x: np.clip(x, -1.0, 1.0), [-1.5, -0.25, 0.5, 2.0], "hardtanh"),
    "prelu": (lambda x: np.where(x > 0, x, 0.25 * x), [-1.5, -0.25, 0.5, 2.0], "where_cond"),
}
SHORTCUTS = {"f_relu": "relu", "f_sigmoid": "sigmoid", "f_tanh": "tanh", "f_gelu": "gelu", "f_silu": "silu"}


@pytest.mark.parametrize("name", sorted(ONE_INPUT) + sorted(SHORTCUTS))
@pytest.mark.parametrize("shape", [(4,), (2, 2), (1, 2, 1, 2)])
def test_values_gradients_and_recording(name, shape):
    ref, samples, node = ONE_INPUT[SHORTCUTS.get(name, name)]
    x = np.array(samples).reshape(shape)
    t = px.Tensor(x.tolist(), requires_grad=True)
    y = getattr(px, name)(t)
    np.testing.assert_allclose(arr(y), ref(x), rtol=1e-14, atol=1e-16)
    assert y.grad_fn == node
    y.backward()
    np.testing.assert_allclose(arr(t.grad), numeric_grad(ref, x), rtol=1e-6, atol=1e-8)
    with px.no_grad():
        z = getattr(px, name)(t)
    assert not z.requires_grad and z.grad_fn is None
    assert not getattr(px, name)(px.Tensor(x.tolist())).requires_grad
    # A slice (a view at an offset) gives the values of its dense copy.
    wide = px.Tensor([[0.0] * 4] + [samples] + [[9.0] * 4])
    np.testing.assert_array_equal(arr(getattr(px, name)(wide[1:2])), arr(getattr(px, name)(px.Tensor([samples]))))


def test_shortcuts_differ_only_in_name_and_doc():
    for short, twin in SHORTCUTS.items():
        f, g = getattr(px, short), getattr(px, twin)
        assert f.__doc__ and g.__doc__
        assert f.__text_signature__ == g.__text_signature__ == "(input)"
        with pytest.raises(TypeError, match=rf"^{short}\(\) missing 1 required positional argument: 'input'$"):
            f()
        with pytest.raises(TypeError, match=rf"^{short}\(\) takes 1 positional arguments but 2 were given$"):
            f(px.zeros([1]), px.zeros([1]))


def test_delegating_edge_values():
    nan, inf = math.nan, math.inf
    assert px.relu(px.Tensor([nan, -0.0])).tolist() == [0.0, 0.0]
    ls = px.log_sigmoid(px.Tensor([800.0, -800.0, 0.0])).tolist()
    # (neg is 0 - x, so the zero of a large input comes out as +0.0)
    assert ls[0] == 0.0 and ls[1] == -800.0 and ls[2] == -math.log(2)
    ts = px.tanhshrink(px.Tensor([0.0, inf, nan])).tolist()
    assert ts[0] == 0.0 and ts[1] == inf and math.isnan(ts[2])
    assert px.selu(px.Tensor([0.0, 1.0])).tolist() == [0.0, 1.0507009873554805]
    x = px.Tensor([0.5, -1.0], requires_grad=True)
    px.tanhshrink(x).backward()
    np.testing.assert_allclose(arr(x.grad), np.tanh([0.5, -1.0]) ** 2, rtol=1e-15)


def test_own_forward_edge_values():
    nan, inf = math.nan, math.inf
    v = px.Tensor([nan, inf, -inf, -0.0])
    out = {n: getattr(px, n)(v).tolist() for n in ("elu", "mish", "softsign", "gelu_tanh", "hardswish", "hardsigmoid")}
    assert all(math.isnan(o[0]) for o in out.values())
    assert [out[n][1] for n in ("elu", "mish", "gelu_tanh", "hardswish", "hardsigmoid")] == [inf, inf, inf, inf, 1.0]
    assert math.isnan(out["softsign"][1])
    assert out["elu"][2] == -1.0 and out["hardsigmoid"][2] == 0.0
    assert all(math.isnan(out[n][2]) for n in ("mish", "softsign", "gelu_tanh", "hardswish"))
    assert math.copysign(1, out["elu"][3]) < 0
    assert px.hardswish(px.Tensor([-5.0, 3.0])).tolist()[1] == 3.0
    assert math.copysign(1, px.hardswish(px.Tensor([-5.0])).tolist()[0]) < 0
    assert px.hardsigmoid(px.Tensor([-3.0, 3.0])).tolist() == [0.0, 1.0]
    # Derivatives at NaN and at the hard breakpoints.
    for name, at, expected in [("hardswish", [nan, -3.0, 3.0], [1.0, 0.0, 1.0]),
                               ("hardsigmoid", [nan, -3.0, 3.0], [0.0, 0.0, 0.0])]:
        x = px.Tensor(at, requires_grad=True)
        getattr(px, name)(x).backward()
        assert x.grad.tolist() == expected
    x = px.Tensor([nan], requires_grad=True)
    px.elu(x).backward()
    assert math.isnan(x.grad.tolist()[0])
    # An empty input records a node with an empty grad cell.
    e = px.elu(px.zeros([0], requires_grad=True))
    assert e.shape == [0] and e.grad_fn == "elu"


def test_parametric_values_and_rounding():
    assert px.hardtanh(px.Tensor([-2.0, 0.0, 2.0])).tolist() == [-1.0, 0.0, 1.0]
    assert px.hardtanh(px.Tensor([0.1, 0.05]), min_val=0.1).tolist() == [0.1, 0.1]
    assert px.threshold(px.Tensor([0.1, f32(0.1), 0.2, math.nan]), 0.1, 5.0).tolist() == [5.0, f32(0.1), 0.2, 5.0]
    t = px.hardtanh(px.Tensor([0.5, 2.0, math.nan]), 1.0, -1.0).tolist()
    assert t[:2] == [1.0, -1.0] and math.isnan(t[2])
    assert px.leaky_relu(px.Tensor([-2.0, 0.0])).tolist() == [-2.0 * 0.01, 0.0]
    assert math.copysign(1, px.leaky_relu(px.Tensor([-0.0])).tolist()[0]) < 0
    assert px.hardshrink(px.Tensor([0.5, -0.5, 0.5000001, math.nan])).tolist() == [0.0, 0.0, 0.5000001, 0.0]
    assert px.softshrink(px.Tensor([2.0, -2.0, 0.3, math.nan])).tolist() == [1.5, -1.5, 0.0, 0.0]
    assert px.celu(px.Tensor([-2.0]), alpha=2.0).tolist() == [(math.exp(-1.0) - 1.0) * 2.0]
    assert math.isnan(px.celu(px.Tensor([math.nan])).tolist()[0])
    zero = px.celu(px.Tensor([-1.0, -3.0]), 0.0).tolist()
    assert zero == [0.0, 0.0] and all(math.copysign(1, z) < 0 for z in zero)
    assert px.prelu(px.Tensor([-2.0, 3.0])).tolist() == [-0.5, 3.0]


# Both parameters act with their full 64-bit value, in the values and in the gradients: inputs between 0.1 and
# its nearest 32-bit float, and bounds beyond the 32-bit range.
@pytest.mark.parametrize("name, params, x, y, grad", [
    ("threshold", (0.1, 0.3), [0.1000000001, 0.1, f32(0.1)], [0.1000000001, 0.3, f32(0.1)], [1.0, 0.0, 1.0]),
    ("threshold", (1e39, -1e300), [3e38, 2e39], [-1e300, 2e39], [0.0, 1.0]),
    ("hardtanh", (-0.1, 0.3), [-1.0, -0.1, -0.0999999999, 0.3000000001, f32(0.3)],
     [-0.1, -0.1, -0.0999999999, 0.3, 0.3], [0.0, 0.0, 1.0, 0.0, 0.0]),
    ("hardtanh", (-1e39, 1e39), [-1e300, 3e38, 1e300, math.inf], [-1e39, 3e38, 1e39, 1e39], [0.0, 1.0, 0.0, 0.0]),
])
@pytest.mark.parametrize("shape", [None, (2, 3, 1, 2)])
def test_two_parameter_activations_at_full_precision(name, params, x, y, grad, shape):
    # Alone, and spread over a rank-4 tensor that also goes through a transposed (strided) view.
    xs = np.array(x if shape is None else [x[i % len(x)] for i in range(12)])
    want_y = np.array(y if shape is None else [y[i % len(y)] for i in range(12)])
    want_g = np.array(grad if shape is None else [grad[i % len(grad)] for i in range(12)])
    if shape is not None:
        xs, want_y, want_g = xs.reshape(shape), want_y.reshape(shape), want_g.reshape(shape)
    t = px.Tensor(xs.tolist(), requires_grad=True)
    out = getattr(px, name)(t, *params)
    assert arr(out).tolist() == want_y.tolist()
    out.backward(px.ones(list(xs.shape)))
    assert arr(t.grad).tolist() == want_g.tolist()
    if shape is not None:
        turned = getattr(px, name)(px.Tensor(xs.tolist()).transpose(0, 3), *params)
        assert arr(turned).tolist() == want_y.transpose(3, 1, 2, 0).tolist()


def test_parametric_gradients():
    x = px.Tensor([0.0, -1.0, 2.0], requires_grad=True)
    px.leaky_relu(x).backward()
    assert x.grad.tolist() == [0.01, 0.01, 1.0]
    x = px.Tensor([-1.0, 1.0, 0.5, -2.0], requires_grad=True)
    px.hardtanh(x).backward()
    assert x.grad.tolist() == [0.0, 0.0, 1.0, 0.0]
    x = px.Tensor([0.05, 0.5, math.nan], requires_grad=True)
    y = px.threshold(x, 0.1, 5.0)
    assert y.grad_fn == "threshold"
    y.backward()
    assert x.grad.tolist() == [0.0, 1.0, 0.0]
    x = px.Tensor([-2.0, 3.0, 0.0], requires_grad=True)
    px.prelu(x, 0.1).backward()
    assert x.grad.tolist() == [0.1, 1.0, 0.1]


def test_prelu_of_infinities_selects_without_nan():
    # The selection takes the chosen branch as it is, so the other branch's 0 * inf never reaches the result.
    x = px.Tensor([math.inf, -math.inf], requires_grad=True)
    assert px.prelu(x).tolist() == [math.inf, -math.inf]


def test_parametric_argument_errors():
    x = px.zeros([2])
    with pytest.raises(TypeError, match=r"^threshold\(\) missing 2 required positional arguments: 'threshold' and 'value'$"):
        px.threshold(x)
    with pytest.raises(TypeError, match=r"^threshold\(\) missing 3 required positional arguments: 'input', 'threshold', and 'value'$"):
        px.threshold()
    with pytest.raises(TypeError, match=r"^leaky_relu\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        px.leaky_relu(x, 0.1, 0.2)
    with pytest.raises(TypeError, match=r"^argument 'negative_slope': "):
        px.leaky_relu(x, None)
    with pytest.raises(TypeError, match=r"^argument 'min_val': "):
        px.hardtanh(x, "a", "b")
    with pytest.raises(TypeError, match=r"^argument 'input': 'list' object cannot be converted to 'Tensor'$"):
        px.relu([1.0])
    with pytest.raises(TypeError, match=r"^argument 'input': 'NoneType' object cannot be converted to 'Tensor'$"):
        px.relu(None)
    with pytest.raises(TypeError, match=r"^relu\(\) got multiple values for argument 'input'$"):
        px.relu(x, input=x)
    with pytest.raises(TypeError, match=r"^relu\(\) got an unexpected keyword argument 'inp'$"):
        px.relu(inp=x)
    assert px.relu(input=x).tolist() == [0.0, 0.0]


def test_docs():
    assert px.hardtanh.__text_signature__ == "(input, min_val=..., max_val=1.0)"
    assert px.celu.__doc__ == "Celu activation: `max(0,x) + min(0, \u03b1\u00b7(exp(x/\u03b1)-1))`."
    assert px.glu.__text_signature__ == "(input, dim=...)"
    assert px.prelu.__doc__.startswith("PReLU activation (single scalar \u03b1, non-learnable through this functional\n")


class TestGlu:
    def test_examples(self):
        assert px.glu(px.Tensor([[1.0, 2.0, 0.0, 0.0]] * 2)).tolist() == [[0.5, 1.0]] * 2
        x = np.arange(12.0).reshape(4, 3) / 10
        np.testing.assert_allclose(arr(px.glu(px.Tensor(x.tolist()), 0)), x[:2] * sigmoid(x[2:]), rtol=1e-15)
        assert px.glu(px.zeros([3, 0])).shape == [3, 0]

    def test_errors(self):
        with pytest.raises(ValueError, match=r"^glu: dim 0 must have even size, got 1$"):
            px.glu(px.zeros([1]))
        with pytest.raises(ValueError, match=r"^glu: dim 1 must have even size, got 5$"):
            px.glu(px.zeros([4, 5]))
        with pytest.raises(ValueError, match=r"^glu: dim 2 out of range for rank 2$"):
            px.glu(px.zeros([4, 4]), 2)
        with pytest.raises(ValueError, match=r"^glu: dim -3 out of range for rank 2$"):
            px.glu(px.zeros([4, 4]), -3)

    def test_gradient(self):
        x = np.array([[0.3, -1.2, 2.0, 0.5], [1.5, 0.25, -0.75, 0.1]])
        t = px.Tensor(x.tolist(), requires_grad=True)
        y = px.glu(t)
        assert y.grad_fn == "mul"
        y.backward()
        np.testing.assert_allclose(arr(t.grad), numeric_grad(lambda v: v[:, :2] * sigmoid(v[:, 2:]), x),
                                   rtol=1e-6, atol=1e-9)
        with px.no_grad():
            assert px.glu(t).grad_fn is None


@pytest.mark.parametrize("name", sorted(ONE_INPUT) + sorted(SHORTCUTS) + ["glu"])
def test_transposed_input_gives_the_values_and_gradients_of_its_copy(name):
    if name == "glu":
        ref = lambda v: v[:, :2] * (1.0 / (1.0 + np.exp(-v[:, 2:])))  # noqa: E731
        samples = [-1.5, -0.25, 0.5, 2.0, 0.75, -2.5, 1.25, 0.1]
    else:
        ref, samples, _ = ONE_INPUT[SHORTCUTS.get(name, name)]
        samples = samples + [0.75, -2.5, 1.25, 0.1]
    x = np.array(samples).reshape(2, 4)
    base = px.Tensor(x.T.tolist(), requires_grad=True)  # [4, 2]; its transpose holds x without being dense
    y = getattr(px, name)(base.T)
    np.testing.assert_allclose(arr(y), ref(x), rtol=1e-14, atol=1e-16)
    w = np.linspace(-1.0, 1.0, y.shape[0] * y.shape[1]).reshape(y.shape)
    y.backward(px.Tensor(w.tolist()))
    np.testing.assert_allclose(arr(base.grad), numeric_grad(lambda v: ref(v) * w, x).T, rtol=1e-6, atol=1e-8)
