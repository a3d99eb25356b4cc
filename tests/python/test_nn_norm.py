"""The normalisation layers and the functional normalisations: values against numpy, gradients by finite
differences, running statistics and modes, the housekeeping members, and the refusals with their messages."""
import math
import re

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, tensor_numeric_grad

RNG = np.random.default_rng(21)


def T(values, requires_grad=False):
    return px.Tensor(np.asarray(values, dtype=np.float64).tolist(), requires_grad=requires_grad)


def randomise(*tensors, lo=-0.8, hi=0.8):
    for t in tensors:
        t.data = T(RNG.uniform(lo, hi, size=t.shape))


def keys_of(state):
    return sorted(re.findall(r'"([^"]+)"', repr(state)))


def affine_shape(x):
    return [1, x.shape[1]] + [1] * (x.ndim - 2)


# ---- numpy references -------------------------------------------------------------------------------------------

def ref_batch(x, w, b, eps, mean=None, var=None):
    axes = (0,) + tuple(range(2, x.ndim))
    if mean is None:
        mean = x.mean(axes, keepdims=True)
        var = ((x - mean) ** 2).mean(axes, keepdims=True)
    else:
        mean, var = mean.reshape(affine_shape(x)), var.reshape(affine_shape(x))
    s = affine_shape(x)
    return (x - mean) / np.sqrt(var + eps) * w.reshape(s) + b.reshape(s)


def ref_instance(x, w, b, eps, folded):
    axes = tuple(range(2, min(2 + folded, x.ndim)))
    mean = x.mean(axes, keepdims=True)
    var = ((x - mean) ** 2).mean(axes, keepdims=True)
    s = affine_shape(x)
    return (x - mean) / np.sqrt(var + eps) * w.reshape(s) + b.reshape(s)


def ref_group(x, groups, w, b, eps):
    xr = x.reshape(x.shape[0], groups, -1)
    mean = xr.mean(-1, keepdims=True)
    var = ((xr - mean) ** 2).mean(-1, keepdims=True)
    y = ((xr - mean) / np.sqrt(var + eps)).reshape(x.shape)
    s = affine_shape(x)
    if w is not None:
        y = y * w.reshape(s)
    if b is not None:
        y = y + b.reshape(s)
    return y


def ref_layer(x, w, b, eps):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w + b


def ref_rms(x, w, eps):
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def ref_lrn(x, size, alpha, beta, k):
    n, c = x.shape[:2]
    x3 = x.reshape(n, c, -1)
    sq = x3 * x3
    h = size // 2
    sums = np.stack([sq[:, max(0, i - h):min(c, i + h + 1)].sum(1) for i in range(c)], axis=1)
    return (x3 / (k + alpha / size * sums) ** beta).reshape(x.shape)


# ---- one table: values, gradients of every parameter and of the input, no_grad, zero_grad ------------------------
# name -> (build, input shape, run(layer, x), numpy reference(layer, x))

def batch_case(cls, shape):
    return (lambda: cls(shape[1]), shape, lambda l, x: l.forward(x),
            lambda l, x: ref_batch(x, arr(l.weight), arr(l.bias), l.eps))


def instance_case(cls, folded, shape):
    return (lambda: cls(shape[1]), shape, lambda l, x: l.forward(x),
            lambda l, x: ref_instance(x, *[arr(p) for p in l.parameters()], 1e-5, folded))


LAYERS = {
    "batchnorm1d_ncl": batch_case(px.BatchNorm1d, (3, 2, 4)),
    "batchnorm1d_nc": batch_case(px.BatchNorm1d, (5, 3)),
    "batchnorm2d": batch_case(px.BatchNorm2d, (2, 3, 2, 3)),
    "batchnorm3d": batch_case(px.BatchNorm3d, (2, 2, 2, 1, 3)),
    "instancenorm1d": instance_case(px.InstanceNorm1d, 1, (2, 3, 4)),
    "instancenorm2d": instance_case(px.InstanceNorm2d, 2, (2, 2, 3, 2)),
    "instancenorm3d": instance_case(px.InstanceNorm3d, 3, (1, 2, 2, 2, 2)),
    "groupnorm4": (lambda: px.GroupNorm(2, 4), (2, 4, 3), lambda l, x: l.forward(x),
                   lambda l, x: ref_group(x, 2, arr(l.weight), arr(l.bias), l.eps)),
    "groupnorm1_rank4": (lambda: px.GroupNorm(1, 3), (2, 3, 2, 2), lambda l, x: l.forward(x),
                         lambda l, x: ref_group(x, 1, arr(l.weight), arr(l.bias), l.eps)),
    "layernorm": (lambda: px.LayerNorm(4), (3, 4), lambda l, x: l.forward(x),
                  lambda l, x: ref_layer(x, arr(l.weight), arr(l.bias), l.eps)),
    "layernorm_nd": (lambda: px.LayerNorm([3]), (2, 2, 3), lambda l, x: l.forward_nd(x),
                     lambda l, x: ref_layer(x, arr(l.weight), arr(l.bias), l.eps)),
    "rmsnorm": (lambda: px.RMSNorm((4,)), (3, 4), lambda l, x: l.forward(x),
                lambda l, x: ref_rms(x, arr(l.weight), l.eps)),
    "lrn": (lambda: px.LocalResponseNorm(3, alpha=0.5, beta=0.6, k=1.5), (2, 4, 3), lambda l, x: l.forward(x),
            lambda l, x: ref_lrn(x, 3, 0.5, 0.6, 1.5)),
    "lrn_even_rank2": (lambda: px.LocalResponseNorm(2, alpha=2.0, beta=0.5, k=1.0), (3, 3), lambda l, x: l.forward(x),
                       lambda l, x: ref_lrn(x, 2, 2.0, 0.5, 1.0)),
}


