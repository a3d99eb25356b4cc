"""The convolution, transposed-convolution, fold/unfold and pooling layers: starting parameters and attributes,
forwards against numpy, gradients by finite differences, views against their contiguous copies, the worked
examples, and the refusals of bad input (checked before any kernel runs)."""
import math

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, tensor_numeric_grad

RNG = np.random.default_rng(22)
NAN = float("nan")


def T(values, requires_grad=False):
    return px.Tensor(np.asarray(values, dtype=np.float64).tolist(), requires_grad=requires_grad)


def randomise(*tensors):
    for t in tensors:
        t.data = T(RNG.uniform(-0.8, 0.8, size=t.shape))


def panics(call, text=None):
    with pytest.raises(px.PanicException) as info:
        call()
    if text is not None:
        assert str(info.value) == text
    return str(info.value)


# ---- numpy references -------------------------------------------------------------------------------------------

def seeded_uniform(count, lo, hi, seed=42):
    """The seeded fills' draws: lo + u * (hi - lo), u from a xorshift64* state advanced before each element."""
    mask, x, out = 2**64 - 1, seed or 0x9E3779B97F4A7C15, []
    for _ in range(count):
        x ^= x >> 12
        x ^= (x << 25) & mask
        x ^= x >> 27
        out.append(lo + ((x * 0x2545F4914F6CDD1D & mask) >> 11) * 2.0**-53 * (hi - lo))
    return out


