"""Transformer layers, stacks and the encoder-decoder model: forwards against numpy for every head count, decoder
causality, gradients into every parameter, deterministic starts, parameter orders and every refused
configuration."""
import math

import numpy as np
import pytest

import pyorlix as px

from attention_ref import T, rand, randomise, ref_decoder_layer, ref_encoder_layer
from oracle import arr, tensor_numeric_grad

RNG = np.random.default_rng(230)
HEADS = [1, 2, 4, 8, 16, 32]


def encoder_names():
    attn = ["w_q", "w_k", "w_v", "w_o", "b_q", "b_k", "b_v", "b_o"]
    ffn = ["linear1.weight", "linear1.bias", "linear2.weight", "linear2.bias"]
    return (["norm1.weight", "norm1.bias"] + ["self_attn." + n for n in attn] + ["norm2.weight", "norm2.bias"] +
            ["ffn." + n for n in ffn])


def decoder_names():
    attn = ["w_q", "w_k", "w_v", "w_o", "b_q", "b_k", "b_v", "b_o"]
    ffn = ["linear1.weight", "linear1.bias", "linear2.weight", "linear2.bias"]
    return (["norm1.weight", "norm1.bias"] + ["self_attn." + n for n in attn] + ["norm2.weight", "norm2.bias"] +
            ["cross_attn." + n for n in attn] + ["norm3.weight", "norm3.bias"] + ["ffn." + n for n in ffn])


def reach(obj, path):
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


# ---- the layers against numpy ---------------------------------------------------------------------------------

@pytest.mark.parametrize("heads", HEADS)
def test_layers_match_numpy_for_every_head_count(heads):
    p = 0.3 if heads in (2, 16) else 0.0
    enc = px.TransformerEncoderLayer(32, 6, heads, p)
    dec = px.TransformerDecoderLayer(32, 6, heads, p)
    randomise(*enc.parameters(), *dec.parameters())
    src, tgt, memory = rand(2, 3, 32), rand(2, 4, 32), rand(2, 5, 32)
    np.testing.assert_allclose(arr(enc.forward(src)), ref_encoder_layer(enc, arr(src)), rtol=1e-11, atol=1e-12)
    out = arr(dec.forward(tgt, memory))
    np.testing.assert_allclose(out, ref_decoder_layer(dec, arr(tgt), arr(memory)), rtol=1e-11, atol=1e-12)
    np.testing.assert_array_equal(arr(dec.forward(tgt, memory)), out)  # seeded dropout repeats its masks


def test_decoder_is_causal_in_the_layer_and_the_stack():
    layer = px.TransformerDecoderLayer(8, 4, 2)
    stack = px.TransformerDecoder(8, 4, 2, 2)
    model = px.Transformer(8, 4, 2, 1, 2)
    for m in (layer, stack, model):
        randomise(*m.parameters())
    tgt, memory = RNG.uniform(-1, 1, (2, 5, 8)), RNG.uniform(-1, 1, (2, 3, 8))
    changed = tgt.copy()
    changed[1, 3] += 5.0  # batch row 1, position 3
    runs = [lambda t: layer.forward(T(t), T(memory)), lambda t: stack.forward(T(t), T(memory)),
            lambda t: model.forward(T(memory), T(t))]
    for run in runs:
        before, after = arr(run(tgt)), arr(run(changed))
        np.testing.assert_array_equal(after[0], before[0])
        np.testing.assert_array_equal(after[1, :3], before[1, :3])
        assert not np.allclose(after[1, 3:], before[1, 3:])
    # A one-position target attends only to itself, and the memory length is free.
    assert layer.forward(T(tgt[:, :1]), T(RNG.uniform(-1, 1, (2, 7, 8)))).shape == [2, 1, 8]