@pytest.mark.parametrize("name", sorted(LAYERS))
def test_forward_values_and_gradients(name):
    build, shape, run, ref = LAYERS[name]
    layer = build()
    params = layer.parameters()
    randomise(*params)
    x = T(RNG.uniform(-2.0, 2.0, size=shape), requires_grad=True)
    out = run(layer, x)
    assert out.shape == list(shape)
    np.testing.assert_allclose(arr(out), ref(layer, arr(x)), rtol=1e-12, atol=1e-12)
    # A weighted sum, so that the gradient of a normalisation is not zero by construction.
    weights = T(RNG.uniform(-1.0, 1.0, size=shape))
    (run(layer, x) * weights).backward()
    for t in params + [x]:
        expected = tensor_numeric_grad(lambda: run(layer, x) * weights, t)
        np.testing.assert_allclose(arr(t.grad), expected, rtol=1e-5, atol=1e-7)
    before = [arr(p.grad) for p in params]
    with px.no_grad():
        quiet = run(layer, x)
    assert not quiet.requires_grad and quiet.grad_fn is None
    assert all((arr(p.grad) == b).all() for p, b in zip(params, before))
    assert layer.zero_grad() is None
    for p in params:
        assert p.grad.shape == p.shape and not arr(p.grad).any()


# ---- batch normalisation ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [px.BatchNorm1d, px.BatchNorm2d, px.BatchNorm3d])
def test_batchnorm_start_attributes_and_housekeeping(cls):
    bn = cls(4)
    assert (bn.num_features, bn.eps, bn.momentum, bn.is_training) == (4, 1e-5, 0.1, True)
    assert bn.weight.tolist() == [1.0] * 4 and bn.bias.tolist() == [0.0] * 4
    assert bn.weight.requires_grad and bn.bias.requires_grad and bn.weight.grad_fn is None
    assert bn.running_mean.tolist() == [0.0] * 4 and bn.running_var.tolist() == [1.0] * 4
    assert not bn.running_mean.requires_grad and not bn.running_var.requires_grad
    params = bn.parameters()
    assert params == [bn.weight, bn.bias] and params[0] is bn.weight and params[1] is bn.bias
    assert keys_of(bn.state_dict()) == ["bias", "running_mean", "running_var", "weight"]
    with pytest.raises(AttributeError):
        bn.running_mean = T([1.0])
    odd = cls(0, eps=0.0, momentum=2.0)
    assert (odd.num_features, odd.eps, odd.momentum, odd.weight.shape) == (0, 0.0, 2.0, [0])
    assert cls(3, momentum=0.5).momentum == 0.5
    assert cls.__text_signature__ == "(num_features, eps=1e-5, momentum=0.1)"


@pytest.mark.parametrize("call, exc, text", [
    (lambda: px.BatchNorm1d(-1), OverflowError, None),
    (lambda: px.BatchNorm2d(2.5), TypeError, "argument 'num_features'"),
    (lambda: px.BatchNorm3d(2, eps=None), TypeError, "argument 'eps'"),
    (lambda: px.BatchNorm1d(2).train(1), TypeError, "argument 'mode'"),
    (lambda: px.BatchNorm1d(2).forward([1.0]), TypeError, "argument 'input'"),
    (lambda: px.BatchNorm1d(2).load_state_dict({}), TypeError, "argument 'state_dict'"),
])
def test_batchnorm_argument_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert text in str(info.value)


def test_batchnorm_worked_example_and_running_statistics():
    bn = px.BatchNorm1d(1, eps=0.0)
    mean_obj, var_obj = bn.running_mean, bn.running_var
    x = T([[[1.0, 3.0]], [[5.0, 7.0]]])
    out = bn.forward(x)
    s5 = math.sqrt(5.0)
    np.testing.assert_allclose(arr(out).ravel(), [-3 / s5, -1 / s5, 1 / s5, 3 / s5], rtol=1e-15)
    # The same objects, new values: the mean and the unbiased batch variance (20/3) folded in.
    assert bn.running_mean is mean_obj and bn.running_var is var_obj
    assert bn.running_mean.tolist() == [0.4]
    assert bn.running_var.tolist() == [0.9 + (5.0 * (4.0 / 3.0)) * 0.1]
    # A snapshot taken now keeps its values after the next training forward.
    sd = bn.state_dict()
    bn.forward(x)
    assert sd.get("running_mean").tolist() == [0.4] and bn.running_mean.tolist() != [0.4]