def ref_conv(x, w, b, stride, pad, dil):
    s = x.ndim - 2
    xp = np.pad(x, [(0, 0), (0, 0)] + [(pad, pad)] * s)
    k = w.shape[2:]
    out = [(xp.shape[2 + a] - dil * (k[a] - 1) - 1) // stride + 1 for a in range(s)]
    y = np.zeros((x.shape[0], w.shape[0], *out))
    for tap in np.ndindex(*k):
        window = tuple(slice(t * dil, t * dil + stride * (o - 1) + 1, stride) for t, o in zip(tap, out))
        y += np.einsum("nc...,oc->no...", xp[(slice(None), slice(None)) + window], w[(slice(None), slice(None)) + tap])
    return y if b is None else y + b.reshape((1, -1) + (1,) * s)


def ref_conv_transpose(x, w, b, stride, pad, out_pad, dil):
    s = x.ndim - 2
    k, ins = w.shape[2:], x.shape[2:]
    out = [(ins[a] - 1) * stride - 2 * pad + dil * (k[a] - 1) + out_pad + 1 for a in range(s)]
    reach = [max((ins[a] - 1) * stride + dil * (k[a] - 1) + 1, pad + out[a]) for a in range(s)]
    big = np.zeros((x.shape[0], w.shape[1], *reach))
    for tap in np.ndindex(*k):
        window = tuple(slice(t * dil, t * dil + stride * (i - 1) + 1, stride) for t, i in zip(tap, ins))
        big[(slice(None), slice(None)) + window] += np.einsum("nc...,co->no...", x, w[(slice(None), slice(None)) + tap])
    y = big[(slice(None), slice(None)) + tuple(slice(pad, pad + o) for o in out)]
    return y if b is None else y + b.reshape((1, -1) + (1,) * s)


def ref_conv_transpose_scatter(x, w, b, stride, pad, out_pad, dil):
    """The defining scatter, element by element: also right for stride or dilation 0."""
    s = x.ndim - 2
    k, ins = w.shape[2:], x.shape[2:]
    out = [(ins[a] - 1) * stride - 2 * pad + dil * (k[a] - 1) + out_pad + 1 for a in range(s)]
    y = np.zeros((x.shape[0], w.shape[1], *out))
    for i in np.ndindex(*ins):
        for tap in np.ndindex(*k):
            pos = tuple(i[a] * stride + tap[a] * dil - pad for a in range(s))
            if all(0 <= pos[a] < out[a] for a in range(s)):
                y[(slice(None), slice(None)) + pos] += np.einsum(
                    "nc,co->no", x[(slice(None), slice(None)) + i], w[(slice(None), slice(None)) + tap])
    return y if b is None else y + b.reshape((1, -1) + (1,) * s)


def ref_pool(x, k, stride, pad, dil, reduce):
    s = x.ndim - 2
    out = [(x.shape[2 + a] + 2 * pad - dil * (k - 1) - 1) // stride + 1 for a in range(s)]
    y = np.zeros(x.shape[:2] + tuple(out))
    for o in np.ndindex(*out):
        vals = []
        for tap in np.ndindex(*(k,) * s):
            pos = tuple(o[a] * stride - pad + tap[a] * dil for a in range(s))
            if all(0 <= pos[a] < x.shape[2 + a] for a in range(s)):
                vals.append(x[(slice(None), slice(None)) + pos])
        if vals:
            y[(slice(None), slice(None)) + o] = reduce(np.stack(vals), axis=0)
    return y


def ref_unfold1d(x, k, stride, pad, dil):
    xp = np.pad(x, [(0, 0), (0, 0), (pad, pad)])
    lo = (xp.shape[2] - dil * (k - 1) - 1) // stride + 1
    n, c = x.shape[:2]
    y = np.zeros((n, c * k, lo))
    for ch in range(c):
        for j in range(k):
            y[:, ch * k + j, :] = xp[:, ch, j * dil: j * dil + stride * (lo - 1) + 1: stride]
    return y


def ref_fold(cols, out, k, stride, pad, dil):
    """Adds each column's taps into the output positions an unfold of the same geometry reads them from."""
    s = len(out)
    taps = k ** s
    n, rows, _ = cols.shape
    c = rows // taps
    positions = [(o + 2 * pad - dil * (k - 1) - 1) // stride + 1 for o in out]
    y = np.zeros((n, c) + tuple(out))
    for col, at in enumerate(np.ndindex(*positions)):
        for t, tap in enumerate(np.ndindex(*(k,) * s)):
            pos = tuple(at[a] * stride - pad + tap[a] * dil for a in range(s))
            if all(0 <= pos[a] < out[a] for a in range(s)):
                for ch in range(c):
                    y[(slice(None), ch) + pos] += cols[:, ch * taps + t, col]
    return y


def fold1d_case(out, k, stride=1, padding=0, dilation=1, batch=2, channels=2):
    positions = (out + 2 * padding - dilation * (k - 1) - 1) // stride + 1
    return (lambda: px.Fold1d(out, k, stride, padding, dilation), (batch, channels * k, positions),
            lambda l, x: ref_fold(x, (out,), k, stride, padding, dilation))


def fold2d_case(oh, ow, k, stride=1, padding=0, dilation=1, batch=2, channels=2):
    ph, pw = ((o + 2 * padding - dilation * (k - 1) - 1) // stride + 1 for o in (oh, ow))
    return (lambda: px.Fold2d(oh, ow, k, stride, padding, dilation), (batch, channels * k * k, ph * pw),
            lambda l, x: ref_fold(x, (oh, ow), k, stride, padding, dilation))


def adaptive_bins(length, cells):
    return [(j * length // cells, -((-(j + 1) * length) // cells)) for j in range(cells)]


def ref_adaptive(x, cells, reduce):
    """Pools the last axis of x into bins."""
    return np.stack([reduce(x[..., a:b], axis=-1) for a, b in adaptive_bins(x.shape[-1], cells)], axis=-1)


def ref_adaptive2d(x, oh, ow, reduce):
    w = ref_adaptive(x, ow, reduce)
    return np.swapaxes(ref_adaptive(np.swapaxes(w, 2, 3), oh, reduce), 2, 3)


# ---- one table drives values, gradients, views and no_grad ----------------------------------------------------
# name -> (build layer, input shape, numpy reference(layer, x) or None)

def conv_case(cls, s, cin, cout, k, spatial, **kw):
    return (lambda: cls(cin, cout, k, **kw), (2, cin) + spatial,
            lambda l, x: ref_conv(x, arr(l.weight), None if l.bias is None else arr(l.bias),
                                  kw.get("stride", 1), kw.get("padding", 0), kw.get("dilation", 1)))


def transpose_case(cls, cin, cout, k, spatial, ref=ref_conv_transpose, **kw):
    return (lambda: cls(cin, cout, k, **kw), (2, cin) + spatial,
            lambda l, x: ref(x, arr(l.weight), None if l.bias is None else arr(l.bias),
                                            kw.get("stride", 1), kw.get("padding", 0), kw.get("output_padding", 0),
                                            kw.get("dilation", 1)))


def pool_case(cls, reduce, spatial, k, stride=None, padding=0, dilation=1):
    return (lambda: cls(k, stride, padding, dilation), (2, 3) + spatial,
            lambda l, x: ref_pool(x, k, stride or k, padding, dilation, reduce))


LAYERS = {
    "conv1d": conv_case(px.Conv1d, 1, 2, 3, 3, (7,)),
    "conv1d_strided_padded_dilated": conv_case(px.Conv1d, 1, 3, 2, 2, (9,), stride=2, padding=2, dilation=3),
    "conv1d_no_bias": conv_case(px.Conv1d, 1, 2, 2, 3, (5,), bias=False),
    "conv2d_rows": conv_case(px.Conv2d, 2, 2, 3, 3, (5, 6)),
    "conv2d_padded": conv_case(px.Conv2d, 2, 2, 3, 3, (5, 4), padding=1),
    "conv2d_one_column": conv_case(px.Conv2d, 2, 2, 3, 3, (4, 3), padding=1, dilation=2),  # views: 3 columns read
    "conv2d_strided": conv_case(px.Conv2d, 2, 2, 2, 2, (6, 5), stride=2, padding=1, dilation=2),
    "conv3d": conv_case(px.Conv3d, 3, 2, 2, 2, (3, 4, 3), padding=1),
    "conv_transpose1d": transpose_case(px.ConvTranspose1d, 2, 3, 3, (5,)),
    "conv_transpose1d_strided": transpose_case(px.ConvTranspose1d, 2, 2, 3, (4,), stride=2, padding=1,
                                               output_padding=1, dilation=2),
    "conv_transpose2d": transpose_case(px.ConvTranspose2d, 2, 3, 3, (4, 3), padding=1),
    "conv_transpose2d_strided": transpose_case(px.ConvTranspose2d, 2, 2, 3, (3, 3), stride=2, padding=1,
                                               output_padding=1),
    "conv_transpose2d_cropped": transpose_case(px.ConvTranspose2d, 2, 2, 2, (4, 5), padding=2, bias=False),
    "conv_transpose3d": transpose_case(px.ConvTranspose3d, 2, 2, 2, (2, 3, 2), stride=2),
    "conv_transpose1d_stride0": transpose_case(px.ConvTranspose1d, 2, 2, 3, (4,), ref_conv_transpose_scatter,
                                               stride=0, output_padding=1),
    "conv_transpose2d_dilation0": transpose_case(px.ConvTranspose2d, 2, 3, 2, (3, 2), ref_conv_transpose_scatter,
                                                 stride=2, padding=1, dilation=0),
    "unfold1d": (lambda: px.Unfold1d(3, 2, 1, 1), (2, 3, 7),
                 lambda l, x: ref_unfold1d(x, 3, 2, 1, 1)),
    "unfold2d": (lambda: px.Unfold2d(2, 1, 1), (2, 2, 3, 4), None),
    "fold1d": fold1d_case(6, 2, 2, 1, 1),
    "fold2d": fold2d_case(3, 4, 2, 1, 0, 1, batch=1),
    "fold1d_kernel_wider_than_the_unpadded_output": fold1d_case(2, 3, 1, 1),
    # The padded output is exactly as long as the dilated window: one window position.
    "fold1d_dilated_window_fits_exactly": fold1d_case(5, 3, 1, 0, 2),
    "fold1d_padded_window_fits_exactly": fold1d_case(3, 5, 2, 1, channels=1),
    "fold2d_dilated_window_fits_exactly": fold2d_case(3, 3, 2, 2, 0, 2),
    "fold2d_padded_window_fits_exactly_in_rows": fold2d_case(3, 4, 3, 1, 1, 2, batch=1, channels=1),
    "avg_pool1d": pool_case(px.AvgPool1d, np.mean, (7,), 3, 2, 1),
    "avg_pool2d": pool_case(px.AvgPool2d, np.mean, (5, 4), 2, 1, 1, 2),
    "avg_pool3d": pool_case(px.AvgPool3d, np.mean, (3, 4, 3), 2, 1, 1),
    "max_pool1d": pool_case(px.MaxPool1d, np.max, (8,), 3, 2, 1),
    "max_pool2d": pool_case(px.MaxPool2d, np.max, (6, 5), 3, 2, 1),
    "max_pool3d": pool_case(px.MaxPool3d, np.max, (3, 4, 4), 2, 1, 0, 2),
    "global_avg_pool1d": (px.GlobalAvgPool1d, (2, 3, 5), lambda l, x: x.mean(axis=2, keepdims=True)),
    "global_avg_pool2d": (px.GlobalAvgPool2d, (2, 3, 3, 4), lambda l, x: x.mean(axis=(2, 3), keepdims=True)),
    "global_avg_pool3d": (px.GlobalAvgPool3d, (1, 2, 2, 3, 2), lambda l, x: x.mean(axis=(2, 3, 4), keepdims=True)),
    "global_max_pool2d": (px.GlobalMaxPool2d, (2, 3, 3, 4), lambda l, x: x.max(axis=(2, 3), keepdims=True)),
    "global_max_pool3d": (px.GlobalMaxPool3d, (1, 2, 2, 3, 2), lambda l, x: x.max(axis=(2, 3, 4), keepdims=True)),
    "adaptive_avg_pool1d": (lambda: px.AdaptiveAvgPool1d(3), (2, 2, 5),
                            lambda l, x: ref_adaptive(x, 3, np.mean)),
    "adaptive_avg_pool2d": (lambda: px.AdaptiveAvgPool2d(2, 3), (1, 2, 5, 4),
                            lambda l, x: ref_adaptive2d(x, 2, 3, np.mean)),
    "adaptive_max_pool1d": (lambda: px.AdaptiveMaxPool1d(4), (2, 2, 6),
                            lambda l, x: ref_adaptive(x, 4, np.max)),
    "adaptive_max_pool2d": (lambda: px.AdaptiveMaxPool2d(3, 2), (1, 2, 4, 5),
                            lambda l, x: ref_adaptive2d(x, 3, 2, np.max)),
    "adaptive_max_pool2d_global": (lambda: px.AdaptiveMaxPool2d(1), (1, 2, 3, 4),
                                   lambda l, x: x.max(axis=(2, 3), keepdims=True)),
}


def parameters_of(layer):
    return layer.parameters() if hasattr(layer, "parameters") else []


def permuted_view(values):
    """A non-contiguous Tensor holding `values`: the array stored with its axes reversed, permuted back."""
    order = list(range(values.ndim))[::-1]
    return T(np.transpose(values, order)).permute(order)


def offset_view(values):
    """A Tensor holding `values` from an element offset: a larger tensor sliced along axis 0."""
    junk = np.full((1,) + values.shape[1:], 1e6)
    return T(np.concatenate([junk, values]))[1:]


@pytest.mark.parametrize("name", sorted(LAYERS))
def test_values_gradients_and_views(name):
    build, shape, ref = LAYERS[name]
    layer = build()
    params = parameters_of(layer)
    randomise(*params)
    values = RNG.uniform(-1.0, 1.0, size=shape)
    x = T(values, requires_grad=True)
    out = layer.forward(x)
    if ref is not None:
        np.testing.assert_allclose(arr(out), ref(layer, values), rtol=1e-12, atol=1e-13)
    out.backward()
    for t in params + [x]:
        expected = tensor_numeric_grad(lambda: layer.forward(x), t)
        np.testing.assert_allclose(arr(t.grad), expected, rtol=1e-6, atol=1e-8)
    # Strided views give exactly the values and gradients of their contiguous copy.
    for view in (permuted_view(values), offset_view(values)):
        assert view.tolist() == x.tolist()
        view.requires_grad_(True)
        got = layer.forward(view)
        assert got.tolist() == out.tolist()
        got.backward()
        assert view.grad.tolist() == x.grad.tolist()
    # Inside no_grad nothing is recorded.
    with px.no_grad():
        quiet = layer.forward(x)
    assert not quiet.requires_grad and quiet.grad_fn is None
    if hasattr(layer, "zero_grad"):
        assert layer.zero_grad() is None
        for p in params:
            assert not arr(p.grad).any()


# ---- convolution classes ----------------------------------------------------------------------------------------

def test_conv_starting_parameters_and_attributes():
    c = px.Conv1d(3, 4, 5)
    assert c.weight.shape == [4, 3, 5] and set(arr(c.weight).ravel()) == {1.0}
    assert c.bias.tolist() == [0.0] * 4
    assert c.weight.grad.tolist() == np.zeros((4, 3, 5)).tolist() and c.bias.grad.tolist() == [0.0] * 4
    assert (c.in_channels, c.out_channels, c.kernel_size, c.stride, c.padding, c.dilation) == (3, 4, 5, 1, 0, 1)
    assert px.Conv2d(3, 4, 2).weight.shape == [4, 3, 2, 2] and px.Conv3d(3, 4, 2).weight.shape == [4, 3, 2, 2, 2]
    assert c.parameters() == [c.weight, c.bias] and c.parameters()[0] is c.weight and c.weight is c.weight
    k = px.Conv2d(1, 2, 3, 2, 1, 2)
    assert (k.stride, k.padding, k.dilation) == (2, 1, 2)
    no_bias = px.Conv3d(2, 2, 1, bias=False)
    assert no_bias.bias is None and no_bias.parameters() == [no_bias.weight]
    assert repr(no_bias.state_dict()) == 'StateDict(keys=["weight"])'
    assert px.Conv1d(0, 0, 0).weight.shape == [0, 0, 0]
    with pytest.raises(AttributeError):
        c.stride = 2


def test_conv_transpose_starting_parameters_and_methods():
    t = px.ConvTranspose2d(3, 4, 2)
    w = arr(t.weight)
    assert t.weight.shape == [3, 4, 2, 2] and t.bias.tolist() == [0.0] * 4
    assert (w >= -math.sqrt(2)).all() and (w < math.sqrt(2)).all() and len(set(w.ravel())) == w.size
    assert px.ConvTranspose2d(3, 4, 2).weight.tolist() == t.weight.tolist()  # seed 42 every time
    assert px.ConvTranspose1d(0, 2, 3).weight.shape == [0, 2, 3]
    assert px.ConvTranspose3d(1, 1, 1, stride=0, dilation=0).bias.tolist() == [0.0]
    for missing in ("zero_grad", "state_dict", "load_state_dict", "in_channels", "stride"):
        assert not hasattr(t, missing)
    assert t.parameters() == [t.weight, t.bias]
    assert px.ConvTranspose1d(2, 2, 2, bias=False).parameters()[0].shape == [2, 2, 2]


@pytest.mark.parametrize("layer, spatial", [(px.ConvTranspose1d, 1), (px.ConvTranspose2d, 2), (px.ConvTranspose3d, 3)])
def test_conv_transpose_starting_weights_are_bounded_by_the_input_channels(layer, spatial):
    # Channel counts that differ, so that a bound taken from the output channels cannot pass.
    for cin, cout, k in [(2, 5, 2), (6, 1, 3), (1, 3, 1)]:
        bound = math.sqrt(6.0 / cin)
        w = layer(cin, cout, k).weight
        assert w.shape == [cin, cout] + [k] * spatial
        assert arr(w).ravel().tolist() == seeded_uniform(cin * cout * k**spatial, -bound, bound)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: px.Conv1d(1, 1, 3, stride=0), px.PanicException, "stride and dilation must be >= 1"),
    (lambda: px.Conv2d(1, 1, 3, dilation=0), px.PanicException, "stride and dilation must be >= 1"),
    (lambda: px.Conv1d(1, 1, 3, stride=0, bias=1), TypeError, "argument 'bias'"),
    (lambda: px.Conv1d(-1, 1, 3), OverflowError, None),
    (lambda: px.Conv1d(1, 1, 2.0), TypeError, "argument 'kernel_size'"),
    (lambda: px.Conv2d(1, 1), TypeError, "missing 1 required positional argument: 'kernel_size'"),
    (lambda: px.ConvTranspose1d(1, 1, 3, output_padding=-1), OverflowError, None),
    (lambda: px.Conv1d(1, 1, 2**40), px.PanicException, "Dwellmire allocation failed in CpuStorage"),
    (lambda: px.ConvTranspose3d(2**22, 2**22, 2**10), px.PanicException, "Dwellmire allocation failed in CpuStorage"),
    (lambda: px.Conv1d(1, 1, 3).forward([1.0]), TypeError, "argument 'input'"),
    (lambda: px.Conv1d(1, 1, 3).load_state_dict({}), TypeError, "argument 'state_dict'"),
])
def test_conv_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert text in str(info.value)


def test_conv_worked_examples():
    x5 = T([[[1.0, 2.0, 3.0, 4.0, 5.0]]])
    assert px.Conv1d(1, 1, 3).forward(x5).tolist() == [[[6.0, 9.0, 12.0]]]
    assert px.Conv1d(1, 1, 3, padding=1).forward(x5).tolist() == [[[3.0, 6.0, 9.0, 12.0, 9.0]]]
    assert px.Conv1d(1, 1, 3, dilation=2).forward(x5).tolist() == [[[9.0]]]
    assert px.Conv1d(1, 1, 3, stride=2).forward(T([[[1.0] * 6]])).shape == [1, 1, 2]
    assert px.Conv1d(1, 1, 4, padding=1).forward(T([[[1.0, 1.0]]])).tolist() == [[[2.0]]]  # L + 2p = k_eff
    # No batch: an empty output, still recorded.
    empty = px.Conv2d(2, 3, 2).forward(px.zeros([0, 2, 3, 3]))
    assert empty.shape == [0, 3, 2, 2] and empty.grad_fn == "conv2d"
    # Without a bias the node has two inputs; a weight that requires gradients is enough to record.
    c = px.Conv1d(1, 2, 2, bias=False)
    y = c.forward(T([[[1.0, 2.0, 3.0]]]))
    assert y.grad_fn == "conv1d" and y.tolist() == [[[3.0, 5.0], [3.0, 5.0]]]
    y.backward()
    assert c.weight.grad.tolist() == [[[3.0, 5.0]], [[3.0, 5.0]]]
    # Kernel size 0 with dilation 1: no taps, every output is the bias.
    z = px.Conv1d(1, 2, 0)
    z.bias.data = T([0.5, -1.0])
    assert z.forward(T([[[1.0, 2.0]]])).tolist() == [[[0.5, 0.5, 0.5], [-1.0, -1.0, -1.0]]]


def test_conv_transpose_worked_examples():
    def layer(**kw):  # weight taps [3, 5]
        t = px.ConvTranspose1d(1, 1, 2, **kw)
        t.weight.data = T([[[3.0, 5.0]]])
        return t

    x = T([[[2.0, 7.0]]])
    assert layer(stride=2).forward(x).tolist() == [[[6.0, 10.0, 21.0, 35.0]]]
    assert layer(stride=2, padding=1).forward(x).tolist() == [[[10.0, 21.0]]]
    # Stride 0: every input position lands on the same outputs; dilation 0: every tap on one output.
    assert layer(stride=0).forward(x).tolist() == [[[27.0, 45.0]]]
    assert layer(dilation=0, stride=2).forward(x).tolist() == [[[16.0, 0.0, 56.0]]]
    # The defaults give S + K - 1; S = 3, K = 3, stride 2, padding 1, output_padding 1 give 6.
    assert px.ConvTranspose2d(1, 1, 3).forward(T(np.ones((1, 1, 4, 5)))).shape == [1, 1, 6, 7]
    assert px.ConvTranspose2d(1, 1, 3, 2, 1, 1).forward(T(np.ones((1, 1, 3, 3)))).shape == [1, 1, 6, 6]
    # With output padding and no padding the last positions receive no term: the bias of their channel.
    t = px.ConvTranspose1d(1, 2, 2, output_padding=2)
    t.bias.data = T([0.25, -4.0])
    out = arr(t.forward(T([[[1.0, 2.0, 3.0]]])))
    assert out.shape == (1, 2, 6) and out[0, :, 4:].tolist() == [[0.25, 0.25], [-4.0, -4.0]]
    # An input axis of extent 0 gives K - 1 positions holding only the bias; no batch gives an empty output.
    assert px.ConvTranspose1d(1, 1, 3).forward(px.zeros([1, 1, 0])).tolist() == [[[0.0, 0.0]]]
    assert px.ConvTranspose2d(2, 3, 2).forward(px.zeros([0, 2, 2, 2])).shape == [0, 3, 3, 3]
    # Trailing axes of extent 1 are read as absent; the gradient keeps the input's shape.
    x4 = T(np.ones((1, 1, 3, 1)), requires_grad=True)
    y = px.ConvTranspose1d(1, 1, 2).forward(x4)
    assert y.shape == [1, 1, 4] and y.grad_fn == "conv_transpose1d"
    y.backward()
    assert x4.grad.shape == [1, 1, 3, 1]


def test_conv_transpose_records_for_a_bias_alone():
    t = px.ConvTranspose1d(1, 1, 2)
    t.weight.requires_grad_(False)
    y = t.forward(T([[[1.0, 2.0]]]))
    assert y.grad_fn == "conv_transpose1d"
    y.backward()
    assert t.bias.grad.tolist() == [3.0]


def test_conv_state_dict_round_trip():
    src, dst = px.Conv2d(2, 3, 2), px.Conv2d(2, 3, 2)
    randomise(src.weight, src.bias)
    sd = src.state_dict()
    before = arr(src.weight)
    src.weight.fill_(0.0)
    assert arr(sd.get("weight")).tolist() == before.tolist()
    weight = dst.weight
    assert dst.load_state_dict(sd) is None and dst.weight is weight
    assert arr(dst.weight).tolist() == before.tolist() and dst.bias.tolist() == sd.get("bias").tolist()
    assert dst.load_state_dict(px.StateDict()) is None
    with pytest.raises(ValueError, match=r"Conv2d.load_state_dict: 'weight' has shape \[3, 2, 3, 3\]"):
        dst.load_state_dict(px.Conv2d(2, 3, 3).state_dict())


# ---- refusals: every extent checked before any kernel runs --------------------------------------------------------

def replaced(layer, name, shape):
    getattr(layer, name).data = T(np.ones(shape))
    return layer


@pytest.mark.parametrize("call, text", [
    # mismatched channels, kernels larger than the padded input, wrong ranks
    (lambda: px.Conv2d(3, 1, 2).forward(T(np.ones((1, 2, 4, 4)))), "Conv2d: input has 2 channels, expected 3 (in_channels)"),
    (lambda: px.ConvTranspose2d(3, 1, 2).forward(T(np.ones((1, 2, 4, 4)))),
     "ConvTranspose2d: input has 2 channels, expected 3 (in_channels)"),
    (lambda: px.Conv1d(1, 1, 5).forward(T([[[1.0, 2.0, 3.0, 4.0]]])),
     "Conv: kernel does not fit input \u2014 in_spatial=[4] k_eff=5"),
    (lambda: px.Conv2d(1, 1, 3).forward(T(np.ones((1, 1, 7, 2)))),
     "Conv: kernel does not fit input \u2014 in_spatial=[7, 2] k_eff=3"),
    (lambda: px.Conv1d(1, 1, 0, dilation=3).forward(T(np.ones((1, 1, 4)))),
     "Conv: kernel does not fit input \u2014 in_spatial=[4] k_eff=-2"),
    (lambda: px.Conv1d(1, 1, 3).forward(T([1.0, 2.0, 3.0])), "range start index 2 out of range for slice of length 1"),
    (lambda: px.Conv1d(2, 1, 1).forward(T(np.ones((3, 2)))), "index out of bounds: the len is 2 but the index is 2"),
    (lambda: px.Conv2d(1, 1, 1).forward(T(np.ones((1, 1, 2, 2, 2)))),
     "Conv2d: input must have 4 axes [N, C_in, H, W], got shape [1, 1, 2, 2, 2]"),
    (lambda: px.ConvTranspose2d(1, 1, 1).forward(T(np.ones((1, 1, 2)))),
     "index out of bounds: the len is 3 but the index is 3"),
    (lambda: px.ConvTranspose1d(1, 1, 1).forward(T(np.ones((1, 1, 2, 2)))),
     "ConvTranspose1d: input must have 3 axes [N, C_in, L], got shape [1, 1, 2, 2]"),
    # parameters whose shape no longer matches the layer
    (lambda: replaced(px.Conv2d(2, 3, 2), "weight", (3, 1, 2, 2)).forward(T(np.ones((1, 2, 3, 3)))),
     "Conv2d: weight has shape [3, 1, 2, 2], expected [3, 2, 2, 2]"),
    (lambda: replaced(px.Conv1d(1, 3, 2), "bias", (2,)).forward(T(np.ones((1, 1, 3)))),
     "Conv1d: bias has shape [2], expected [3]"),
    (lambda: replaced(px.ConvTranspose1d(2, 3, 2), "weight", (3, 3, 2)).forward(T(np.ones((1, 2, 3)))),
     "ConvTranspose1d: weight has shape [3, 3, 2], expected [2, 3, 2]"),
    (lambda: replaced(px.ConvTranspose3d(1, 2, 1), "bias", (5,)).forward(T(np.ones((1, 1, 1, 1, 1)))),
     "ConvTranspose3d: bias has shape [5], expected [2]"),
    # zero strides and dilations
    (lambda: px.Unfold1d(2, stride=0).forward(T(np.ones((1, 1, 4)))), "stride and dilation must be >= 1"),
    (lambda: px.Unfold1d(2, dilation=0).forward(T(np.ones((1, 1, 4)))), "stride and dilation must be >= 1"),
    (lambda: px.Unfold2d(2, stride=0).forward(T(np.ones((1, 1, 4, 4)))), "strides and dilations must be >= 1"),
    (lambda: px.Fold1d(4, 2, dilation=0).forward(T(np.ones((1, 2, 3)))), "stride and dilation must be >= 1"),
    (lambda: px.Fold2d(4, 4, 2, stride=0).forward(T(np.ones((1, 4, 9)))), "stride and dilation must be >= 1"),
    (lambda: px.MaxPool2d(2, dilation=0).forward(T(np.ones((1, 1, 4, 4)))), "stride and dilation must be >= 1"),
    (lambda: px.AvgPool1d(2, stride=0).forward(T(np.ones((2, 3)))), "stride and dilation must be >= 1"),
    # windows that do not fit
    (lambda: px.Unfold1d(6).forward(T(np.ones((1, 1, 5)))),
     "Unfold1d: kernel (6) with dilation (1) and padding (0) does not fit input length 5"),
    (lambda: px.Unfold2d(3, dilation=2).forward(T(np.ones((1, 1, 5, 4)))),
     "Unfold2d: kernel (3) with dilation (2) and padding (0) does not fit input spatial dims [5x4]"),
    (lambda: px.Fold2d(3, 2, 3).forward(T(np.ones((1, 9, 4)))),
     "Fold2d: kernel (3) with dilation (1) and padding (0) does not fit output width 2"),
    (lambda: px.Fold2d(3, 3, 2).forward(T(np.ones((1, 4, 1)))), "attempt to divide by zero"),
    (lambda: px.Fold1d(4, 0).forward(T(np.ones((1, 2, 3)))), "attempt to divide by zero"),
    (lambda: px.Fold2d(2, 4, 3).forward(T(np.ones((1, 9, 2)))),
     "Fold2d: kernel (3) with dilation (1) and padding (0) does not fit output height 2"),
    (lambda: px.Fold1d(2, 3).forward(T(np.ones((1, 3, 1)))),
     "Fold1d: kernel (3) with dilation (1) and padding (0) does not fit output length 2"),
    (lambda: px.Fold1d(5, 2**32).forward(T(np.ones((1, 4, 2)))),
     "Fold1d: kernel (4294967296) with dilation (1) and padding (0) does not fit output length 5"),
    (lambda: px.Fold1d(3, 4, dilation=2, padding=1).forward(T(np.ones((1, 4, 1)))),
     "Fold1d: kernel (4) with dilation (2) and padding (1) does not fit output length 3"),
    # fold inputs whose rows are not channels x kernel size, or whose columns are not one per window position
    (lambda: px.Fold1d(5, 3).forward(T(np.ones((1, 4, 2)))),
     "Fold1d: input rows (4) are not a multiple of the kernel size (3)"),
    (lambda: px.Fold1d(3, 2).forward(T(np.ones((1, 3, 2)))),
     "Fold1d: input rows (3) are not a multiple of the kernel size (2)"),
    (lambda: px.Fold2d(3, 3, 2).forward(T(np.ones((1, 6, 4)))),
     "Fold2d: input rows (6) are not a multiple of the kernel size (2x2)"),
    (lambda: px.Fold1d(5, 3).forward(T(np.ones((1, 3, 2)))),
     "Fold1d: input columns (2) differ from the window positions (3) of output length 5"),
    (lambda: px.Fold1d(6, 2, 2, 1).forward(T(np.ones((1, 2, 5)))),
     "Fold1d: input columns (5) differ from the window positions (4) of output length 6"),
    (lambda: px.Fold2d(3, 4, 2).forward(T(np.ones((1, 4, 5)))),
     "Fold2d: input columns (5) differ from the window positions ([2x3]) of output spatial dims [3x4]"),
    (lambda: px.Fold2d(3, 4, 2).forward(T(np.ones((1, 8, 9)))),
     "Fold2d: input columns (9) differ from the window positions ([2x3]) of output spatial dims [3x4]"),
    (lambda: px.AvgPool1d(3, padding=0).forward(T(np.ones((1, 1, 2)))),
     "AvgPool1d: kernel (3) with dilation (1) and padding (0) does not fit input length 2; output would be 0"),
    (lambda: px.AvgPool2d(3).forward(T(np.ones((1, 1, 4, 2)))),
     "AvgPool2d: kernel (3) with dilation (1) and padding (0) does not fit input spatial dims [4x2]; "
     "output would be [1x0]"),
    (lambda: px.MaxPool3d(3, 1).forward(T(np.ones((1, 1, 2, 3, 3)))),
     "MaxPool3d: kernel (3) with dilation (1) and padding (0) does not fit input spatial dims [2x3x3]"),
    (lambda: px.MaxPool1d(0, 1, 0, 2).forward(T(np.ones((1, 1, 4)))),
     "MaxPool1d: kernel (0) with dilation (2) and padding (0) does not fit input length 4; output would be 0"),
    (lambda: px.AvgPool1d(2).forward(T(np.ones((2, 3)))), "index out of bounds: the len is 2 but the index is 2"),
    (lambda: px.MaxPool2d(2).forward(T(np.ones((1, 1, 4, 4, 1)))),
     "MaxPool2d: input must have 4 axes [N, C, H, W], got shape [1, 1, 4, 4, 1]"),
    (lambda: px.GlobalAvgPool2d().forward(T(np.ones((1, 1, 4)))),
     "assertion `left == right` failed: GlobalAvgPool2d expects [N,C,H,W]\n  left: 3\n right: 4"),
    (lambda: px.GlobalMaxPool3d().forward(T(np.ones((1, 1, 1, 1, 1, 1)))),
     "assertion `left == right` failed: GlobalMaxPool3d expects [N,C,D,H,W]\n  left: 6\n right: 5"),
    (lambda: px.AdaptiveAvgPool1d(3).forward(T(np.ones((2, 2)))), "index out of bounds: the len is 2 but the index is 2"),
    (lambda: px.AdaptiveMaxPool2d(2).forward(T(np.ones((2, 2, 2)))), "index out of bounds: the len is 3 but the index is 3"),
    # negative transposed extents
    (lambda: px.ConvTranspose1d(1, 1, 3, padding=5).forward(T(np.ones((1, 1, 4)))),
     "ConvTranspose1d: output extent on axis 2 would be -4 ((4 - 1)\u00b71 - 2\u00b75 + 1\u00b7(3 - 1) + 0 + 1)"),
])
def test_bad_input_is_refused_with_a_clear_message(call, text):
    panics(call, text)


@pytest.mark.parametrize("call, start", [
    (lambda: px.Conv1d(1, 1, 3, padding=2**62).forward(T(np.ones((1, 1, 4)))),
     "Conv1d: input extent 4 with padding 4611686018427387904 on each side exceeds the addressable range"),
    (lambda: px.Conv1d(1, 1, 2, dilation=2**63).forward(T(np.ones((1, 1, 4)))), "Conv: kernel does not fit input"),
    (lambda: px.Conv1d(1, 1, 1, padding=2**61).forward(T(np.ones((1, 1, 4)))),
     "Dwellmire allocation failed in CpuStorage"),
    (lambda: px.ConvTranspose1d(1, 1, 3, stride=2**62).forward(T(np.ones((1, 1, 4)))),
     "ConvTranspose1d: output extent on axis 2 would be 13835058055282163715"),
    (lambda: px.ConvTranspose2d(1, 1, 2, padding=2**63).forward(T(np.ones((1, 1, 2, 2)))),
     "ConvTranspose2d: output extent on axis 2 would be -18446744073709551613"),
    (lambda: px.ConvTranspose1d(1, 1, 2, stride=2**40, output_padding=2**40).forward(T(np.ones((1, 1, 3)))),
     "Dwellmire allocation failed in CpuStorage"),
    (lambda: px.Unfold1d(3, padding=2**62).forward(T(np.ones((1, 1, 5)))),
     "Unfold1d: input extent 5 with padding 4611686018427387904 on each side exceeds the addressable range"),
    (lambda: px.Unfold2d(2**33).forward(T(np.ones((1, 1, 3, 3)))), "Unfold2d: kernel (8589934592)"),
    (lambda: px.Fold1d(5, 3, stride=2**62).forward(T(np.ones((1, 3, 3)))),
     "Fold1d: 3 windows with kernel 3, stride 4611686018427387904"),
    (lambda: px.Fold2d(2**40, 4, 1).forward(T(np.ones((1, 1, 4)))),
     "Fold2d: input columns (4) differ from the window positions ([1099511627776x4]) of output spatial dims "
     "[1099511627776x4]"),
    (lambda: px.Fold1d(2**64 - 1, 1, padding=2**63 - 1).forward(T(np.ones((1, 1, 1)))),
     "Fold1d: input columns (1) differ from the window positions (36893488147419103229) of output length "
     "18446744073709551615"),
    (lambda: px.Fold2d(4, 2**40, 1).forward(T(np.ones((1, 1, 4)))), "attempt to divide by zero"),
    (lambda: px.Fold2d(4, 4, 2**32).forward(T(np.ones((1, 1, 1)))), "capacity overflow"),
    (lambda: px.MaxPool2d(3, 1, 2**62).forward(T(np.ones((1, 1, 4, 4)))),
     "MaxPool2d: input extent 4 with padding 4611686018427387904 on each side exceeds the addressable range"),
    (lambda: px.AvgPool1d(2**63, 1, 0, 2**63).forward(T(np.ones((1, 1, 4)))), "AvgPool1d: kernel (9223372036854775808)"),
    (lambda: px.AdaptiveAvgPool1d(2**40).forward(px.zeros([0, 1, 2**40])), "capacity overflow"),
    (lambda: px.AdaptiveMaxPool1d(2**40).forward(T(np.ones((1, 1, 3)))), "Dwellmire allocation failed in CpuStorage"),
    # An empty input axis pooled to a huge output: refused at once, not after walking 2^62 empty bins.
    (lambda: px.AdaptiveMaxPool1d(2**62).forward(px.zeros([1, 1, 0])), "Dwellmire allocation failed in CpuStorage"),
    (lambda: px.AdaptiveAvgPool1d(2**62).forward(px.zeros([1, 1, 0])), "Dwellmire allocation failed in CpuStorage"),
    (lambda: px.AdaptiveMaxPool2d(3, 2**62).forward(px.zeros([1, 1, 2, 0])),
     "Dwellmire allocation failed in CpuStorage"),
])
def test_huge_geometries_are_refused(call, start):
    assert panics(call).startswith(start)


# ---- fold and unfold ---------------------------------------------------------------------------------------------

def test_fold_unfold_worked_examples():
    x = T([[[1.0, 2.0, 3.0, 4.0, 5.0]]], requires_grad=True)
    cols = px.Unfold1d(3).forward(x)
    assert cols.tolist() == [[[1.0, 2.0, 3.0], [2.0, 3.0, 4.0], [3.0, 4.0, 5.0]]] and cols.grad_fn == "unfold1d"
    padded = arr(px.Unfold1d(3, padding=1).forward(x))
    assert padded.shape == (1, 3, 5) and padded[0, 0, 0] == 0.0 and padded[0, 2, -1] == 0.0
    windows = px.Unfold1d(2, 2, 0, 2).forward(T([[list(range(7))]]))
    assert windows.tolist() == [[[0.0, 2.0, 4.0], [2.0, 4.0, 6.0]]]
    folded = px.Fold1d(5, 3).forward(cols)
    assert folded.tolist() == [[[1.0, 4.0, 9.0, 8.0, 5.0]]] and folded.grad_fn == "fold1d"
    folded.backward()
    assert x.grad.tolist() == [[[1.0, 2.0, 3.0, 2.0, 1.0]]]  # windows covering each position
    img = T(np.arange(1.0, 10.0).reshape(1, 1, 3, 3), requires_grad=True)
    cols2 = px.Unfold2d(2).forward(img)
    assert cols2.shape == [1, 4, 4] and cols2.grad_fn == "unfold2d"
    counts = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]])
    assert arr(px.Fold2d(3, 3, 2).forward(cols2)).tolist() == (arr(img) * counts).tolist()
    # Padding larger than the kernel gives all-zero columns; kernel 0 gives no rows; no batch an empty result.
    assert not arr(px.Unfold1d(1, padding=2).forward(T([[[5.0]]])))[0, 0, [0, 1, 3, 4]].any()
    assert px.Unfold1d(0).forward(x).shape == [1, 0, 6]
    assert px.Unfold2d(2).forward(px.zeros([0, 2, 3, 3])).shape == [0, 8, 4]
    # Each window position of the output gets its column, each tap of each channel its row.
    assert px.Fold1d(3, 2).forward(T(np.ones((1, 4, 2)))).tolist() == [[[1.0, 2.0, 1.0]] * 2]
    assert px.Fold1d(2, 3, padding=1).forward(T(np.ones((1, 3, 2)))).tolist() == [[[2.0, 2.0]]]


