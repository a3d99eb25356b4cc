"""Small calls take shortened paths (two tensor operands, dense values, positional arguments); these hold them to
the results of the general paths: views behind an offset, both sides of the direct size limit, scalar operands,
recording and no_grad, copy-on-write of in-place operators."""
import math
import struct

import numpy as np
import pytest

import pyorlix as px

# The direct route stops at 16,383 elements; 16,384 takes the general one.
SIZES = [1, 5, 16383, 16384]


def bits(values):
    return [struct.pack("<d", v) for v in values]


def flat(t):
    return np.array(t.tolist(), dtype=np.float64).ravel().tolist()


def sample(n, seed):
    return [((i * 7 + seed * 5) % 23 - 11) * 0.1875 + 0.03125 * seed for i in range(n)]


OPS = [
    ("+", lambda x, y: x + y),
    ("-", lambda x, y: x - y),
    ("*", lambda x, y: x * y),
    ("/", lambda x, y: x / y),
]


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("name,op", OPS)
def test_binary_operators_dense_views_and_scalars_match_python_floats(n, name, op):
    a, b = sample(n, 1), sample(n, 2)
    want = bits([op(x, y) for x, y in zip(a, b)])
    ta, tb = px.Tensor(a), px.Tensor(b)
    assert bits(flat(op(ta, tb))) == want
    # The same values as row 1 of a 3-row tensor: a dense view behind an offset.
    va = px.Tensor([a, b, a])[1:2]
    vb = px.Tensor([b, a, b])[1:2]
    assert va.shape == [1, n]
    assert bits(flat(op(va, vb))) == bits([op(y, x) for x, y in zip(a, b)])
    # A float on either side keeps the operand order.
    assert bits(flat(op(ta, 0.75))) == bits([op(x, 0.75) for x in a])
    assert bits(flat(op(0.75, ta))) == bits([op(0.75, x) for x in a])


@pytest.mark.parametrize("n", SIZES)
def test_exp_of_a_view_matches_the_c_library_per_element(n):
    a = sample(n, 3)
    want = bits([math.exp(x) for x in a])
    assert bits(flat(px.exp(px.Tensor(a)))) == want
    assert bits(flat(px.exp(px.Tensor([a, a])[1:2]))) == want
    assert bits(flat(px.Tensor(a).exp())) == want
    assert bits(flat(px.exp(input=px.Tensor(a)))) == want


def test_operator_results_record_outside_no_grad_only():
    a = px.Tensor([1.0, 2.0], requires_grad=True)
    b = px.Tensor([3.0, 4.0])
    assert (a + b).grad_fn == "add"
    assert (a * b).requires_grad
    assert (b - b).grad_fn is None and not (b - b).requires_grad
    assert px.exp(a).grad_fn == "exp"
    with px.no_grad():
        for r in (a + b, a / b, px.exp(a), a + 1.0):
            assert r.grad_fn is None and not r.requires_grad
    (a * b).backward(px.Tensor([1.0, 1.0]))
    assert a.grad.tolist() == [3.0, 4.0]


@pytest.mark.parametrize("n", [3, 16384])
def test_in_place_operators_copy_a_shared_buffer_and_accept_themselves(n):
    a, b = sample(n, 4), sample(n, 5)
    t = px.Tensor(a)
    d = t.detach()  # shares the buffer
    t += px.Tensor(b)
    assert bits(flat(t)) == bits([x + y for x, y in zip(a, b)])
    assert bits(flat(d)) == bits(a)
    t *= t
    assert bits(flat(t)) == bits([(x + y) * (x + y) for x, y in zip(a, b)])
    t -= 0.5
    assert bits(flat(t)) == bits([(x + y) * (x + y) - 0.5 for x, y in zip(a, b)])


def test_shortened_paths_keep_the_errors():
    t = px.Tensor([1.0, 2.0])
    with pytest.raises(TypeError):
        t + "x"
    with pytest.raises(TypeError):
        px.exp(t, t)
    with pytest.raises(TypeError, match="^exp\\(\\) missing 1 required positional argument: 'input'$"):
        px.exp()
    with pytest.raises(TypeError, match="^argument 'input': 'list' object cannot be converted to 'Tensor'$"):
        px.exp([1.0])
    with pytest.raises(px.PanicException, match="^Incompatible shapes for broadcasting$"):
        t + px.Tensor([1.0, 2.0, 3.0])
