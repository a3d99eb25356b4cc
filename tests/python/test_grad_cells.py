"""Gradient slots that received nothing read as zeros of their shape everywhere (grad, optimisers, clipping,
zero_grad, archives), and the first contribution into a slot has the bits of an add into zeros."""
import math
import threading

import numpy as np
import pytest

import pyorlix as px


def bits(t):
    return np.array(t.tolist(), dtype=np.float64).view(np.int64).tolist()


def test_slots_that_received_nothing_read_as_zeros_of_their_shape():
    x = px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], requires_grad=True)
    assert x.grad.tolist() == [[0.0] * 3] * 2  # a leaf before any pass
    y = x * 2.0
    s = px.sum(y)
    assert y.grad.tolist() == [[0.0] * 3] * 2 and s.grad.shape == s.shape  # intermediates before the pass
    side = px.exp(y)  # recorded, never reached by the pass below
    s.backward()
    assert y.grad.tolist() == [[1.0] * 3] * 2 and x.grad.tolist() == [[2.0] * 3] * 2
    assert side.grad.tolist() == [[0.0] * 3] * 2
    # Reads are values: a later pass does not change what was read. The second pass starts from the gradients
    # the first one left in the intermediates (y's slot holds 2, and passes 2 * 2 on to x).
    before = x.grad
    s.backward()
    assert before.tolist() == [[2.0] * 3] * 2 and x.grad.tolist() == [[6.0] * 3] * 2
    # Without axes and empty.
    z = px.Tensor([5.0], requires_grad=True)[0]
    assert z.grad.shape == [] and z.grad.tolist() == 0.0
    e = px.zeros([0, 3], requires_grad=True)
    assert e.grad.shape == [0, 3] and e.grad.tolist() == []


SPECIAL = [-0.0, 0.0, math.nan, -math.inf, math.inf, 2.5]


@pytest.mark.parametrize("form", ["mul", "sub", "add_broadcast"])
def test_first_contribution_has_the_bits_of_an_add_into_zeros(form):
    c = px.Tensor(SPECIAL)
    x = px.Tensor([1.0] * 6, requires_grad=True)
    if form == "mul":  # x receives seed * c = c: 0.0 + c
        (x * c).backward(px.ones([6]))
        want = [0.0 + v for v in SPECIAL]
    elif form == "sub":  # x receives -seed: 0.0 - c
        (px.ones([6]) - x).backward(c)
        want = [0.0 - v for v in SPECIAL]
    else:  # x of shape [6] broadcast over [2, 6]: the two rows summed, then added into zeros
        (x + px.zeros([2, 6])).backward(px.Tensor([SPECIAL, [-0.0] * 6]))
        want = [0.0 + (v + -0.0) for v in SPECIAL]
    assert bits(x.grad) == np.array(want).view(np.int64).tolist()
    assert not math.copysign(1.0, x.grad.tolist()[0]) < 0  # -0.0 arrives as +0.0


@pytest.mark.parametrize("shapes", [([3, 4], [4, 2]), ([2, 3, 4], [4, 2]), ([2, 3, 4], [2, 4, 2])])
def test_matmul_gradients_into_slots_with_and_without_a_buffer_agree_to_the_bit(shapes):
    rng = np.random.default_rng(5)
    a_vals, b_vals = (rng.standard_normal(s) for s in shapes)
    a_vals.flat[0], b_vals.flat[1] = -0.0, math.nan
    seed = px.Tensor(rng.standard_normal(np.matmul(a_vals, b_vals).shape).tolist())
    grads = []
    for held in (False, True):
        a = px.Tensor(a_vals.tolist(), requires_grad=True)
        b = px.Tensor(b_vals.tolist(), requires_grad=True)
        if held:  # slots that already hold zeros: the product is added into them
            a.backward(px.zeros(list(a.shape)))
            b.backward(px.zeros(list(b.shape)))
        (a @ b).backward(seed)
        grads.append((bits(a.grad), bits(b.grad)))
    assert grads[0] == grads[1]


def test_passes_over_one_graph_accumulate_everywhere_but_the_root():
    # Each pass adds into the slots the graph keeps and passes on what they hold: after pass k the slot of
    # h * 3 holds k, h's slot 3 (1 + ... + k) = 3k(k+1)/2 and x's slot the sum of 2x times those, x k(k+1)(k+2).
    x = px.Tensor([1.0, -2.0, 3.0], requires_grad=True)
    h = x * x
    y = px.sum(h * 3.0)
    for k in (1, 2, 3):
        y.backward()
        assert h.grad.tolist() == [3.0 * k * (k + 1) / 2] * 3
        assert x.grad.tolist() == [v * k * (k + 1) * (k + 2) for v in (1.0, -2.0, 3.0)]
        assert y.grad.tolist() == [1.0]


