"""numpy references of the attention and transformer layers, shared by their tests."""
import math
import re

import numpy as np

import pyorlix as px
from oracle import arr

RNG = np.random.default_rng(23)


def T(values, requires_grad=False):
    return px.Tensor(np.asarray(values, dtype=np.float64).tolist(), requires_grad=requires_grad)


def rand(*shape, requires_grad=False):
    """Uniform values in [-1, 1) from the helpers' own generator."""
    return T(RNG.uniform(-1.0, 1.0, size=shape), requires_grad)


def randomise(*tensors):
    """Gives parameters distinct values (their objects, grad slots and shapes stay)."""
    for t in tensors:
        t.data = T(RNG.uniform(-0.6, 0.6, size=t.shape))


def gelu(v):
    return 0.5 * v * (1.0 + np.vectorize(math.erf)(v / math.sqrt(2.0)))


def silu(v):
    return v / (1.0 + np.exp(-v))


def softmax_rows(s):
    m = s.max(axis=-1, keepdims=True)
    e = np.exp(s - m)
    return e / e.sum(axis=-1, keepdims=True)


def ref_sdpa(q, k, v, scale, mask=None, causal=False):
    """q [B, Lq, D], k [B, Lk, D], v [B, Lk, Dv]; mask [Lk] or [B', Lk] (0 removes a key)."""
    s = q @ k.transpose(0, 2, 1) * scale
    B, lq, lk = s.shape
    keep = np.ones_like(s, dtype=bool)
    if causal:
        keep &= np.tril(np.ones((lq, lk), dtype=bool))[None]
    if mask is not None:
        m = mask != 0.0
        if m.ndim == 1:
            keep &= m[None, None, :]
        else:
            keep &= np.repeat(m[:, :lk], B // m.shape[0], axis=0)[:, None, :]
    s = np.where(keep, s, -np.inf)
    with np.errstate(invalid="ignore"):
        return softmax_rows(s) @ v


def state_keys(sd):
    """The names a StateDict holds (its text form lists them)."""
    text = repr(sd)
    return sorted(re.findall(r'"([^"]+)"', text))


def mha_arrays(layer):
    names = ["w_q", "w_k", "w_v", "w_o", "b_q", "b_k", "b_v", "b_o"]
    return {n: (None if getattr(layer, n) is None else arr(getattr(layer, n))) for n in names}


def ref_mha(p, heads, query, key, value, mask=None, causal=False):
    def proj(x, w, b):
        y = x @ w.T
        return y if b is None else y + b

    B, lq, d = query.shape
    lk = key.shape[1]
    hd = d // heads

    def split(x, length):
        return x.reshape(B, length, heads, hd).transpose(0, 2, 1, 3).reshape(B * heads, length, hd)

    q = split(proj(query, p["w_q"], p["b_q"]), lq)
    k = split(proj(key, p["w_k"], p["b_k"]), lk)
    v = split(proj(value, p["w_v"], p["b_v"]), lk)
    a = ref_sdpa(q, k, v, 1.0 / math.sqrt(hd), mask, causal)
    merged = a.reshape(B, heads, lq, hd).transpose(0, 2, 1, 3).reshape(B, lq, d)
    return proj(merged, p["w_o"], p["b_o"])


def dropout_mask(shape, p, seed=42):
    """The seeded keep mask of the blocks' dropout: xorshift (13, 7, 17) from the seed, one draw per element in
    row-major order, 0 where p exceeds the draw and 1/(1 - p) elsewhere; all ones for p = 0."""
    n = int(np.prod(shape))
    if p == 0.0:
        return np.ones(shape)
    s, out = seed, np.empty(n)
    mask64 = (1 << 64) - 1
    for i in range(n):
        s ^= (s << 13) & mask64
        s ^= s >> 7
        s ^= (s << 17) & mask64
        u = s * 2.0 ** -64
        out[i] = 0.0 if p > u else 1.0 / (1.0 - p)
    return out.reshape(shape)


def ref_layer_norm(x, w, b, eps=1e-5):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * w + b


def norm_arrays(norm):
    return arr(norm.weight), arr(norm.bias)


def ffn_arrays(ffn):
    return [arr(t) for t in ffn.parameters()]


def ref_ffn(x, ffn, p):
    w1, b1, w2, b2 = ffn
    h = gelu(x @ w1.T + b1)
    y = (h * dropout_mask(h.shape, p)) @ w2.T + b2
    return y * dropout_mask(y.shape, p)


def ref_encoder_layer(layer, src):
    """The Pre-LayerNorm encoder layer of a TransformerEncoderLayer object, from its current parameters."""
    p, h = layer.dropout_p, layer.num_heads
    y1 = ref_layer_norm(src, *norm_arrays(layer.norm1))
    x1 = src + ref_mha(mha_arrays(layer.self_attn), h, y1, y1, y1) * dropout_mask(src.shape, p)
    return x1 + ref_ffn(ref_layer_norm(x1, *norm_arrays(layer.norm2)), ffn_arrays(layer.ffn), p)


def ref_decoder_layer(layer, tgt, memory):
    p, h = layer.dropout_p, layer.num_heads
    y1 = ref_layer_norm(tgt, *norm_arrays(layer.norm1))
    x1 = tgt + ref_mha(mha_arrays(layer.self_attn), h, y1, y1, y1, causal=True) * dropout_mask(tgt.shape, p)
    y2 = ref_layer_norm(x1, *norm_arrays(layer.norm2))
    x2 = x1 + ref_mha(mha_arrays(layer.cross_attn), h, y2, memory, memory) * dropout_mask(tgt.shape, p)
    return x2 + ref_ffn(ref_layer_norm(x2, *norm_arrays(layer.norm3)), ffn_arrays(layer.ffn), p)