def test_batchnorm_single_row_and_momentum_extremes():
    bn = px.BatchNorm2d(3)
    randomise(bn.bias)
    x = T(RNG.uniform(size=(1, 3, 1, 1)))
    out = bn.forward(x)
    np.testing.assert_array_equal(arr(out).ravel(), arr(bn.bias))  # M = 1: x − mean is 0
    assert bn.running_var.tolist() == [0.9] * 3  # factor 1.0, variance 0
    np.testing.assert_array_equal(arr(bn.running_mean), 0.1 * arr(x).ravel())
    keep = px.BatchNorm1d(2, momentum=0.0)
    keep.forward(T(RNG.uniform(size=(4, 2))))
    assert keep.running_mean.tolist() == [0.0, 0.0] and keep.running_var.tolist() == [1.0, 1.0]
    replace = px.BatchNorm1d(2, momentum=1.0)
    xv = RNG.uniform(size=(4, 2))
    replace.forward(T(xv))
    np.testing.assert_allclose(arr(replace.running_mean), xv.mean(0), rtol=1e-15)
    np.testing.assert_allclose(arr(replace.running_var), xv.var(0, ddof=1), rtol=1e-14)


def test_batchnorm_modes():
    bn = px.BatchNorm2d(2)
    randomise(bn.weight, bn.bias)
    bn.running_mean.data = T([0.5, -0.5])
    bn.running_var.data = T([2.0, 0.25])
    x = T(RNG.uniform(size=(2, 2, 3, 2)), requires_grad=True)
    stats = (bn.running_mean.tolist(), bn.running_var.tolist())
    # eval_forward in training mode: running statistics, no graph, nothing updated, the flag kept.
    e = bn.eval_forward(x)
    expected = ref_batch(arr(x), arr(bn.weight), arr(bn.bias), 1e-5, arr(bn.running_mean), arr(bn.running_var))
    np.testing.assert_allclose(arr(e), expected, rtol=1e-13)
    assert not e.requires_grad and e.grad_fn is None and bn.is_training
    assert (bn.running_mean.tolist(), bn.running_var.tolist()) == stats
    bn.eval()
    assert bn.is_training is False
    f = bn.forward(x)
    assert f.tolist() == e.tolist() and f.grad_fn is None
    assert bn.eval_forward(x).tolist() == e.tolist()
    assert (bn.running_mean.tolist(), bn.running_var.tolist()) == stats
    bn.train(False)
    assert not bn.is_training
    bn.train()
    assert bn.is_training
    # Training under no_grad: no graph, the statistics still move.
    with px.no_grad():
        q = bn.forward(x)
    assert not q.requires_grad and (bn.running_mean.tolist(), bn.running_var.tolist()) != stats
    # An input without gradients still records (the parameters require them), and a bias alone suffices.
    y = bn.forward(T(arr(x)))
    assert y.grad_fn == "batchnorm2d"
    bn.weight.requires_grad_(False)
    y = bn.forward(T(arr(x)))
    assert y.grad_fn == "batchnorm2d"
    y.backward()
    assert arr(bn.bias.grad).tolist() == [12.0, 12.0]


def test_batchnorm_gradients_accumulate_and_keep_earlier_reads():
    bn = px.BatchNorm2d(3)
    randomise(bn.weight, bn.bias)
    x = T(RNG.uniform(size=(2, 3, 2, 2)), requires_grad=True)
    seed = T(RNG.uniform(size=(2, 3, 2, 2)))
    bn.forward(x).backward(seed)
    first, first_w = x.grad, bn.weight.grad
    held, held_w = arr(first), arr(first_w)
    bn.forward(x).backward(seed)
    # The second pass adds into the slots; tensors read out before keep what they held.
    np.testing.assert_array_equal(arr(first), held)
    np.testing.assert_array_equal(arr(first_w), held_w)
    np.testing.assert_allclose(arr(x.grad), 2 * held, rtol=1e-14)
    np.testing.assert_allclose(arr(bn.weight.grad), 2 * held_w, rtol=1e-14)


def test_batchnorm_views_and_rank2():
    bn = px.BatchNorm1d(3)
    base = RNG.uniform(size=(3, 4, 2))
    view = T(base).permute([1, 0, 2])  # [4, 3, 2], not contiguous
    a = bn.forward(view)
    b = px.BatchNorm1d(3).forward(T(np.transpose(base, (1, 0, 2))))
    assert a.tolist() == b.tolist()
    nc = RNG.uniform(size=(5, 3))
    np.testing.assert_array_equal(arr(px.BatchNorm1d(3).forward(T(nc))),
                                  arr(px.BatchNorm1d(3).forward(T(nc[:, :, None])))[:, :, 0])