def test_threads_sharing_parameters_lose_no_contribution():
    # Fresh parameters every round, so the threads race for the first contribution into each slot.
    for _ in range(10):
        w = px.Tensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)
        b = px.Tensor([0.5, -0.5], requires_grad=True)
        inputs = [px.Tensor([[float(i), 1.0], [2.0, float(-i)]]) for i in range(8)]

        def body(i):
            px.sum(inputs[i] @ w + b).backward()

        threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        total = sum(np.array(t.tolist()) for t in inputs)
        assert w.grad.tolist() == (total.T @ np.ones((2, 2))).tolist()
        assert b.grad.tolist() == [16.0, 16.0]


OPTIMISERS = [("SGD", {"lr": 0.1, "momentum": 0.9}), ("AdaGrad", {}), ("RMSProp", {}), ("Adam", {}),
              ("AdamW", {"weight_decay": 0.5})]


@pytest.mark.parametrize("cls,kwargs", OPTIMISERS)
def test_optimisers_treat_a_parameter_that_received_nothing_as_a_zero_gradient(cls, kwargs):
    values = [[0.5, -1.5], [2.0, -0.0]]
    untouched = px.Tensor(values, requires_grad=True)
    zeroed = px.Tensor(values, requires_grad=True)
    zeroed.backward(px.zeros([2, 2]))  # a slot that holds zeros
    opts = [getattr(px, cls)([("p", t)], **kwargs) for t in (untouched, zeroed)]
    for _ in range(2):
        for opt in opts:
            assert opt.clip_grad_norm(1.0) == 0.0
            opt.step()
    assert bits(untouched) == bits(zeroed)
    for opt, t in zip(opts, (untouched, zeroed)):
        opt.zero_grad()
        assert t.grad.tolist() == [[0.0, 0.0], [0.0, 0.0]]


def test_clipping_zero_grad_and_archives_of_parameters_that_received_nothing(tmp_path):
    layer = px.Linear(3, 2)
    assert px.clip_grad_norm_(layer.parameters(), 1.0) == 0.0
    px.clip_grad_value_(layer.parameters(), 0.5)
    assert layer.weight.grad.tolist() == [[0.0] * 3] * 2 and layer.bias.grad.tolist() == [0.0, 0.0]
    layer.zero_grad()
    assert layer.weight.grad.tolist() == [[0.0] * 3] * 2
    sd = layer.state_dict()
    sd.insert("extra", px.Tensor([1.0, -0.0], requires_grad=True))
    path = tmp_path / "lazy.orli"
    sd.save(path=str(path))
    back = px.StateDict.load(path=str(path))
    assert bits(back.get("weight")) == bits(layer.weight) and bits(back.get("extra")) == bits(px.Tensor([1.0, -0.0]))
    other = px.Linear(3, 2)
    other.load_state_dict(back)
    assert bits(other.weight) == bits(layer.weight) and other.weight.grad.tolist() == [[0.0] * 3] * 2
    # The reloaded layer trains as the original does.
    x = px.Tensor([[1.0, 2.0, 3.0]])
    for m in (layer, other):
        px.sum(m.forward(x)).backward()
    assert bits(other.weight.grad) == bits(layer.weight.grad)


def test_large_sums_into_slots_have_the_bits_of_numpy_sums():
    # Slots of 81,920 elements, where the sums into them run in row ranges over the workers: a permuted first
    # contribution, a dense and a transposed one added on top, a subtracted one, and two gradients meeting in an
    # intermediate slot (the first shared, the second summed into a buffer of the slot's own). numpy's element-wise
    # sums in the same order are the reference, to the bit.
    rng = np.random.default_rng(11)
    shape = (8, 40, 4, 64)
    seeds = [rng.standard_normal(s) for s in ((8, 4, 40, 64), (320, 256), (8, 64, 4, 40), (8, 4, 40, 64))]
    for s in seeds:
        s.flat[::97] = -0.0
    g = [px.Tensor(s.tolist()) for s in seeds]
    x = px.Tensor(np.zeros(shape).tolist(), requires_grad=True)
    x.permute([0, 2, 1, 3]).backward(g[0])
    want = 0.0 + seeds[0].transpose(0, 2, 1, 3)
    assert bits(x.grad) == want.view(np.int64).tolist()
    x.reshape([320, 256]).backward(g[1])
    want = want + seeds[1].reshape(shape)
    x.transpose(1, 3).backward(g[2])
    want = want + seeds[2].transpose(0, 3, 2, 1)
    (px.zeros([8, 4, 40, 64]) - x.permute([0, 2, 1, 3])).backward(g[3])
    want = want - seeds[3].transpose(0, 2, 1, 3)
    assert bits(x.grad) == want.view(np.int64).tolist()
    before = x.grad.tolist()
    h = x * 1.0
    (h.reshape([320, 256]) * 2.0 + h.permute([0, 2, 1, 3]).reshape([320, 256])).backward(g[1])
    want_h = (0.0 + seeds[1].reshape(shape) * 2.0) + seeds[1].reshape(8, 4, 40, 64).transpose(0, 2, 1, 3)
    assert bits(h.grad) == want_h.view(np.int64).tolist()
    assert bits(x.grad) == (np.array(before) + want_h).view(np.int64).tolist()