def test_fold_unfold_attributes_and_housekeeping():
    u = px.Unfold2d(3, 2, 1, 2)
    assert (u.kernel_h, u.kernel_w, u.stride_h, u.stride_w, u.padding_h, u.padding_w, u.dilation_h, u.dilation_w) == \
        (3, 3, 2, 2, 1, 1, 2, 2)
    f = px.Fold2d(4, 5, 2)
    assert (f.output_h, f.output_w, f.kernel_h, f.kernel_w) == (4, 5, 2, 2)
    f1 = px.Fold1d(6, 2, padding=1)
    assert (f1.output_size, f1.kernel_size, f1.stride, f1.padding, f1.dilation) == (6, 2, 1, 1, 1)
    with pytest.raises(AttributeError):
        u.kernel_w = 4
    assert u.zero_grad() is None and repr(u.state_dict()) == "StateDict(keys=[])"
    assert u.state_dict() is not u.state_dict()
    assert not hasattr(u, "parameters") and not hasattr(f, "load_state_dict")
    assert px.Unfold1d(0, 0, 0, 0).kernel_size == 0  # every value is accepted at construction


# ---- pooling -----------------------------------------------------------------------------------------------------

def grad_of(layer, values, seed=None):
    x = T(values, requires_grad=True)
    y = layer.forward(x)
    y.backward() if seed is None else y.backward(T(seed))
    return y.tolist(), x.grad.tolist()