@pytest.mark.parametrize("build, shape, text", [
    (lambda: px.BatchNorm2d(3), (2, 3, 4), "index out of bounds: the len is 3 but the index is 3"),
    (lambda: px.BatchNorm2d(3), (2, 3, 2, 2, 1), "orlix-zuna permute validation failed"),
    (lambda: px.BatchNorm3d(3), (2, 3, 2, 2), "index out of bounds: the len is 4 but the index is 4"),
    (lambda: px.BatchNorm3d(3), (2, 3, 2, 2, 2, 1), "orlix-zuna permute validation failed"),
    (lambda: px.BatchNorm1d(3), (3,), "index out of bounds: the len is 1 but the index is 1"),
    (lambda: px.BatchNorm1d(3), (2, 3, 2, 2), "orlix-zuna permute validation failed"),
    (lambda: px.BatchNorm1d(3), (2, 4, 2), "Incompatible shapes for in-place operation"),
    (lambda: px.BatchNorm1d(1), (2, 4, 2), "In-place operation cannot expand the shape of the target tensor"),
    (lambda: px.BatchNorm1d(3), (2, 1, 2), "orlix-zuna reshape validation failed"),
])
def test_batchnorm_shape_refusals_leave_statistics(build, shape, text):
    bn = build()
    with pytest.raises(px.PanicException) as info:
        bn.forward(T(np.ones(shape)))
    assert text in str(info.value)
    assert bn.running_mean.tolist() == [0.0] * bn.num_features
    assert bn.running_var.tolist() == [1.0] * bn.num_features
    bn.eval()
    if len(shape) == 3 and shape[1] != bn.num_features:
        with pytest.raises(px.PanicException, match="orlix-zuna reshape validation failed"):
            bn.forward(T(np.ones(shape)))