def test_gradients_spread_by_a_sum_read_and_write_as_dense_values():
    # The slots of y and x first receive the sum's gradient repeated over their shape; read, written in place,
    # accumulated into and handed to an optimiser they behave as dense values.
    x = px.Tensor(np.arange(12.0).reshape(3, 4), requires_grad=True)
    y = x * 2.0
    s = px.sum(y)
    s.backward()
    g = y.grad
    g += 1.0
    g *= 3.0
    assert g.tolist() == [[6.0] * 4] * 3 and y.grad.tolist() == [[1.0] * 4] * 3
    assert x.grad.tolist() == [[2.0] * 4] * 3
    s.backward()
    assert y.grad.tolist() == [[2.0] * 4] * 3 and x.grad.tolist() == [[6.0] * 4] * 3
    m = px.Tensor(np.ones((3, 4)), requires_grad=True)
    px.mean(m).backward()
    opt = px.SGD([("m", m)], lr=12.0)
    opt.step()
    assert m.tolist() == [[0.0] * 4] * 3


def _view(values, form):
    """A leaf holding `values`: dense ("dense") or as the transposed view of a dense leaf ("t")."""
    if form == "dense":
        leaf = px.Tensor(values.tolist(), requires_grad=True)
        return leaf, leaf
    leaf = px.Tensor(np.ascontiguousarray(values.T).tolist(), requires_grad=True)
    return leaf, leaf.T


# Products every one of whose terms is -0.0 (zero operands against a seed of -1): a gradient formed from them
# holds +0.0 only once added into the slot's zeros. The layouts take each route of the two-axis product (the dot
# route for a dense B, whose sums start from a product, and the axpy routes for a transposed one), the batched
# forms, and a B of one column; k = 12 is more than a vector of lanes.
ZERO_TERM_CASES = [
    ([16, 12], [12, 10], "dense", "dense"), ([16, 12], [12, 10], "dense", "t"), ([16, 12], [12, 10], "t", "dense"),
    ([16, 12], [12, 10], "t", "t"), ([16, 12], [12, 1], "dense", "dense"), ([1, 12], [12, 10], "dense", "dense"),
    ([2, 16, 12], [12, 10], "dense", "dense"), ([2, 16, 12], [2, 12, 10], "dense", "dense"),
    ([2, 16, 12], [12, 1], "dense", "dense"), ([2, 16, 12], [2, 12, 1], "dense", "dense"),
    ([2, 1, 12], [2, 12, 10], "dense", "dense"), ([64, 128], [128, 64], "dense", "dense"),
    ([64, 128], [128, 64], "t", "t"),
]


@pytest.mark.parametrize("a_shape,b_shape,a_form,b_form", ZERO_TERM_CASES)
def test_matmul_gradients_of_negative_zero_terms_arrive_as_positive_zeros(a_shape, b_shape, a_form, b_form):
    a_leaf, a = _view(np.zeros(a_shape), a_form if len(a_shape) == 2 else "dense")
    b_leaf, b = _view(np.zeros(b_shape), b_form if len(b_shape) == 2 else "dense")
    y = a @ b
    y.backward(px.full(list(y.shape), -1.0))
    for leaf in (a_leaf, b_leaf):
        g = np.array(leaf.grad.tolist())
        assert g.shape == tuple(leaf.shape) and not np.signbit(g).any()


@pytest.mark.parametrize("scale", [-0.5, 0.5, -0.0])
def test_attention_gradients_of_zero_sums_arrive_as_positive_zeros(scale):
    # Zero keys and values: every dq and dk sum is 0.0 and dv is G's column sums; times a scale with its sign bit
    # set the sums would be -0.0 before they are added into the slots' zeros.
    rng = np.random.default_rng(3)
    q = px.Tensor(rng.standard_normal((2, 5, 4)).tolist(), requires_grad=True)
    k = px.Tensor(np.zeros((2, 6, 4)).tolist(), requires_grad=True)
    v = px.Tensor(np.zeros((2, 6, 3)).tolist(), requires_grad=True)
    out = px.scaled_dot_product_attention(q, k, v, scale=scale)
    out.backward(px.Tensor(np.full((2, 5, 3), -1.0).tolist()))
    for leaf in (q, k):
        g = np.array(leaf.grad.tolist())
        assert (g == 0.0).all() and not np.signbit(g).any()
    dv = np.array(v.grad.tolist())
    assert np.allclose(dv, -5.0 / 6.0)