def test_pooling_worked_examples():
    assert px.AvgPool1d(2).forward(T([[[1.0, 2.0, 3.0, 4.0]]])).tolist() == [[[1.5, 3.5]]]
    y, g = grad_of(px.AvgPool1d(3, 1, 1), [[[1.0, 2.0, 3.0]]])
    assert y == [[[1.5, 2.0, 2.5]]]
    np.testing.assert_allclose(g, [[[5 / 6, 4 / 3, 5 / 6]]], rtol=1e-15)
    assert px.AvgPool1d(2, 1, 0, 2).forward(T([[[1.0, 2.0, 3.0, 4.0]]])).tolist() == [[[2.0, 3.0]]]
    assert grad_of(px.AvgPool1d(1, padding=1), [[[5.0]]]) == ([[[0.0, 5.0, 0.0]]], [[[1.0]]])
    assert px.AvgPool2d(2).forward(T([[[[1.0, 2.0], [3.0, 4.0]]]])).tolist() == [[[[2.5]]]]
    assert px.AvgPool2d(2, 2, 1).forward(T([[[[1.0, 2.0], [3.0, 4.0]]]])).tolist() == [[[[1.0, 2.0], [3.0, 4.0]]]]
    cube = RNG.uniform(size=(1, 2, 2, 3, 2))
    assert px.AvgPool3d(1).forward(T(cube)).tolist() == cube.tolist()
    assert px.MaxPool1d(2).forward(T([[[1.0, 3.0, 2.0, 5.0]]])).tolist() == [[[3.0, 5.0]]]
    assert px.MaxPool1d(2, 1, 1).forward(T([[[-4.0, -1.0, -2.0]]])).tolist() == [[[-4.0, -1.0, -1.0, -2.0]]]
    assert px.MaxPool1d(1, padding=1).forward(T([[[7.0, 8.0]]])).tolist() == [[[0.0, 7.0, 8.0, 0.0]]]
    assert px.MaxPool1d(2, 1, 0, 2).forward(T([[[1.0, 5.0, 3.0, 2.0, 4.0]]])).tolist() == [[[3.0, 5.0, 4.0]]]
    assert grad_of(px.MaxPool1d(2), [[[2.0, 2.0]]]) == ([[[2.0]]], [[[1.0, 0.0]]])  # ties: the first tap
    assert grad_of(px.MaxPool1d(2, 1), [[[1.0, 9.0, 2.0]]]) == ([[[9.0, 9.0]]], [[[0.0, 2.0, 0.0]]])
    assert math.isnan(px.MaxPool1d(2).forward(T([[[NAN, 1.0]]])).tolist()[0][0][0])
    assert px.MaxPool1d(2).forward(T([[[1.0, NAN]]])).tolist() == [[[1.0]]]
    nine = T(np.arange(9.0).reshape(1, 1, 3, 3))
    assert px.MaxPool2d(2).forward(nine).tolist() == [[[[4.0]]]]
    assert grad_of(px.MaxPool2d(2), [[[[4.0, 4.0], [4.0, 4.0]]]])[1] == [[[[1.0, 0.0], [0.0, 0.0]]]]
    nan_window = arr(px.AvgPool1d(2).forward(T([[[1.0, NAN, 3.0, 4.0]]])))
    assert math.isnan(nan_window[0, 0, 0]) and nan_window[0, 0, 1] == 3.5
    # Windows without a valid tap and an empty batch.
    assert px.AvgPool1d(1, 1, 1).forward(T([[[5.0]]])).tolist() == [[[0.0, 5.0, 0.0]]]
    assert px.MaxPool2d(2).forward(px.zeros([0, 3, 4, 4])).shape == [0, 3, 2, 2]