@pytest.mark.parametrize("kind", ["encoder", "decoder"])
def test_gradients_reach_every_parameter_and_input(kind):
    if kind == "encoder":
        layer, names = px.TransformerEncoderLayer(4, 3, 2), encoder_names()
        x = rand(2, 3, 4, requires_grad=True)
        inputs = [x]
        run = lambda: layer.forward(x)
    else:
        layer, names = px.TransformerDecoderLayer(4, 3, 2), decoder_names()
        x, memory = rand(2, 3, 4, requires_grad=True), rand(2, 2, 4, requires_grad=True)
        inputs = [x, memory]
        run = lambda: layer.forward(x, memory)
    params = layer.parameters()
    assert len(params) == len(names) and all(p is reach(layer, n) for p, n in zip(params, names))
    randomise(*params)
    run().backward()
    for t in params + inputs:
        np.testing.assert_allclose(arr(t.grad), tensor_numeric_grad(run, t), rtol=1e-5, atol=1e-7)
    # A second pass adds; zero_grad clears every cell in place.
    once = arr(params[0].grad)
    run().backward()
    np.testing.assert_allclose(arr(params[0].grad), 2 * once, rtol=1e-12)
    assert layer.zero_grad() is None
    assert all(p.grad.shape == p.shape and not arr(p.grad).any() for p in params)
    with px.no_grad():
        quiet = run()
    assert not quiet.requires_grad and quiet.grad_fn is None
    # A parameter that requires no gradient takes part and gets none.
    layer.norm1.bias.requires_grad_(False)
    run().backward()
    assert layer.norm1.bias.grad is None and arr(layer.norm1.weight.grad).any()


def test_encoder_layer_worked_cases():
    # Fresh parameters and rows repeating one value: both norms give zeros, so does every branch.
    for heads in HEADS:
        for p in (0.0, 0.5):
            layer = px.TransformerEncoderLayer(64, 16, heads, p)
            src = T(np.full((2, 3, 64), 2.0))
            assert layer.forward(src).tolist() == src.tolist()
    # The linear2 bias collects batch·seq from a seed of ones, and twice that after a second pass.
    layer = px.TransformerEncoderLayer(8, 4, 2)
    x = rand(3, 5, 8)
    layer.zero_grad()
    layer.forward(x).backward()
    assert arr(layer.ffn.linear2.bias.grad).tolist() == [15.0] * 8
    layer.forward(x).backward()
    assert arr(layer.ffn.linear2.bias.grad).tolist() == [30.0] * 8
    assert layer.forward(rand(1, 1, 8)).shape == [1, 1, 8]


@pytest.mark.parametrize("p", [0.0, 0.25])
def test_forwards_without_recording_give_the_bits_of_the_separate_operations(p):
    # Bias sums, GELU and residual sums may be written over buffers that nothing else holds; sizes large enough
    # for the parallel element-wise routes, compared bit for bit with the operations run one by one.
    ffn = px.FeedForward(16, 520, p)
    randomise(*ffn.parameters())
    x = rand(3, 50, 16)
    w1, b1, w2, b2 = ffn.parameters()
    h = px.gelu(px.matmul(x.reshape([150, 16]), w1.transpose(0, 1)) + b1)
    if p > 0:
        h = px.dropout(h, p, True)  # seed 42, like the block's
    want = arr(px.matmul(h, w2.transpose(0, 1)) + b2).reshape(3, 50, 16)
    with px.no_grad():
        np.testing.assert_array_equal(arr(ffn.forward(x)), want)
    np.testing.assert_array_equal(arr(ffn.forward(x)), want)
    cases = [(px.TransformerEncoderLayer(16, 520, 4, p), (x,)),
             (px.TransformerDecoderLayer(16, 520, 4, p), (x, rand(3, 7, 16)))]
    if p == 0:  # (the reference's dropout mask is slow to draw at this size)
        # Residual sums of 19,200 elements: split over the workers.
        cases.append((px.TransformerEncoderLayer(16, 520, 4, p), (rand(20, 60, 16),)))
    for layer, args in cases:
        randomise(*layer.parameters())
        recorded = layer.forward(*args)
        with px.no_grad():
            quiet = layer.forward(*args)
        np.testing.assert_array_equal(arr(quiet), arr(recorded))
        np.testing.assert_allclose(arr(recorded), (ref_encoder_layer(layer, arr(args[0])) if len(args) == 1 else
                                                   ref_decoder_layer(layer, arr(args[0]), arr(args[1]))),
                                   rtol=1e-11, atol=1e-12)


