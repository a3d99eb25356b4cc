"""Attention and its blocks: MultiHeadAttention, ScaledDotProductAttention, RotaryEmbedding, FeedForward and
SwiGlu against numpy references, their deterministic starts, gradients, housekeeping members and refusals."""
import math

import numpy as np
import pytest

import pyorlix as px

from attention_ref import T, rand, randomise, gelu, mha_arrays, ref_mha, ref_sdpa, silu, state_keys
from oracle import arr, tensor_numeric_grad

HEADS = [1, 2, 4, 8, 16, 32]


# ---- MultiHeadAttention ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("heads", HEADS)
def test_mha_matches_numpy_for_every_head_count_with_and_without_masks(heads):
    d, B, lq, lk = 32, 2, 3, 5
    mha = px.MultiHeadAttention(d, heads)
    randomise(*mha.parameters())
    p = mha_arrays(mha)
    x, q, kv = rand(B, lq, d), rand(B, lq, d), rand(B, lk, d)
    batch_mask = np.ones((B, lk))
    batch_mask[1, [0, 3]] = 0.0  # row 1 only: keys 0 and 3 removed for every head of batch item 1
    key_mask = np.array([1.0, 0.0, float("nan"), 2.0, 1.0])  # NaN keeps its key, 0 removes
    for mask in (None, batch_mask, key_mask):
        m = None if mask is None else T(mask)
        np.testing.assert_allclose(arr(mha.forward_cross(q, kv, kv, m)), ref_mha(p, heads, arr(q), arr(kv), arr(kv), mask),
                                   rtol=1e-12, atol=1e-13)
    self_mask = np.ones((B, lq))
    self_mask[0, 2] = 0.0
    np.testing.assert_allclose(arr(mha.forward(x, key_padding_mask=T(self_mask))),
                               ref_mha(p, heads, arr(x), arr(x), arr(x), self_mask), rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("heads", HEADS)
def test_mha_without_recording_gives_the_bits_and_failures_of_the_recorded_forward(heads):
    # Without recording the heads are read from the projections' columns (no head copies); the recorded forward
    # runs the graph's reshapes and permutes. Masks of every form, and 4,160 query rows split over the workers.
    mha = px.MultiHeadAttention(32, heads)
    randomise(*mha.parameters())
    batch_mask = np.ones((2, 37))
    batch_mask[1, [0, 3, 36]] = -0.0
    key_mask = np.where(np.arange(37) % 3 == 1, 0.0, np.where(np.arange(37) % 5 == 2, np.nan, 1.0))
    cases = [(rand(2, 5, 32), rand(2, 37, 32), mask) for mask in (None, batch_mask, key_mask)]
    cases.append((rand(2, 4160 // (2 * heads), 32), rand(2, 37, 32), batch_mask))
    for q, kv, mask in cases:
        m = None if mask is None else T(mask)
        recorded = mha.forward_cross(q, kv, kv, m)
        assert recorded.requires_grad
        with px.no_grad():
            quiet = mha.forward_cross(q, kv, kv, m)
        np.testing.assert_array_equal(arr(quiet), arr(recorded))
    x = rand(2, 37, 32)
    recorded = mha.forward(x, key_padding_mask=T(batch_mask))
    with px.no_grad():
        np.testing.assert_array_equal(arr(mha.forward(x, key_padding_mask=T(batch_mask))), arr(recorded))
    # Refused masks fail alike.
    for bad in (T(np.ones((2, 36))), T(np.ones((3, 37))), T(np.ones(36))):
        with pytest.raises(px.PanicException) as recorded_error:
            mha.forward_cross(q, kv, kv, bad)
        with px.no_grad(), pytest.raises(px.PanicException) as quiet_error:
            mha.forward_cross(q, kv, kv, bad)
        assert str(quiet_error.value) == str(recorded_error.value)


@pytest.mark.parametrize("heads, bias", [(1, True), (2, False), (4, True)])
def test_mha_gradients_reach_inputs_and_every_parameter(heads, bias):
    mha = px.MultiHeadAttention(4, heads, bias)
    params = mha.parameters()
    randomise(*params)
    q, kv = rand(2, 3, 4, requires_grad=True), rand(2, 2, 4, requires_grad=True)
    mask = T([[1.0, 1.0], [0.0, 1.0]])
    run = lambda: mha.forward_cross(q, kv, kv, mask)
    run().backward()
    for t in params + [q, kv]:
        np.testing.assert_allclose(arr(t.grad), tensor_numeric_grad(run, t), rtol=1e-6, atol=1e-8)
    assert mha.zero_grad() is None
    for t in params:
        assert t.grad.shape == t.shape and not arr(t.grad).any()
    with px.no_grad():
        quiet = run()
    assert not quiet.requires_grad and quiet.grad_fn is None


def test_mha_start_values_attributes_and_parameter_order():
    mha = px.MultiHeadAttention(64)
    assert (mha.d_model, mha.num_heads) == (64, 8)
    w = [arr(mha.w_q), arr(mha.w_k), arr(mha.w_v), arr(mha.w_o)]
    bound = math.sqrt(6.0 / 64)
    assert all((wi == w[0]).all() for wi in w) and w[0].shape == (64, 64)
    assert (w[0] >= -bound).all() and (w[0] < bound).all() and len(np.unique(w[0])) > 4000
    np.testing.assert_array_equal(arr(px.MultiHeadAttention(64, 2).w_o), w[0])  # the same start for every layer
    assert mha.w_q is not mha.w_k
    assert all(arr(b).tolist() == [0.0] * 64 for b in (mha.b_q, mha.b_k, mha.b_v, mha.b_o))
    ps = mha.parameters()
    assert ps == [mha.w_q, mha.w_k, mha.w_v, mha.w_o, mha.b_q, mha.b_k, mha.b_v, mha.b_o]
    assert ps[0] is mha.w_q and all(t.requires_grad and t.grad_fn is None for t in ps)
    assert state_keys(mha.state_dict()) == sorted(["w_q", "b_q", "w_k", "b_k", "w_v", "b_v", "w_o", "b_o"])
    plain = px.MultiHeadAttention(64, 4, False)
    assert plain.b_q is None and plain.b_o is None and len(plain.parameters()) == 4
    assert state_keys(plain.state_dict()) == ["w_k", "w_o", "w_q", "w_v"]
    with pytest.raises(AttributeError):
        mha.w_q = T([1.0])
    # With one head the result is single-head attention over the projections (scale 1/sqrt(d_model)).
    one = px.MultiHeadAttention(6, 1)
    x = rand(1, 4, 6)
    np.testing.assert_allclose(arr(one.forward(x)), ref_mha(mha_arrays(one), 1, arr(x), arr(x), arr(x)), rtol=1e-12)


def test_mha_forward_forms_and_masks_agree():
    mha = px.MultiHeadAttention(8, 2)
    randomise(*mha.parameters())
    x = rand(2, 3, 8)
    base = arr(mha.forward(x))
    np.testing.assert_array_equal(arr(mha.forward(x, None)), base)
    np.testing.assert_array_equal(arr(mha.forward_cross(x, x, x)), base)
    np.testing.assert_array_equal(arr(mha.forward(x, T(np.ones((2, 3))))), base)
    # Cross-attention keeps the query length; a row whose keys are all removed is NaN.
    kv = rand(2, 5, 8)
    assert mha.forward_cross(x, kv, kv).shape == [2, 3, 8]
    out = arr(mha.forward_cross(x, kv, kv, T([[0.0] * 5, [1.0] * 5])))
    assert np.isnan(out[0]).all() and not np.isnan(out[1]).any()
    # The parameters are the layer's: an in-place change shows at the next call.
    mha.w_q.fill_(0.0)
    assert not np.allclose(arr(mha.forward(x)), base)


def test_mha_state_dict_snapshot_and_checked_load():
    src, dst = px.MultiHeadAttention(4, 2), px.MultiHeadAttention(4, 2)
    randomise(*src.parameters())
    sd = src.state_dict()
    saved = arr(src.w_q)
    src.w_q.fill_(3.0)
    np.testing.assert_array_equal(arr(sd.get("w_q")), saved)
    only_k = px.StateDict()
    only_k.insert("w_k", sd.get("w_k"))
    before = mha_arrays(dst)
    w_k_object = dst.w_k
    dst.load_state_dict(only_k)
    after = mha_arrays(dst)
    assert dst.w_k is w_k_object and dst.w_k.requires_grad
    np.testing.assert_array_equal(after["w_k"], arr(sd.get("w_k")))
    assert all((after[n] == before[n]).all() for n in before if n != "w_k")
    plain = px.MultiHeadAttention(4, 2, False)
    plain.load_state_dict(sd)  # bias entries are ignored by a layer without biases
    assert plain.b_q is None
    np.testing.assert_array_equal(arr(plain.w_v), arr(sd.get("w_v")))
    wrong = px.StateDict()
    wrong.insert("w_o", px.ones([3, 3]))
    with pytest.raises(ValueError, match=r"^MultiHeadAttention.load_state_dict: 'w_o' has shape \[3, 3\], expected \[4, 4\]$"):
        dst.load_state_dict(wrong)
    with pytest.raises(TypeError, match="argument 'state_dict'"):
        dst.load_state_dict(1)


MHA_REFUSALS = [
    (lambda: px.MultiHeadAttention(10, 4), ValueError,
     "PyMultiHeadAttention: d_model (10) must be divisible by num_heads (4)"),
    (lambda: px.MultiHeadAttention(10, 3), ValueError,
     "PyMultiHeadAttention: d_model (10) must be divisible by num_heads (3)"),
    (lambda: px.MultiHeadAttention(64, 0), ValueError,
     "PyMultiHeadAttention: d_model (64) must be divisible by num_heads (0)"),
    (lambda: px.MultiHeadAttention(12, 3), ValueError,
     "PyMultiHeadAttention: unsupported num_heads=3; supported: 1,2,4,8,16,32"),
    (lambda: px.MultiHeadAttention(48, 3), ValueError,
     "PyMultiHeadAttention: unsupported num_heads=3; supported: 1,2,4,8,16,32"),
    (lambda: px.MultiHeadAttention(128, 64), ValueError,
     "PyMultiHeadAttention: unsupported num_heads=64; supported: 1,2,4,8,16,32"),
    (lambda: px.MultiHeadAttention(-1), OverflowError, None),
    (lambda: px.MultiHeadAttention(8, 2, 1), TypeError, "argument 'bias'"),
    (lambda: px.MultiHeadAttention(8, 2).forward([1.0]), TypeError, "argument 'input'"),
    (lambda: px.MultiHeadAttention(8, 2).forward(rand(1, 2, 8), key_padding_mask=1), TypeError,
     "argument 'key_padding_mask'"),
    (lambda: px.MultiHeadAttention(8, 2).forward_cross(rand(1, 2, 8), rand(1, 2, 8), "v"), TypeError,
     "argument 'value'"),
    (lambda: px.MultiHeadAttention(8, 2).forward(rand(8)), px.PanicException,
     "index out of bounds: the len is 1 but the index is 1"),
    (lambda: px.MultiHeadAttention(8, 2).forward(rand(2, 3, 6)), px.PanicException,
     "orlix-zuna reshape validation failed"),
]


def test_mha_forward_checks_the_weights_it_computes_with():
    mha = px.MultiHeadAttention(16, 8)
    x = rand(1, 2, 16)
    mha.w_q.data = px.ones([4, 8])
    with pytest.raises(px.PanicException) as info:
        mha.forward(x)
    assert str(info.value) == "MultiHeadAttention: w_q must be square [d_model, d_model], got shape Shape([4, 8])"
    mha.w_q.data = px.ones([12, 12])
    with pytest.raises(px.PanicException) as info:
        mha.forward(x)
    assert str(info.value) == "MultiHeadAttention: d_model (12) must be divisible by H (8)"
    assert mha.d_model == 16  # the attribute keeps the constructor's width


# ---- ScaledDotProductAttention --------------------------------------------------------------------------------

@pytest.mark.parametrize("causal", [False, True])
@pytest.mark.parametrize("scale", [None, 0.3])
def test_sdpa_layer_matches_numpy(causal, scale):
    layer = px.ScaledDotProductAttention(scale, causal)
    assert layer.scale == scale and layer.is_causal is causal
    q, k, v = rand(4, 3, 5), rand(4, 3, 5), rand(4, 3, 2)
    s = 1.0 / math.sqrt(5) if scale is None else scale
    for mask in (None, np.array([1.0, 0.0, 1.0]), np.array([[1.0, 1.0, 0.0], [0.0, 1.0, 1.0]])):
        m = None if mask is None else T(mask)
        want = ref_sdpa(arr(q), arr(k), arr(v), s, mask, causal)
        np.testing.assert_allclose(arr(layer.forward(q, k, v, m)), want, rtol=1e-12, atol=1e-14)


def test_sdpa_layer_worked_cases():
    q64, k64, v = rand(2, 3, 64), rand(2, 4, 64), rand(2, 4, 3)
    np.testing.assert_array_equal(arr(px.ScaledDotProductAttention().forward(q64, k64, v)),
                                  arr(px.ScaledDotProductAttention(0.125).forward(q64, k64, v)))
    causal = px.ScaledDotProductAttention(is_causal=True)
    q, k, vv = rand(2, 3, 4), rand(2, 3, 4), rand(2, 3, 3)
    out = arr(causal.forward(q, k, vv))
    np.testing.assert_array_equal(out[:, 0], arr(vv)[:, 0])  # the first query sees only the first key
    plain = px.ScaledDotProductAttention()
    ones = arr(plain.forward(q, k, vv, T([1.0, 1.0, 1.0])))
    np.testing.assert_array_equal(ones, arr(plain.forward(q, k, vv)))
    assert np.isnan(arr(plain.forward(q, k, vv, T([0.0, 0.0, 0.0])))).all()
    # A query without features: every score is 0 and the default scale must not turn it into NaN.
    empty = arr(plain.forward(px.zeros([1, 2, 0]), px.zeros([1, 3, 0]), T(np.arange(6.0).reshape(1, 3, 2))))
    np.testing.assert_allclose(empty, [[[2.0, 3.0], [2.0, 3.0]]])
    assert px.ScaledDotProductAttention(float("nan")).scale != px.ScaledDotProductAttention(float("nan")).scale
    assert px.ScaledDotProductAttention(scale=2).scale == 2.0


def test_sdpa_layer_views_give_the_values_of_their_contiguous_copies():
    layer = px.ScaledDotProductAttention()
    base_q = rand(5, 3, 4, requires_grad=True)
    base_k = rand(4, 3, 2, requires_grad=True)  # used transposed: [2, 3, 4] after swapping axes 0 and 2
    base_v = rand(2, 4, 3, requires_grad=True)
    q = base_q[1:3]                                # a slice at an offset
    k = px.permute(base_k, [2, 1, 0])              # a transposed view
    v = px.swapaxes(base_v, 1, 2)                  # [2, 3, 4], the last axis strided
    mask = px.permute(T([[1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]), [1, 0])  # a transposed [2, 3] mask
    dense = [T(arr(t)) for t in (q, k, v, mask)]
    got = layer.forward(q, k, v, mask)
    np.testing.assert_array_equal(arr(got), arr(layer.forward(*dense)))
    np.testing.assert_allclose(arr(got), ref_sdpa(*[arr(t) for t in (q, k, v)], 0.5, arr(mask)), rtol=1e-12)
    # Gradients reach the base tensors through the views, in their own layouts.
    got.backward()
    for base, view_run in ((base_q, lambda: layer.forward(base_q[1:3], k, v, mask)),
                           (base_k, lambda: layer.forward(q, px.permute(base_k, [2, 1, 0]), v, mask)),
                           (base_v, lambda: layer.forward(q, k, px.swapaxes(base_v, 1, 2), mask))):
        np.testing.assert_allclose(arr(base.grad), tensor_numeric_grad(view_run, base), rtol=1e-6, atol=1e-8)
    assert not arr(base_q.grad)[[0, 3, 4]].any()


def test_sdpa_layer_housekeeping_and_refusals():
    layer = px.ScaledDotProductAttention()
    assert layer.parameters() == [] and layer.zero_grad() is None
    assert state_keys(layer.state_dict()) == []
    assert layer.load_state_dict(px.MultiHeadAttention(4, 2).state_dict()) is None
    with pytest.raises(TypeError, match="argument '_state_dict'"):
        layer.load_state_dict(1)
    with pytest.raises(TypeError, match="argument 'scale'"):
        px.ScaledDotProductAttention("a")
    with pytest.raises(TypeError, match="argument 'is_causal'"):
        px.ScaledDotProductAttention(None, 1)
    with pytest.raises(TypeError, match="argument 'key'"):
        layer.forward(rand(1, 2, 2), None, rand(1, 2, 2))
    with pytest.raises(px.PanicException):
        layer.forward(rand(2, 2), rand(1, 2, 2), rand(1, 2, 2))
    with pytest.raises(px.PanicException):  # a mask row count that does not divide the batch
        layer.forward(rand(2, 2, 2), rand(2, 2, 2), rand(2, 2, 2), T(np.ones((3, 2))))
    q = rand(1, 2, 2, requires_grad=True)
    with px.no_grad():
        assert not layer.forward(q, q, q).requires_grad
    assert layer.forward(q, q, q).grad_fn == "sdp_attention"


# ---- RotaryEmbedding ------------------------------------------------------------------------------------------

def ref_rotary(x, base, pos_axis=1):
    d = x.shape[-1]
    h = d // 2
    theta = np.array([base ** ((i * -2.0) / d) for i in range(h)])
    pos = np.arange(x.shape[pos_axis])
    ang = np.outer(pos, theta)
    shape = [1] * x.ndim
    shape[pos_axis], shape[-1] = len(pos), h
    c, s = np.cos(ang).reshape(shape), np.sin(ang).reshape(shape)
    x1, x2 = x[..., :h], x[..., h:]
    return np.concatenate([x1 * c - x2 * s, x2 * c + x1 * s], axis=-1)


@pytest.mark.parametrize("shape, base", [((2, 5, 4), 10000.0), ((2, 3, 3, 6), 500.0), ((1, 8, 2), 10.0)])
def test_rotary_matches_numpy_and_passes_gradients(shape, base):
    rope = px.RotaryEmbedding(8, shape[-1], base)
    x = rand(*shape, requires_grad=True)
    out = rope.forward(x)
    np.testing.assert_allclose(arr(out), ref_rotary(arr(x), base), rtol=1e-13, atol=1e-15)
    np.testing.assert_array_equal(arr(out)[:, 0], arr(x)[:, 0])  # position 0 is not turned
    out.backward()
    np.testing.assert_allclose(arr(x.grad), tensor_numeric_grad(lambda: rope.forward(x), x), rtol=1e-6, atol=1e-8)
    with px.no_grad():
        assert not rope.forward(x).requires_grad
    assert not rope.forward(rand(*shape)).requires_grad


def test_rotary_worked_angles_attributes_and_housekeeping():
    rope = px.RotaryEmbedding(16, 4)
    assert (rope.max_len, rope.d_head, rope.base) == (16, 4, 10000.0)
    assert px.RotaryEmbedding(16, 4, 500).base == 500.0
    # Position 1 turns the pair (0, 2) by 1 radian and the pair (1, 3) by 0.01 radian.
    x = T([[[0.0] * 4, [1.0, 1.0, 0.0, 0.0]]])
    np.testing.assert_allclose(arr(rope.forward(x))[0, 1], [math.cos(1.0), math.cos(0.01), math.sin(1.0), math.sin(0.01)],
                               rtol=1e-15)
    assert rope.forward(rand(1, 16, 4)).shape == [1, 16, 4]  # seq = max_len works
    # A rank-2 input is one sequence [seq, d_head].
    seq = rand(5, 4)
    np.testing.assert_allclose(arr(rope.forward(seq)), ref_rotary(arr(seq), 10000.0, pos_axis=0), rtol=1e-13)
    assert rope.parameters() == [] and rope.zero_grad() is None and state_keys(rope.state_dict()) == []
    assert rope.load_state_dict(px.StateDict()) is None
    with pytest.raises(TypeError, match="argument '_state_dict'"):
        rope.load_state_dict(1)
    assert px.RotaryEmbedding(0, 4).forward(px.zeros([2, 0, 4])).shape == [2, 0, 4]


ROTARY_REFUSALS = [
    (lambda: px.RotaryEmbedding(8, 3), px.PanicException, "RotaryEmbedding: d_head must be even, got 3"),
    (lambda: px.RotaryEmbedding(8, 4).forward(rand(4)), px.PanicException,
     "RotaryEmbedding: input must have at least 2 dimensions"),
    (lambda: px.RotaryEmbedding(8, 4).forward(rand(1, 2, 6)), px.PanicException,
     "assertion `left == right` failed: RotaryEmbedding: input last dimension must match d_head\n  left: 6\n right: 4"),
    (lambda: px.RotaryEmbedding(8, 4).forward(rand(1, 9, 4)), px.PanicException,
     "range end index 36 out of range for slice of length 32"),
    (lambda: px.RotaryEmbedding(8, 0).forward(rand(1, 2, 0)), px.PanicException, "split: chunk_size must be > 0"),
    (lambda: px.RotaryEmbedding(2 ** 62, 8), px.PanicException, "Dwellmire allocation failed"),
    (lambda: px.RotaryEmbedding(-1, 4), OverflowError, None),
    (lambda: px.RotaryEmbedding(8, 4, "b"), TypeError, "argument 'base'"),
    (lambda: px.RotaryEmbedding(8, 4).forward(1), TypeError, "argument 'input'"),
]


# ---- FeedForward and SwiGlu -----------------------------------------------------------------------------------

def test_feed_forward_start_values_and_attributes():
    ff = px.FeedForward(3, 5)
    assert ff.dropout_p == 0.0 and ff.linear1 is ff.linear1
    assert ff.linear1.weight.shape == [5, 3] and ff.linear2.weight.shape == [3, 5]
    ps = ff.parameters()
    assert ps == [ff.linear1.weight, ff.linear1.bias, ff.linear2.weight, ff.linear2.bias] and ps[0] is ff.linear1.weight
    # Ones weights, zero biases: every output element of a row is d_ff · gelu(row sum).
    x = rand(2, 4, 3)
    want = 5 * gelu(arr(x).sum(axis=-1, keepdims=True)) * np.ones((1, 1, 3))
    np.testing.assert_allclose(arr(ff.forward(x)), want, rtol=1e-13)
    assert ff.forward(rand(4, 3)).shape == [4, 3]
    assert ff.forward(x).grad_fn != "dropout" and px.FeedForward(3, 5, 0.0).forward(x).shape == [2, 4, 3]


@pytest.mark.parametrize("p", [0.0, 0.4])
def test_feed_forward_matches_numpy_with_seeded_dropout_and_gradients(p):
    ff = px.FeedForward(3, 4, p)
    params = ff.parameters()
    randomise(*params)
    x = rand(2, 2, 3, requires_grad=True)
    w1, b1, w2, b2 = [arr(t) for t in params]
    h = gelu(arr(x) @ w1.T + b1)
    mask = arr(px.dropout(px.ones([2, 2, 4]), p, True)) if p > 0 else np.ones((2, 2, 4))  # seed 42, like the block's
    want = (h * mask) @ w2.T + b2
    out = ff.forward(x)
    np.testing.assert_allclose(arr(out), want, rtol=1e-13, atol=1e-14)
    np.testing.assert_array_equal(arr(ff.forward(x)), arr(out))  # the same positions dropped on every call
    if p > 0:
        assert set(np.unique(mask)) == {0.0, 1.0 / (1.0 - p)}
    out.backward()
    for t in params + [x]:
        np.testing.assert_allclose(arr(t.grad), tensor_numeric_grad(lambda: ff.forward(x), t), rtol=1e-6, atol=1e-8)
    assert ff.zero_grad() is None and all(not arr(t.grad).any() for t in params)
    with px.no_grad():
        q = ff.forward(x)
    assert not q.requires_grad and q.grad_fn is None


def test_swiglu_values_gradients_and_attributes():
    plain = px.SwiGlu(3, 2)
    assert plain.linear_inner.bias is None and len(plain.parameters()) == 2
    x = rand(2, 3, 3)
    r = arr(x).sum(axis=-1, keepdims=True)
    np.testing.assert_allclose(arr(plain.forward(x)), (silu(r) * r) * np.ones((1, 1, 2)), rtol=1e-13)
    g = px.SwiGlu(d_input=3, d_output=2, bias=True)
    ps = g.parameters()
    assert ps == [g.linear_inner.weight, g.linear_inner.bias, g.linear_outer.weight, g.linear_outer.bias]
    randomise(*ps)
    xg = rand(4, 3, requires_grad=True)
    wi, bi, wo, bo = [arr(t) for t in ps]
    np.testing.assert_allclose(arr(g.forward(xg)), silu(arr(xg) @ wi.T + bi) * (arr(xg) @ wo.T + bo), rtol=1e-13)
    g.forward(xg).backward()
    for t in ps + [xg]:
        np.testing.assert_allclose(arr(t.grad), tensor_numeric_grad(lambda: g.forward(xg), t), rtol=1e-6, atol=1e-8)
    assert g.zero_grad() is None and all(not arr(t.grad).any() for t in ps)
    # Changing the outer projection changes the result; the inner one keeps its values.
    inner = arr(g.linear_inner.weight)
    before = arr(g.forward(xg))
    g.linear_outer.weight.data = px.zeros([2, 3])
    assert not np.allclose(arr(g.forward(xg)), before)
    np.testing.assert_array_equal(arr(g.linear_inner.weight), inner)
    with px.no_grad():
        assert not g.forward(xg).requires_grad


BLOCK_REFUSALS = [
    (lambda: px.FeedForward(2, 3, 1.0), ValueError, "FeedForward: dropout_p must be in [0.0, 1.0)"),
    (lambda: px.FeedForward(2, 3, float("nan")), ValueError, "FeedForward: dropout_p must be in [0.0, 1.0)"),
    (lambda: px.FeedForward(2, 3, -0.1), ValueError, "FeedForward: dropout_p must be in [0.0, 1.0)"),
    (lambda: px.FeedForward(2, 3).forward(rand(2)), px.PanicException, "Linear input must have rank >= 2, got shape [2]"),
    (lambda: px.FeedForward(2, 3).forward(rand(1, 3)), px.PanicException,
     "assertion `left == right` failed: Linear input last dimension must equal in_features\n  left: 3\n right: 2"),
    (lambda: px.FeedForward(-2, 3), OverflowError, None),
    (lambda: px.FeedForward(2, 3, "x"), TypeError, "argument 'dropout_p'"),
    (lambda: px.FeedForward(2, 3).forward(None), TypeError, "argument 'input'"),
    (lambda: px.SwiGlu(2, 3).forward(rand(3)), px.PanicException, "Linear input must have rank >= 2"),
    (lambda: px.SwiGlu(2, 3, 1), TypeError, "argument 'bias'"),
]


@pytest.mark.parametrize("call, exc, text", MHA_REFUSALS + ROTARY_REFUSALS + BLOCK_REFUSALS)
def test_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value).startswith(text)


def test_composite_blocks_refuse_a_sub_layer_held_exclusively():
    ff = px.FeedForward(2, 2)
    x = rand(1, 2)

    class Reenter:
        def __init__(self, action):
            self.action = action

        def __float__(self):
            self.action()
            return 0.0

    for reader in (lambda: ff.forward(x), ff.zero_grad):
        with pytest.raises(px.PanicException, match="^Already mutably borrowed"):
            ff.linear2.weight.fill_(Reenter(reader))
    assert ff.zero_grad() is None and len(ff.parameters()) == 4