def test_pooling_geometry_and_constructor():
    a = px.AvgPool1d(3)
    assert (a.kernel_size, a.stride, a.padding, a.dilation) == (3, 3, 0, 1) and px.AvgPool1d(3, None).stride == 3
    b = px.AvgPool2d(2, 1, 1, 2)
    assert (b.stride, b.padding, b.dilation) == (1, 1, 2)
    assert px.MaxPool3d(True).kernel_size == 1
    with pytest.raises(TypeError, match="'kernel_size'"):
        px.AvgPool1d(2.0)
    with pytest.raises(OverflowError):
        px.MaxPool1d(-1)
    with pytest.raises(TypeError, match="'padding'"):
        px.MaxPool2d(2, padding=None)
    assert px.AvgPool1d(2, 2).forward(T(np.ones((1, 1, 5)))).shape == [1, 1, 2]
    assert px.AvgPool1d(3, 2, 1).forward(T(np.ones((1, 1, 5)))).shape == [1, 1, 3]
    assert px.AvgPool1d(2, dilation=3).forward(T(np.ones((1, 1, 4)))).shape == [1, 1, 1]
    assert px.MaxPool1d(0, 1).forward(T([[[1.0, 2.0]]])).tolist() == [[[0.0, 0.0, 0.0]]]  # no taps, width 0
    assert px.AvgPool1d(1, padding=1).forward(T([[[4.0]]])).tolist() == [[[0.0, 4.0, 0.0]]]
    with pytest.raises(AttributeError):
        a.stride = 1