def test_layers_start_deterministically_and_expose_their_sub_modules():
    dec = px.TransformerDecoderLayer(64, 256)
    assert (dec.d_model, dec.d_ff, dec.num_heads, dec.dropout_p) == (64, 256, 8, 0.0)
    same = px.TransformerDecoderLayer(d_ff=256, num_heads=8, dropout_p=0.0, d_model=64)
    for a, b in zip(dec.parameters(), same.parameters()):
        np.testing.assert_array_equal(arr(a), arr(b))
        assert a is not b
    projections = [arr(getattr(getattr(dec, m), w)) for m in ("self_attn", "cross_attn")
                   for w in ("w_q", "w_k", "w_v", "w_o")]
    bound = math.sqrt(6.0 / 64)
    assert all((w == projections[0]).all() for w in projections)
    assert (projections[0] >= -bound).all() and (projections[0] < bound).all()
    assert (arr(dec.ffn.linear1.weight) == 1.0).all() and (arr(dec.ffn.linear2.bias) == 0.0).all()
    for norm in (dec.norm1, dec.norm2, dec.norm3):
        assert norm.eps == 1e-5 and (arr(norm.weight) == 1.0).all() and (arr(norm.bias) == 0.0).all()
    assert dec.self_attn.num_heads == dec.cross_attn.num_heads == 8 and dec.self_attn.d_model == 64
    assert dec.norm1 is dec.norm1 and dec.ffn.dropout_p == 0.0
    assert all(t.requires_grad and t.grad_fn is None for t in dec.parameters())
    for name in ("norm1", "ffn", "num_heads"):
        with pytest.raises(AttributeError):
            setattr(dec, name, None)
    enc = px.TransformerEncoderLayer(d_model=64, d_ff=256, num_heads=4, dropout_p=0.1)
    assert (enc.num_heads, enc.dropout_p, enc.ffn.dropout_p, enc.self_attn.num_heads) == (4, 0.1, 0.1, 4)
    assert len(enc.parameters()) == 16 and enc.parameters()[6] is enc.self_attn.b_q
    assert px.TransformerEncoderLayer(64, 256, dropout_p=0).dropout_p == 0.0
    kept = enc.self_attn
    del enc
    assert kept.forward(rand(1, 2, 64)).shape == [1, 2, 64]  # a sub-module outlives its layer
    # Sub-modules are the layer's: a change made through them shows at the next call.
    x, memory = rand(1, 3, 64), rand(1, 2, 64)
    before = arr(dec.forward(x, memory))
    dec.cross_attn.w_q.data = T(RNG.uniform(-1, 1, (64, 64)))
    assert not np.allclose(arr(dec.forward(x, memory)), before)
    assert len(px.TransformerDecoderLayer(0, 3, 32).parameters()) == 26  # a zero width passes the checks


# ---- the stacks and the model ---------------------------------------------------------------------------------

