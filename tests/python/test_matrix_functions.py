"""The matrix-product functions: matmul, bmm, outer, linear, bilinear."""
import numpy as np
import pytest

import pyorlix as px

from oracle import arr, tensor_numeric_grad

RNG = np.random.default_rng(109)


def T(values, requires_grad=False):
    return px.Tensor(np.asarray(values, dtype=np.float64).tolist(), requires_grad=requires_grad)


# function -> (argument shapes, numpy reference)
PRODUCTS = {
    "matmul": ([(5, 2, 3), (5, 3, 4)], lambda a, b: a @ b),
    "matmul_broadcast_b": ([(2, 3, 4), (4, 2)], lambda a, b: a @ b),
    "bmm": ([(2, 3, 4), (2, 4, 5)], lambda a, b: a @ b),
    "linear": ([(2, 3, 4), (6, 4), (6,)], lambda x, w, b: x @ w.T + b),
    "linear_no_bias": ([(3, 4), (2, 4)], lambda x, w: x @ w.T),
    "outer": ([(3,), (4,)], np.outer),
    "bilinear": ([(2, 3), (2, 4), (5, 3, 4), (5,)], lambda a, b, w, c: np.einsum("ni,kij,nj->nk", a, w, b) + c),
    "bilinear_no_bias": ([(2, 3), (2, 4), (2, 3, 4)], lambda a, b, w: np.einsum("ni,kij,nj->nk", a, w, b)),
}


@pytest.mark.parametrize("case", sorted(PRODUCTS))
def test_products_values_and_gradients(case):
    shapes, ref = PRODUCTS[case]
    fn = getattr(px, case.split("_")[0])
    args = [T(RNG.uniform(-1, 1, size=s), requires_grad=True) for s in shapes]
    out = fn(*args)
    np.testing.assert_allclose(arr(out), ref(*[arr(a) for a in args]), rtol=1e-13)
    out.backward()
    for a in args:
        np.testing.assert_allclose(arr(a.grad), tensor_numeric_grad(lambda: fn(*args), a), rtol=1e-6, atol=1e-9)
    with px.no_grad():
        assert not fn(*args).requires_grad
    assert not fn(*[T(arr(a)) for a in args]).requires_grad


def test_outer_of_an_empty_vector():
    assert px.outer(px.zeros([0]), px.ones([3])).shape == [0, 3]


def test_linear_bias_omitted_or_none():
    x, w = T(RNG.uniform(size=(2, 3))), T(RNG.uniform(size=(4, 3)))
    assert px.linear(x, w).tolist() == px.linear(x, w, None).tolist() == px.linear(x, w, bias=None).tolist()


@pytest.mark.parametrize("call, exc, text", [
    (lambda: px.bmm(px.ones([2, 3, 4]), px.ones([1, 4, 5])), ValueError,
     "bmm: incompatible shapes [2, 3, 4] and [1, 4, 5]"),
    (lambda: px.bmm(px.ones([2, 3, 4]), px.ones([2, 5, 5])), ValueError,
     "bmm: incompatible shapes [2, 3, 4] and [2, 5, 5]"),
    (lambda: px.bmm(px.ones([3, 4]), px.ones([2, 4, 5])), ValueError, "bmm: expected 3-D inputs, got ranks 2 and 3"),
    (lambda: px.matmul(px.ones([2]), px.ones([2])), px.PanicException, "matmul: A must be \u2265 2-D, got 1-D"),
    (lambda: px.linear(px.ones([4]), px.ones([2, 4])), px.PanicException,
     "Linear input must have rank >= 2, got shape [4]"),
    (lambda: px.matmul(px.ones([2, 3]), [1.0]), TypeError, "argument 'b': 'list' object cannot be converted to 'Tensor'"),
    (lambda: px.outer(px.ones([2, 2]), px.ones([3])), ValueError, "outer: expected 1-D inputs, got ranks 2 and 1"),
    (lambda: px.bilinear(px.ones([2, 3, 1]), px.ones([2, 4]), px.ones([5, 3])), ValueError,
     "bilinear: input1 and input2 must be rank-2 tensors [batch, features]"),
    (lambda: px.bilinear(px.ones([2, 3]), px.ones([2, 4]), px.ones([5, 3])), ValueError,
     "bilinear: weight must be rank-3 [out_features, in1_features, in2_features]"),
    (lambda: px.bilinear(px.ones([2, 3]), px.ones([1, 4]), px.ones([5, 3, 4])), ValueError,
     "bilinear: input1 and input2 batch sizes must match"),
    (lambda: px.bilinear(px.ones([2, 3]), px.ones([2, 4]), px.ones([5, 3, 3])), ValueError,
     "bilinear: incompatible shapes input1=[2, 3], input2=[2, 4], weight=[5, 3, 3]"),
    (lambda: px.bilinear(px.ones([2, 3]), px.ones([2, 4]), px.ones([5, 3, 4]), px.ones([5, 1])), ValueError,
     "bilinear: bias must have shape [out_features]"),
    (lambda: px.bilinear(px.ones([2, 3]), px.ones([2, 4]), px.ones([0, 3, 4])), px.PanicException,
     "cat: inputs must be non-empty"),
])
def test_product_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == text