def test_pooling_housekeeping_by_class():
    with_parameters = [px.AvgPool2d(2), px.AvgPool3d(2), px.MaxPool2d(2), px.MaxPool3d(2)]
    for layer in with_parameters:
        assert layer.parameters() == [] and layer.zero_grad() is None
        assert layer.load_state_dict(px.Linear(1, 1).state_dict()) is None
        with pytest.raises(TypeError, match="'_state_dict'"):
            layer.load_state_dict({})
        assert repr(layer.state_dict()) == "StateDict(keys=[])"
    for layer in [px.AvgPool1d(2), px.MaxPool1d(2), px.AdaptiveAvgPool1d(2), px.AdaptiveMaxPool2d(2)]:
        assert layer.zero_grad() is None and layer.state_dict() is not layer.state_dict()
        assert not hasattr(layer, "parameters") and not hasattr(layer, "load_state_dict")
    for cls in (px.GlobalAvgPool1d, px.GlobalAvgPool2d, px.GlobalAvgPool3d, px.GlobalMaxPool2d, px.GlobalMaxPool3d):
        layer = cls()
        assert layer.parameters() == [] and layer.parameters() is not layer.parameters()
        assert layer.zero_grad() is None and not hasattr(layer, "state_dict")
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        px.GlobalAvgPool2d(1)
    with pytest.raises(AttributeError):
        px.GlobalMaxPool1d()