def test_stacks_build_run_and_list_their_layers():
    dec = px.TransformerDecoder(16, 8)
    assert (dec.num_layers, dec.num_heads, dec.dropout_p, dec.d_model, dec.d_ff) == (6, 8, 0.0, 16, 8)
    layers = dec.layers
    assert len(layers) == 6 and len({id(l) for l in layers}) == 6 and layers is not dec.layers
    assert all(type(l) is px.TransformerDecoderLayer and l.num_heads == 8 for l in layers)
    layers.pop()
    assert dec.num_layers == 6
    params = dec.parameters()
    assert len(params) == 156 and all(a is b for a, b in zip(params, [t for l in dec.layers for t in l.parameters()]))
    for a, b in zip(dec.layers[0].parameters(), dec.layers[5].parameters()):
        np.testing.assert_array_equal(arr(a), arr(b))  # equal starts, separate tensors
        assert a is not b
    assert px.TransformerEncoder(16, 8, num_layers=1).num_layers == 1
    assert px.TransformerEncoder(16, 8, 4, 12).num_layers == 12
    assert px.TransformerEncoder(0, 8, 32, 1).num_layers == 1  # a zero width passes the stack's checks
    # The stack runs its layers in order on the running value; every layer gets the same memory.
    enc = px.TransformerEncoder(8, 4, 2, 2, 0.2)
    randomise(*enc.parameters(), *dec.parameters())
    src = rand(2, 3, 8)
    layer_by_layer = src
    for layer in enc.layers:
        layer_by_layer = layer.forward(layer_by_layer)
    np.testing.assert_array_equal(arr(enc.forward(src)), arr(layer_by_layer))
    small = px.TransformerDecoder(8, 4, 2, 2)
    tgt, memory = rand(2, 4, 8), rand(2, 3, 8)
    want = small.layers[1].forward(small.layers[0].forward(tgt, memory), memory)
    np.testing.assert_array_equal(arr(small.forward(tgt, memory)), arr(want))
    assert small.forward(tgt, tgt).shape == [2, 4, 8]
    # zero_grad clears every layer's gradients.
    x = rand(2, 3, 8, requires_grad=True)
    enc.forward(x).backward()
    assert arr(x.grad).any() and all(arr(t.grad).any() for t in enc.parameters())
    assert enc.zero_grad() is None and not any(arr(t.grad).any() for t in enc.parameters())


@pytest.mark.parametrize("heads", HEADS)
def test_every_supported_pair_builds_its_stacks(heads):
    counts = [1, 2, 4, 6, 8, 12]
    for layers, other in zip(counts, reversed(counts)):
        for cls in (px.TransformerEncoder, px.TransformerDecoder):
            stack = cls(32, 2, heads, layers)
            assert (stack.num_layers, stack.num_heads) == (layers, heads)
            assert all(l.num_heads == l.self_attn.num_heads == heads for l in stack.layers)
        model = px.Transformer(32, 2, heads, layers, other)
        assert (model.num_enc_layers, model.num_dec_layers, model.decoder.num_heads) == (layers, other, heads)


def test_transformer_composes_its_stacks():
    model = px.Transformer(64, 32, 4)
    assert (model.num_enc_layers, model.num_dec_layers, model.encoder.num_heads) == (6, 6, 4)
    assert model.encoder is model.encoder and type(model.decoder) is px.TransformerDecoder
    uneven = px.Transformer(8, 4, 2, num_enc_layers=2, num_dec_layers=4, dropout_p=0.1)
    assert (uneven.num_enc_layers, uneven.num_dec_layers, uneven.dropout_p, uneven.decoder.dropout_p) == (2, 4, 0.1, 0.1)
    randomise(*uneven.parameters())
    src, tgt = rand(2, 5, 8), rand(2, 7, 8)
    out = uneven.forward(src, tgt)
    assert out.shape == [2, 7, 8]
    np.testing.assert_array_equal(arr(out), arr(uneven.decoder.forward(tgt, uneven.encoder.forward(src))))
    ps = uneven.parameters()
    assert len(ps) == 2 * 16 + 4 * 26
    assert all(a is b for a, b in zip(ps, uneven.encoder.parameters() + uneven.decoder.parameters()))
    s, t = rand(1, 2, 8, requires_grad=True), rand(1, 3, 8, requires_grad=True)
    uneven.forward(src=s, tgt=t).backward()
    assert arr(s.grad).any() and arr(t.grad).any() and all(arr(p.grad).any() for p in ps)
    assert uneven.zero_grad() is None and not any(arr(p.grad).any() for p in ps)


@pytest.mark.parametrize("p", [0.0, 0.2])
def test_stacks_without_recording_give_the_bits_of_their_layers_one_by_one(p):
    # Without recording a stack's layers pass their feed-forward hidden buffer from one to the next; the values
    # are those of the layers called one at a time and of the recorded stack.
    model = px.Transformer(16, 40, 4, num_enc_layers=4, num_dec_layers=2, dropout_p=p)
    randomise(*model.parameters())
    src, tgt = rand(3, 50, 16), rand(3, 20, 16)
    recorded = model.forward(src, tgt)
    with px.no_grad():
        quiet = model.forward(src, tgt)
        memory = src
        for layer in model.encoder.layers:
            memory = layer.forward(memory)
        out = tgt
        for layer in model.decoder.layers:
            out = layer.forward(out, memory)
        np.testing.assert_array_equal(arr(model.encoder.forward(src)), arr(memory))
    np.testing.assert_array_equal(arr(quiet), arr(out))
    np.testing.assert_array_equal(arr(quiet), arr(recorded))