class Reenter:
    """A float argument whose conversion runs Python code while the call holds its borrows."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 0.0


def test_batchnorm_write_back_is_all_or_nothing():
    bn = px.BatchNorm1d(2)
    x = T(RNG.uniform(size=(4, 2)))
    # clamp holds running_var shared while it converts min_val: the write-back cannot take it, and the running
    # mean, free to be written, keeps its value too.
    with pytest.raises(px.PanicException, match="^Already borrowed"):
        px.clamp(bn.running_var, Reenter(lambda: bn.forward(x)), 1.0)
    assert bn.running_mean.tolist() == [0.0, 0.0] and bn.running_var.tolist() == [1.0, 1.0]
    with pytest.raises(px.PanicException, match="^Already borrowed"):
        px.clamp(bn.running_mean, Reenter(lambda: bn.forward(x)), 1.0)
    assert bn.running_mean.tolist() == [0.0, 0.0] and bn.running_var.tolist() == [1.0, 1.0]
    # Reading the statistics while they are held shared is fine in evaluation mode.
    px.clamp(bn.running_var, Reenter(lambda: bn.eval_forward(x)), 1.0)
    # A parameter held exclusively refuses the clone.
    with pytest.raises(px.PanicException, match="^Already mutably borrowed"):
        bn.weight.fill_(Reenter(lambda: bn.forward(x)))
    bn.forward(x)
    assert bn.running_mean.tolist() != [0.0, 0.0]


def test_batchnorm_state_dict_round_trip_and_partial_load():
    src, dst = px.BatchNorm2d(2), px.BatchNorm2d(2)
    randomise(src.weight, src.bias)
    src.forward(T(RNG.uniform(size=(2, 2, 2, 2))))
    dst.load_state_dict(src.state_dict())
    for key in ("weight", "bias", "running_mean", "running_var"):
        assert getattr(dst, key).tolist() == getattr(src, key).tolist()
    assert dst.weight.requires_grad and not dst.running_var.requires_grad
    only = px.StateDict()
    only.insert("running_var", T([7.0, 8.0]))
    dst.load_state_dict(only)
    assert dst.running_var.tolist() == [7.0, 8.0] and dst.running_mean.tolist() == src.running_mean.tolist()
    dst.load_state_dict(px.StateDict())
    assert dst.running_var.tolist() == [7.0, 8.0]


# ---- instance normalisation -------------------------------------------------------------------------------------

def test_instancenorm_examples_and_shapes():
    assert px.InstanceNorm1d(1, eps=0.0).forward(T([[[1.0, 3.0]]])).tolist() == [[[-1.0, 1.0]]]
    s = 1 / math.sqrt(1.25)
    got = arr(px.InstanceNorm1d(1, eps=0.0).forward(T([[[1.0, 2.0, 3.0, 4.0]]]))).ravel()
    np.testing.assert_allclose(got, [-1.5 * s, -0.5 * s, 0.5 * s, 1.5 * s], rtol=1e-15)
    nan = arr(px.InstanceNorm1d(1, eps=0.0).forward(T([[[2.0, 2.0]]])))
    assert np.isnan(nan).all()
    layer = px.InstanceNorm2d(2)
    randomise(*layer.parameters())
    np.testing.assert_array_equal(arr(layer.forward(T(RNG.uniform(size=(3, 2))))),
                                  np.tile(arr(layer.parameters()[1]), (3, 1)))  # L = 1: the bias
    assert px.InstanceNorm2d(2).forward(T(np.ones((1, 2, 3)))).shape == [1, 2, 3]
    assert px.InstanceNorm1d(2).forward(T(RNG.uniform(size=(1, 2, 3, 1)))).shape == [1, 2, 3, 1]
    assert px.InstanceNorm3d(1).forward(T(RNG.uniform(size=(1, 1, 2, 2, 2, 1)))).shape == [1, 1, 2, 2, 2, 1]
    assert keys_of(layer.state_dict()) == ["bias", "weight"]
    assert not hasattr(layer, "weight")
    assert px.InstanceNorm1d.__text_signature__ == "(num_features, eps=1e-5)"
    assert px.InstanceNorm1d.__doc__ == "Python-exposed Instance Normalization 1D layer.\n\nInput shape: `[N, C]` or `[N, C, L]`."


def test_instancenorm_gradients_without_input_gradient():
    layer = px.InstanceNorm1d(2)
    x = T(RNG.uniform(size=(2, 2, 3)))
    out = layer.forward(x)
    assert out.grad_fn == "add"
    out.backward()
    w, b = layer.parameters()
    np.testing.assert_allclose(arr(w.grad), ref_instance(arr(x), np.ones(2), np.zeros(2), 1e-5, 1).sum((0, 2)),
                               atol=1e-14)
    assert b.grad.tolist() == [6.0, 6.0]


@pytest.mark.parametrize("call, text", [
    (lambda: px.InstanceNorm1d(2).forward(T([1.0, 2.0])), "index out of bounds: the len is 1 but the index is 1"),
    (lambda: px.InstanceNorm1d(2).forward(px.Tensor(1.0)[0]), "index out of bounds: the len is 0 but the index is 0"),
    (lambda: px.InstanceNorm1d(2).forward(T(np.ones((1, 2, 3, 2)))), "orlix-zuna reshape validation failed"),
    (lambda: px.InstanceNorm2d(3).forward(T(np.ones((1, 4, 2, 2)))), "orlix-zuna reshape validation failed"),
])
def test_instancenorm_refusals(call, text):
    with pytest.raises(px.PanicException) as info:
        call()
    assert str(info.value).startswith(text)


# ---- group normalisation ----------------------------------------------------------------------------------------

def test_groupnorm_construction_and_groups():
    g = px.GroupNorm(2, 4)
    assert (g.num_groups, g.num_features, g.eps) == (2, 4, 1e-5)
    assert g.weight.tolist() == [1.0] * 4 and g.bias.tolist() == [0.0] * 4
    assert g.parameters()[0] is g.weight and g.parameters()[1] is g.bias
    assert px.GroupNorm(1, 5, eps=-1.0).eps == -1.0
    with pytest.raises(TypeError, match="num_features"):
        px.GroupNorm(2, num_features=4)
    x = RNG.uniform(size=(2, 4, 3))
    np.testing.assert_allclose(arr(px.GroupNorm(4, 4).forward(T(x))), ref_instance(x, np.ones(4), np.zeros(4), 1e-5, 1),
                               rtol=1e-12)
    np.testing.assert_allclose(arr(px.GroupNorm(2, 4).forward(T(x[:, :, 0]))),
                               ref_group(x[:, :, 0], 2, None, None, 1e-5), rtol=1e-12)
    with px.no_grad():
        assert not px.GroupNorm(2, 4).forward(T(x)).requires_grad


@pytest.mark.parametrize("groups, channels, shape, text", [
    (3, 12, (1, 12), "PyGroupNorm: unsupported num_groups=3; supported: 1,2,4,8,16,32,64"),
    (0, 4, (1, 4), "PyGroupNorm: unsupported num_groups=0; supported: 1,2,4,8,16,32,64"),
    (128, 128, (1, 128), "PyGroupNorm: unsupported num_groups=128; supported: 1,2,4,8,16,32,64"),
    (4, 6, (1, 6), "GroupNorm: num_features (6) must be divisible by G (4)"),
    (2, 4, (4,), "GroupNorm: input must be at least 2D"),
    (2, 4, (1, 6, 2), "assertion `left == right` failed: GroupNorm: channel dimension mismatch\n  left: 6\n right: 4"),
    (2, 4, (1, 4, 1, 1, 1, 1, 2), "orlix-zuna reshape validation failed"),
])
def test_groupnorm_refusals(groups, channels, shape, text):
    with pytest.raises(px.PanicException) as info:
        px.GroupNorm(groups, channels).forward(T(np.ones(shape)))
    assert str(info.value).startswith(text)


# ---- layer and RMS normalisation --------------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [px.LayerNorm, px.RMSNorm])
def test_row_norm_construction(cls):
    default_eps = 1e-5 if cls is px.LayerNorm else 1e-8
    for shape in (4, [4], (4,)):
        layer = cls(shape)
        assert layer.weight.tolist() == [1.0] * 4 and layer.eps == default_eps
    assert cls(4, eps=None).eps == default_eps and cls(4, 0).eps == 0.0 and cls(4, -1.0).eps == -1.0
    name = cls.__name__
    suffix = " (Orlix LayerNorm::new takes a single usize)" if cls is px.LayerNorm else ""
    for bad, listed in (([2, 3], "[2, 3]"), ([], "[]")):
        with pytest.raises(NotImplementedError) as info:
            cls(bad)
        assert str(info.value) == f"{name}: multi-dim normalized_shape {listed} not supported{suffix}"
    for bad in (-1, 4.0, "4", [4.0], [-2]):
        with pytest.raises(TypeError) as info:
            cls(bad)
        assert str(info.value) == f"{name}: normalized_shape must be int or sequence of ints"
    with pytest.raises(TypeError, match="argument 'eps'"):
        cls("4", eps="x")  # eps is read first
    assert cls(0).weight.shape == [0]
    assert cls.__text_signature__ == "(normalized_shape, eps=None)"


def test_layernorm_examples_and_refusals():
    ln = px.LayerNorm(2, eps=0.0)
    assert ln.forward(T([[1.0, 3.0]])).tolist() == [[-1.0, 1.0]]
    randomise(ln.bias)
    np.testing.assert_array_equal(arr(px.LayerNorm(2, eps=0.0).forward(T([[2.0, 2.0]]))), np.nan * np.ones((1, 2)))
    assert px.LayerNorm(2).forward(T([[5.0, 5.0]])).tolist() == [[0.0, 0.0]]
    layer = px.LayerNorm(4)
    x = T(RNG.uniform(size=(2, 3, 4)))
    np.testing.assert_array_equal(arr(layer.forward_nd(x)), arr(layer.forward(T(arr(x).reshape(6, 4)))).reshape(2, 3, 4))
    with pytest.raises(px.PanicException) as info:
        layer.forward(x)
    assert str(info.value) == ("assertion `left == right` failed: LayerNorm::forward expects 2D input [N, D]; for "
                               "rank-N (N\u22653) inputs call forward_nd\n  left: 3\n right: 2")
    with pytest.raises(px.PanicException, match="^LayerNorm::forward_nd requires rank \u2265 2, got rank 1$"):
        layer.forward_nd(T([1.0, 2.0, 3.0, 4.0]))
    with pytest.raises(px.PanicException, match="^orlix-zuna reshape validation failed"):
        layer.forward(T(np.ones((2, 5))))
    # Gradients accumulate over passes; zero_grad clears them in place while an earlier read keeps its values.
    y = T(RNG.uniform(size=(3, 4)), requires_grad=True)
    layer.forward(y).backward()
    first = arr(layer.bias.grad)
    layer.forward(y).backward()
    np.testing.assert_array_equal(arr(layer.bias.grad), 2 * first)
    held = layer.bias.grad
    layer.zero_grad()
    assert not arr(layer.bias.grad).any() and arr(held).tolist() == (2 * first).tolist()


def test_rmsnorm_examples_and_refusals():
    r = px.RMSNorm(2, eps=0.0)
    np.testing.assert_array_equal(arr(r.forward(T([[3.0, 4.0], [2.0, 2.0]]))),
                                  [[3 / math.sqrt(12.5), 4 / math.sqrt(12.5)], [1.0, 1.0]])
    with pytest.raises(px.PanicException) as info:
        r.forward(T(np.ones((1, 2, 2))))
    assert str(info.value) == ("assertion `left == right` failed: RMSNorm expects 2D input [batch_size, "
                               "normalized_shape]\n  left: 3\n right: 2")
    with pytest.raises(px.PanicException, match="^orlix-zuna reshape validation failed"):
        px.RMSNorm(4).forward(T(np.ones((2, 5))))
    assert repr(r.state_dict()) == 'StateDict(keys=["weight"])' and r.parameters() == [r.weight]


# ---- local response normalisation -------------------------------------------------------------------------------

def test_lrn_construction_and_windows():
    lrn = px.LocalResponseNorm(5)
    assert (lrn.size, lrn.alpha, lrn.beta, lrn.k) == (5, 0.0001, 0.75, 1.0)
    assert lrn.parameters() == [] and lrn.zero_grad() is None and not hasattr(lrn, "state_dict")
    with pytest.raises(ValueError, match="^LocalResponseNorm: size must be >= 1$"):
        px.LocalResponseNorm(0)
    with pytest.raises(TypeError, match="argument 'alpha'"):
        px.LocalResponseNorm(0, alpha="x")  # the arguments are read before the size is checked
    x = np.array([[2.0, -4.0, 0.5]])
    np.testing.assert_allclose(arr(px.LocalResponseNorm(1, 1.0, 1.0, 0.0).forward(T(x))), 1 / x, rtol=1e-15)
    x3 = RNG.uniform(size=(2, 3, 2))
    two = arr(px.LocalResponseNorm(2, alpha=0.6).forward(T(x3)))
    three = arr(px.LocalResponseNorm(3, alpha=0.9).forward(T(x3)))
    np.testing.assert_allclose(two, three, rtol=1e-15)  # the same window, the same scale 0.3
    wide = arr(px.LocalResponseNorm(4, alpha=1.0).forward(T(x3)))
    np.testing.assert_allclose(wide, x3 / (1.0 + 0.25 * (x3 ** 2).sum(1, keepdims=True)) ** 0.75, rtol=1e-14)
    assert px.LocalResponseNorm(3).forward(T(RNG.uniform(size=(1, 2, 2, 1, 2)))).shape == [1, 2, 2, 1, 2]


@pytest.mark.parametrize("shape, text", [
    ((3,), "index out of bounds: the len is 1 but the index is 1"),
    ((0, 2 ** 32), "capacity overflow"),
    ((0, 2 ** 30), "Dwellmire allocation failed in CpuStorage"),
    ((1, 2, 0), "orlix-zuna reshape validation failed"),
])
def test_lrn_refusals(shape, text):
    # The C x C band matrix: a byte size beyond the address range and one the allocator refuses both raise.
    with pytest.raises(px.PanicException) as info:
        px.LocalResponseNorm(3).forward(px.zeros(list(shape)))
    assert str(info.value).startswith(text)


# ---- functional forms -------------------------------------------------------------------------------------------

def weighted(f, shape):
    w = T(RNG.uniform(-1.0, 1.0, size=shape))
    return lambda: f() * w


def test_functional_values_and_gradients():
    x = T(RNG.uniform(-2, 2, size=(3, 4)), requires_grad=True)
    w = T(RNG.uniform(0.5, 1.5, size=4), requires_grad=True)
    b = T(RNG.uniform(-1, 1, size=4), requires_grad=True)
    x3 = T(RNG.uniform(-2, 2, size=(3, 4, 2)), requires_grad=True)
    rm, rv = T(RNG.uniform(size=4)), T(RNG.uniform(0.5, 2, size=4))
    cases = [
        (lambda: px.rms_norm(x, w), lambda: ref_rms(arr(x), arr(w), 1e-8), [x, w], (3, 4)),
        (lambda: px.rms_norm(x, eps=0.5), lambda: ref_rms(arr(x), 1.0, 0.5), [x], (3, 4)),
        (lambda: px.layer_norm(x, 4, w, b), lambda: ref_layer(arr(x), arr(w), arr(b), 1e-5), [x, w, b], (3, 4)),
        (lambda: px.layer_norm(x3, 2, bias=T([1.0, 2.0]), eps=0.1),
         lambda: ref_layer(arr(x3), 1.0, np.array([1.0, 2.0]), 0.1), [x3], (3, 4, 2)),
        (lambda: px.batch_norm_1d(x3, rm, rv, w, b, training=True),
         lambda: ref_batch(arr(x3), arr(w), arr(b), 1e-5), [x3, w, b], (3, 4, 2)),
        (lambda: px.batch_norm_1d(x, rm, rv, bias=b, training=True, momentum=0.3, eps=0.2),
         lambda: ref_batch(arr(x), np.ones(4), arr(b), 0.2), [x, b], (3, 4)),
    ]
    for run, ref, grads, shape in cases:
        np.testing.assert_allclose(arr(run()), ref(), rtol=1e-12, atol=1e-13)
        f = weighted(run, shape)
        before = [arr(t.grad) for t in grads]
        f().backward()
        for t, b0 in zip(grads, before):
            np.testing.assert_allclose(arr(t.grad) - b0, tensor_numeric_grad(f, t), rtol=1e-5, atol=1e-7)
    # Statistics never change: batch_norm_1d works on copies of its running tensors.
    assert rm.tolist() == arr(rm).tolist()
    before = (rm.tolist(), rv.tolist())
    px.batch_norm_1d(x3, rm, rv, training=True)
    assert (rm.tolist(), rv.tolist()) == before
    e = px.batch_norm_1d(x3, rm, rv, w, b)
    assert not e.requires_grad
    np.testing.assert_allclose(arr(e), ref_batch(arr(x3), arr(w), arr(b), 1e-5, arr(rm), arr(rv)), rtol=1e-13)
    # group_norm computes on plain values: no history whatever the inputs.
    gx = T(RNG.uniform(size=(2, 4, 3)), requires_grad=True)
    g = px.group_norm(gx, 2, w, b)
    assert not g.requires_grad and g.grad_fn is None
    np.testing.assert_allclose(arr(g), ref_group(arr(gx), 2, arr(w), arr(b), 1e-5), rtol=1e-12)
    np.testing.assert_allclose(arr(px.group_norm(gx, 4)), ref_group(arr(gx), 4, None, None, 1e-5), rtol=1e-12)
    ones = px.batch_norm_1d(T(RNG.uniform(size=(1, 3))), px.zeros([3]), px.ones([3]), bias=T([1.0, 2.0, 3.0]),
                            training=True)
    assert ones.tolist() == [[1.0, 2.0, 3.0]]
    with px.no_grad():
        for r in (px.rms_norm(x), px.layer_norm(x, 4), px.batch_norm_1d(x, rm, rv, training=True)):
            assert not r.requires_grad


@pytest.mark.parametrize("call, exc, text", [
    (lambda: px.rms_norm(T(np.ones((2, 3, 4))), eps=float("nan")), ValueError, "rms_norm: eps must be finite and non-negative"),
    (lambda: px.rms_norm(T(np.ones((2, 3))), eps=-1e-300), ValueError, "rms_norm: eps must be finite and non-negative"),
    (lambda: px.rms_norm(T(np.ones((2, 3, 4)))), ValueError, "rms_norm: input must be rank-2 [N, D], got rank 3"),
    (lambda: px.rms_norm(T(np.ones((2, 3))), T(np.ones((3, 1)))), ValueError, "rms_norm: weight must have shape [D]"),
    (lambda: px.layer_norm(T(np.ones(4)), 4, eps=float("inf")), ValueError, "layer_norm: eps must be finite and non-negative"),
    (lambda: px.layer_norm(T(np.ones(4)), 4), ValueError, "layer_norm: input must have rank >= 2"),
    (lambda: px.layer_norm(T(np.ones((2, 4))), 3), ValueError,
     "layer_norm: norm_shape (3) must match input last dimension (4)"),
    (lambda: px.layer_norm(T(np.ones((2, 4))), 4, T(np.ones(3))), ValueError, "layer_norm: weight must have shape [norm_shape]"),
    (lambda: px.layer_norm(T(np.ones((2, 4))), 4, None, T(np.ones((1, 4)))), ValueError,
     "layer_norm: bias must have shape [norm_shape]"),
    (lambda: px.group_norm(T(np.ones(4)), 2, eps=-1.0), ValueError, "group_norm: input must have at least 2 dimensions"),
    (lambda: px.group_norm(T(np.ones((1, 4))), 0), ValueError, "group_norm: num_groups must be greater than 0"),
    (lambda: px.group_norm(T(np.ones((1, 4))), 2, eps=-0.5), ValueError, "group_norm: eps must be finite and non-negative"),
    (lambda: px.group_norm(T(np.ones((1, 6))), 4), ValueError, "group_norm: channels (6) must be divisible by num_groups (4)"),
    (lambda: px.group_norm(T(np.ones((1, 4))), 2, T(np.ones(2))), ValueError, "group_norm: weight must have shape [C]"),
    (lambda: px.group_norm(T(np.ones((1, 4))), 2, bias=T(np.ones(5))), ValueError, "group_norm: bias must have shape [C]"),
    (lambda: px.batch_norm_1d(T([1.0]), px.zeros([1]), px.ones([1])), px.PanicException,
     "index out of bounds: the len is 1 but the index is 1"),
    (lambda: px.batch_norm_1d(T(np.ones((1, 2, 2, 2))), px.zeros([2]), px.ones([2])), px.PanicException,
     "orlix-zuna permute validation failed"),
    (lambda: px.batch_norm_1d(T(np.ones((1, 2, 2))), px.zeros([3]), px.ones([3])), px.PanicException,
     "orlix-zuna reshape validation failed"),
    (lambda: px.layer_norm(T(np.ones((2, 4))), 4, eps=None), TypeError, "argument 'eps'"),
    (lambda: px.rms_norm(T(np.ones((2, 4))), 1, 2, 3), TypeError, "rms_norm() takes from 1 to 3 positional arguments but 4 were given"),
])
def test_functional_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text)


def test_functional_accepts_signed_zero_eps_and_batch_norm_any_eps():
    x = T(RNG.uniform(size=(2, 3)))
    for eps in (0.0, -0.0):
        px.rms_norm(x, eps=eps)
        px.layer_norm(x, 3, eps=eps)
        px.group_norm(x, 3, eps=eps)
    px.batch_norm_1d(x, px.zeros([3]), px.ones([3]), eps=-0.5, training=True)