def test_global_and_adaptive_examples():
    assert px.GlobalAvgPool1d().forward(T(np.ones((2, 3, 5)))).shape == [2, 3, 1]
    y, g = grad_of(px.GlobalMaxPool2d(), [[[[1.0, 3.0], [3.0, 2.0]]]])
    assert y == [[[[3.0]]]] and g == [[[[0.0, 0.5], [0.5, 0.0]]]]  # split between the columns first
    assert adaptive_bins(5, 3) == [(0, 2), (1, 4), (3, 5)]
    assert px.AdaptiveAvgPool1d(3).forward(T([[[1.0, 2.0]]])).tolist() == [[[1.0, 1.5, 2.0]]]
    y, g = grad_of(px.AdaptiveMaxPool1d(3), [[[1.0, 2.0]]])
    assert y == [[[1.0, 2.0, 2.0]]] and g == [[[1.0, 2.0]]]
    ident = RNG.uniform(size=(1, 2, 4))
    assert px.AdaptiveMaxPool1d(4).forward(T(ident)).tolist() == ident.tolist()
    assert all(math.isnan(v) for v in px.AdaptiveAvgPool1d(2).forward(T([[[NAN, 1.0, 2.0, 3.0]]])).tolist()[0][0])
    assert px.AdaptiveMaxPool1d(2).forward(T([[[NAN, 1.0, 2.0, 3.0]]])).tolist()[0][0][1] == 3.0
    a = px.AdaptiveAvgPool2d(3)
    assert (a.out_h, a.out_w) == (3, 3) and px.AdaptiveAvgPool2d(3, None).out_w == 3
    assert px.AdaptiveMaxPool2d(1).forward(T(np.ones((1, 1, 2, 3)))).grad_fn is None
    assert px.AdaptiveMaxPool2d(1).forward(T(np.ones((1, 1, 2, 3)), requires_grad=True)).grad_fn == "max_axis"
    assert px.AdaptiveAvgPool2d(1, 2).forward(T(np.ones((1, 1, 2, 3)))).shape == [1, 1, 1, 2]
    # A trailing extent-1 axis: the general path drops it, the 1 x 1 path keeps it.
    assert px.AdaptiveAvgPool2d(2, 2).forward(T(np.ones((1, 1, 4, 4, 1)))).shape == [1, 1, 2, 2]
    assert px.AdaptiveAvgPool2d(1).forward(T(np.ones((1, 1, 4, 4, 1)))).shape == [1, 1, 1, 1, 1]
    assert px.AdaptiveAvgPool1d(1).output_size == 1