def test_failures_inside_layers_pass_through_the_stacks():
    enc = px.TransformerEncoder(8, 4, 2, 2)
    with pytest.raises(px.PanicException, match="^index out of bounds: the len is 2 but the index is 2"):
        enc.forward(rand(3, 8))
    with pytest.raises(px.PanicException, match="^orlix-zuna reshape validation failed"):
        px.TransformerDecoder(8, 4, 2, 1).forward(rand(2, 3, 8), rand(2, 3, 6))
    with pytest.raises(px.PanicException, match="^orlix-zuna reshape validation failed"):
        px.Transformer(8, 4, 2, 1, 1).forward(rand(2, 3, 6), rand(2, 3, 8))
    with pytest.raises(TypeError, match="argument 'src'"):
        enc.forward([1.0])
    with pytest.raises(TypeError, match="argument 'memory'"):
        px.TransformerDecoderLayer(8, 4, 2).forward(rand(1, 2, 8), 1.0)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'memory'"):
        px.TransformerDecoderLayer(8, 4, 2).forward(rand(1, 2, 8))
    layer = px.TransformerEncoderLayer(8, 4, 2)
    layer.self_attn.w_q.data = px.ones([8, 4])
    with pytest.raises(px.PanicException, match=r"^MultiHeadAttention: w_q must be square \[d_model, d_model\], got "
                                                r"shape Shape\(\[8, 4\]\)$"):
        layer.forward(rand(1, 2, 8))
    dec = px.TransformerDecoderLayer(8, 4, 4)
    dec.self_attn.w_q.data = px.ones([10, 10])
    with pytest.raises(px.PanicException, match=r"^MultiHeadAttention: d_model \(10\) must be divisible by H \(4\)$"):
        dec.forward(rand(1, 2, 8), rand(1, 2, 8))


class Reenter:
    """A float argument whose conversion runs Python code while the call holds its borrows."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 0.0


def test_a_parameter_held_exclusively_fails_the_call_and_changes_nothing():
    model = px.Transformer(8, 4, 2, 1, 1)
    src, tgt = rand(1, 2, 8), rand(1, 3, 8)
    target = model.decoder.layers[0].cross_attn.b_v
    before = [arr(p) for p in model.parameters()]
    for call in (lambda: model.forward(src, tgt), model.zero_grad, lambda: model.decoder.layers[0].forward(tgt, src)):
        with pytest.raises(px.PanicException, match="^Already mutably borrowed"):
            target.fill_(Reenter(call))  # fill_ holds the bias exclusively while it converts its value
    assert model.forward(src, tgt).shape == [1, 3, 8]  # every borrow was released
    assert all((arr(p) == b).all() for p, b in zip(model.parameters(), before) if p is not target)


# ---- refused configurations ------------------------------------------------------------------------------------

def layer_messages(cls):
    return [
        ((64, 256, 8, 1.0), f"{cls}: dropout_p must be in [0.0, 1.0)"),
        ((64, 256, 8, 1.5), f"{cls}: dropout_p must be in [0.0, 1.0)"),
        ((64, 256, 8, -0.1), f"{cls}: dropout_p must be in [0.0, 1.0)"),
        ((64, 256, 8, float("nan")), f"{cls}: dropout_p must be in [0.0, 1.0)"),
        ((64, 256, 0, 1.5), f"{cls}: dropout_p must be in [0.0, 1.0)"),
        ((64, 256, 0), f"{cls}: d_model (64) must be divisible by num_heads (0)"),
        ((10, 256, 3), f"{cls}: d_model (10) must be divisible by num_heads (3)"),
        ((64, 256, 3), f"{cls}: d_model (64) must be divisible by num_heads (3)"),
        ((9, 256, 3), f"{cls}: unsupported num_heads=3; supported: 1,2,4,8,16,32"),
        ((48, 256, 3), f"{cls}: unsupported num_heads=3; supported: 1,2,4,8,16,32"),
        ((128, 256, 64), f"{cls}: unsupported num_heads=64; supported: 1,2,4,8,16,32"),
    ]


def stack_messages(cls):
    pair = "); supported heads: 1,2,4,8,16,32 and layers: 1,2,4,6,8,12"
    rows = [
        ((512, 16, 8, 6, 1.0), f"{cls}: dropout_p must be in [0.0, 1.0)"),
        ((512, 16, 8, 7, 1.5), f"{cls}: dropout_p must be in [0.0, 1.0)"),
        ((512, 16, 8, 6, float("nan")), f"{cls}: dropout_p must be in [0.0, 1.0)"),
        ((512, 16, 0, 6), f"{cls}: d_model (512) must be divisible by num_heads (0)"),
        ((512, 16, 3, 6), f"{cls}: d_model (512) must be divisible by num_heads (3)"),
        ((513, 16, 3, 6), f"{cls}: unsupported (num_heads=3, num_layers=6" + pair),
        ((512, 16, 64, 6), f"{cls}: unsupported (num_heads=64, num_layers=6" + pair),
    ]
    rows += [((16, 8, 8, n), f"{cls}: unsupported (num_heads=8, num_layers={n}" + pair) for n in (0, 3, 5, 7, 9, 10, 11, 13, 100)]
    return rows


CONFIG_REFUSALS = (
    [(px.TransformerEncoderLayer, a, m) for a, m in layer_messages("TransformerEncoderLayer")] +
    [(px.TransformerDecoderLayer, a, m) for a, m in layer_messages("TransformerDecoderLayer")] +
    [(px.TransformerEncoder, a, m) for a, m in stack_messages("TransformerEncoder")] +
    [(px.TransformerDecoder, a, m) for a, m in stack_messages("TransformerDecoder")] + [
        (px.Transformer, (0, 16), "Transformer: d_model (0) must be a positive multiple of num_heads (8)"),
        (px.Transformer, (6, 16, 4), "Transformer: d_model (6) must be a positive multiple of num_heads (4)"),
        (px.Transformer, (8, 16, 0), "Transformer: d_model (8) must be a positive multiple of num_heads (0)"),
        (px.Transformer, (6, 16, 3), "TransformerEncoder: unsupported (num_heads=3, num_layers=6); supported heads: "
                                     "1,2,4,8,16,32 and layers: 1,2,4,6,8,12"),
        (px.Transformer, (8, 16, 2, 6, 6, 1.0), "TransformerEncoder: dropout_p must be in [0.0, 1.0)"),
        (px.Transformer, (8, 16, 2, 3), "TransformerEncoder: unsupported (num_heads=2, num_layers=3); supported "
                                        "heads: 1,2,4,8,16,32 and layers: 1,2,4,6,8,12"),
        (px.Transformer, (8, 16, 2, 2, 5), "TransformerDecoder: unsupported (num_heads=2, num_layers=5); supported "
                                           "heads: 1,2,4,8,16,32 and layers: 1,2,4,6,8,12"),
    ])


@pytest.mark.parametrize("cls, args, message", CONFIG_REFUSALS)
def test_refused_configurations(cls, args, message):
    with pytest.raises(ValueError) as info:
        cls(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("cls", [px.TransformerEncoderLayer, px.TransformerDecoderLayer, px.TransformerEncoder,
                                 px.TransformerDecoder, px.Transformer])
def test_argument_conversions(cls):
    with pytest.raises(OverflowError):
        cls(-1, 4)
    with pytest.raises(TypeError, match="argument 'd_ff'"):
        cls(8, 2.5)
    with pytest.raises(TypeError, match="argument 'dropout_p'"):
        cls(8, 4, dropout_p="x")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'd_ff'"):
        cls(8)
    assert cls(8, 4, num_heads=2, dropout_p=-0.0).num_heads == 2
