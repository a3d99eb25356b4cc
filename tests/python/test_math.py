"""Element-wise mathematics functions, the mirrored Tensor methods and the arithmetic operators."""
import math

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, numeric_grad


def vec_erf(x):
    return np.vectorize(math.erf)(x)


def vec_erfc(x):
    return np.vectorize(math.erfc)(x)


# name -> (numpy reference, sample inputs inside the domain, differentiable)
UNARY = {
    "abs": (np.abs, [-1.5, -0.25, 0.5, 2.0], True),
    "cos": (np.cos, [-1.5, -0.25, 0.5, 2.0], True),
    "erf": (vec_erf, [-1.5, -0.25, 0.5, 2.0], True),
    "exp": (np.exp, [-1.5, -0.25, 0.5, 2.0], True),
    "log": (np.log, [0.1, 0.5, 1.5, 3.0], True),
    "neg": (np.negative, [-1.5, -0.25, 0.5, 2.0], True),
    "sin": (np.sin, [-1.5, -0.25, 0.5, 2.0], True),
    "tan": (np.tan, [-1.2, -0.25, 0.5, 1.0], True),
    "acos": (np.arccos, [-0.9, -0.25, 0.5, 0.8], True),
    "asin": (np.arcsin, [-0.9, -0.25, 0.5, 0.8], True),
    "atan": (np.arctan, [-1.5, -0.25, 0.5, 2.0], True),
    "ceil": (np.ceil, [-1.5, -0.25, 0.5, 2.0], False),
    "cosh": (np.cosh, [-1.5, -0.25, 0.5, 2.0], True),
    "erfc": (vec_erfc, [-1.5, -0.25, 0.5, 2.0], True),
    "exp2": (np.exp2, [-1.5, -0.25, 0.5, 2.0], True),
    "log2": (np.log2, [0.1, 0.5, 1.5, 3.0], True),
    "sign": (np.sign, [-1.5, -0.25, 0.5, 2.0], False),
    "sinh": (np.sinh, [-1.5, -0.25, 0.5, 2.0], True),
    "sqrt": (np.sqrt, [0.1, 0.5, 1.5, 3.0], True),
    "acosh": (np.arccosh, [1.1, 1.5, 2.5, 3.0], True),
    "asinh": (np.arcsinh, [-1.5, -0.25, 0.5, 2.0], True),
    "atanh": (np.arctanh, [-0.9, -0.25, 0.5, 0.8], True),
    "expm1": (np.expm1, [-1.5, -0.25, 0.5, 2.0], True),
    "floor": (np.floor, [-1.5, -0.25, 0.5, 2.0], False),
    "log10": (np.log10, [0.1, 0.5, 1.5, 3.0], True),
    "log1p": (np.log1p, [-0.5, -0.25, 0.5, 2.0], True),
    "recip": (np.reciprocal, [-1.5, -0.25, 0.5, 2.0], True),
    "round": (np.round, [-1.5, -0.25, 0.5, 2.5], False),
    "trunc": (np.trunc, [-1.5, -0.25, 0.5, 2.0], False),
}


@pytest.mark.parametrize("name", sorted(UNARY))
@pytest.mark.parametrize("shape", [(4,), (2, 2), (1, 2, 2, 1)])
def test_unary_values_and_gradients(name, shape):
    ref, samples, differentiable = UNARY[name]
    x = np.array(samples).reshape(shape)
    t = px.Tensor(x.tolist(), requires_grad=True)
    y = getattr(px, name)(t)
    np.testing.assert_allclose(arr(y), ref(x), rtol=1e-14, atol=1e-15)
    assert y.requires_grad and y.grad_fn == name
    y.backward()
    expected = numeric_grad(ref, x) if differentiable else np.zeros_like(x)
    np.testing.assert_allclose(arr(t.grad), expected, rtol=1e-6, atol=1e-7)
    # The method of the same name computes the same values.
    np.testing.assert_array_equal(arr(getattr(t, name)()), arr(y))
    # Inside no_grad the result carries no history.
    with px.no_grad():
        z = getattr(px, name)(t)
    assert not z.requires_grad and z.grad_fn is None
    # Keyword binding of the single parameter.
    np.testing.assert_array_equal(arr(getattr(px, name)(input=t)), arr(y))


def test_unary_on_a_strided_view_and_special_values():
    x = px.Tensor([float("nan"), float("inf"), -0.0, -2.0])
    assert math.isnan(px.abs(x).tolist()[0])
    assert px.sqrt(px.Tensor([-1.0])).tolist()[0] != px.sqrt(px.Tensor([-1.0])).tolist()[0]  # NaN, no error
    assert px.recip(px.Tensor([0.0])).tolist() == [math.inf]
    assert px.log(px.Tensor([0.0])).tolist() == [-math.inf]


def softplus_as_written(x):
    return math.log(math.exp(x) + 1.0)


# Where the formulas overflow although the true value is finite, the result is that value; below the switch they
# keep their bits (softplus and log_sigmoid against the formula as written), and infinities and NaN stay.
@pytest.mark.parametrize("name, x, want", [
    ("softplus", 709.0, softplus_as_written(709.0)),
    ("softplus", 709.78, softplus_as_written(709.78)),
    ("softplus", 709.79, 709.79),
    ("softplus", 710.0, 710.0),
    ("softplus", 1e308, 1e308),
    ("softplus", math.inf, math.inf),
    ("softplus", -745.0, softplus_as_written(-745.0)),
    ("log_sigmoid", -709.0, -softplus_as_written(709.0)),
    ("log_sigmoid", -710.0, -710.0),
    ("log_sigmoid", -745.0, -745.0),
    ("log_sigmoid", -1.7976931348623157e308, -1.7976931348623157e308),
    ("log_sigmoid", -math.inf, -math.inf),
    ("acosh", 1e154, math.acosh(1e154)),
    ("acosh", 1e308, math.acosh(1e308)),
    ("acosh", 1.7976931348623157e308, math.acosh(1.7976931348623157e308)),
    ("acosh", math.inf, math.inf),
    ("asinh", 1e308, math.asinh(1e308)),
    ("asinh", -1e308, math.asinh(-1e308)),
    ("asinh", -1e154, math.asinh(-1e154)),
    ("asinh", -math.inf, -math.inf),
    ("asinh", -0.0, -0.0),
])
def test_large_inputs_give_the_finite_true_value(name, x, want):
    y = getattr(px, name)(px.Tensor([x, math.nan, x])).tolist()
    assert y[0] == y[2] and math.isnan(y[1])
    assert math.copysign(1.0, y[0]) == math.copysign(1.0, want)
    if name in ("softplus", "log_sigmoid") or math.isinf(want):
        assert y[0] == want
    else:
        assert math.isclose(y[0], want, rel_tol=5e-16)


# From 20 to about 33.3 log(exp(x) + 1) still differs from x in its last bits: softplus and log_sigmoid keep the
# formula as written there (x only once exp(x) overflows), at every rank, on a transposed view, and on a tensor
# large enough to be spread over the worker threads.
SOFTPLUS_GRID = [15.0 + 0.125 * i for i in range(201)] + [25.0, 33.29, 33.3, 36.7, 36.73, 40.0, 0.5]  # 208 values
SOFTPLUS_SHAPES = {1: [208], 2: [8, 26], 3: [2, 8, 13], 4: [2, 2, 4, 13], 5: [2, 2, 2, 2, 13], 6: [2, 2, 2, 2, 13, 1]}


def bits_of(values):
    return np.asarray(values, dtype=np.float64).reshape(-1).view(np.uint64)


@pytest.mark.parametrize("rank", sorted(SOFTPLUS_SHAPES))
def test_softplus_and_log_sigmoid_keep_the_written_formula_below_the_overflow(rank):
    shape = SOFTPLUS_SHAPES[rank]
    x = np.array(SOFTPLUS_GRID).reshape(shape)
    want = np.array([softplus_as_written(v) for v in SOFTPLUS_GRID]).reshape(shape)
    assert (want != x).sum() > 100  # the grid does look where the formula is not x
    t = px.Tensor(x.tolist())
    order = list(range(rank))[::-1]
    transposed = px.Tensor(np.transpose(x, order).tolist()).permute(order)  # strided, same values as t
    for source in (t, transposed):
        assert (bits_of(arr(px.softplus(source))) == bits_of(want)).all()
        assert (bits_of(arr(px.log_sigmoid(px.neg(source)))) == bits_of(-want)).all()
    if rank == 1:
        big = np.tile(np.array(SOFTPLUS_GRID), 1000)
        assert (bits_of(arr(px.softplus(px.Tensor(big.tolist())))) == bits_of(np.tile(want, 1000))).all()


def test_rank_outside_1_to_6_panics_and_leaves_the_tensor_usable():
    t = px.zeros([1] * 7)
    with pytest.raises(px.PanicException) as info:
        px.exp(t)
    assert str(info.value).startswith("orlix-zuna elementwise_unary failed")
    with pytest.raises(px.PanicException):
        px.exp(px.zeros([]))
    t.fill_(1.0)
    assert px.zeros_like(t).shape == [1] * 7


@pytest.mark.parametrize("exponent", [2, 2.0, 3, -1, 0, 0.5, -2.5])
def test_pow_values_and_gradient(exponent):
    x = np.array([0.5, 1.5, 2.0, 3.0])
    t = px.Tensor(x.tolist(), requires_grad=True)
    y = px.pow(t, exponent)
    np.testing.assert_allclose(arr(y), np.power(x, float(exponent)), rtol=1e-14)
    assert y.grad_fn == "pow"
    y.backward()
    np.testing.assert_allclose(arr(t.grad), numeric_grad(lambda v: np.power(v, float(exponent)), x), rtol=1e-6)
    np.testing.assert_array_equal(arr(px.pow(t, exp=exponent)), arr(y))
    np.testing.assert_array_equal(arr(t.pow(exponent)), arr(y))
    np.testing.assert_array_equal(arr(t ** exponent), arr(y))


def test_pow_edge_cases():
    t = px.Tensor([-2.0, 0.0, float("nan"), 3.0])
    assert px.pow(t, 0).tolist() == [1.0, 1.0, 1.0, 1.0]
    assert px.pow(px.Tensor([0.0]), -1).tolist() == [math.inf]
    assert math.isnan(px.pow(px.Tensor([-4.0]), 0.5).tolist()[0])
    assert px.pow(px.Tensor([-2.0]), 3).tolist() == [-8.0]


def test_pow_with_counts_beyond_32_bits_keeps_the_mathematical_power():
    inf = math.inf
    assert px.pow(px.Tensor([-2.0, -1.0, -0.5, 2.0]), 2.0 ** 32).tolist() == [inf, 1.0, 0.0, inf]
    assert px.pow(px.Tensor([-2.0, -1.0]), 2.0 ** 32 + 1).tolist() == [-inf, -1.0]
    assert px.pow(px.Tensor([2.0, -1.0]), -(2.0 ** 31)).tolist() == [0.0, 1.0]
    assert px.pow(px.Tensor([-2.0, -1.0, 0.5]), 1e300).tolist() == [inf, 1.0, 0.0]
    t = px.Tensor([-1.0], requires_grad=True)
    px.pow(t, 2.0 ** 32 + 1).backward()
    assert t.grad.tolist() == [2.0 ** 32 + 1]


def test_clamp():
    x = np.array([-2.0, -0.5, 0.25, 0.75, 3.0])
    t = px.Tensor(x.tolist(), requires_grad=True)
    y = px.clamp(t, 0.0, 1.0)
    np.testing.assert_array_equal(arr(y), np.clip(x, 0.0, 1.0))
    assert y.grad_fn == "clamp"
    y.backward()
    assert t.grad.tolist() == [0.0, 0.0, 1.0, 1.0, 0.0]
    np.testing.assert_array_equal(arr(px.clamp(t, max_val=1.0, min_val=0.0)), arr(y))
    np.testing.assert_array_equal(arr(t.clamp(0.0, 1.0)), arr(y))
    assert px.clamp(t, 1.0, 0.0).tolist() == [0.0] * 5
    with pytest.raises(TypeError) as info:
        px.clamp(t, None, 1.0)
    assert str(info.value).startswith("argument 'min_val': ")


def test_lgamma_and_gammaln():
    x = [0.5, 1.0, 2.5, -1.5]
    a = px.lgamma(px.Tensor(x))
    b = px.gammaln(px.Tensor(x))
    np.testing.assert_allclose(arr(a), [math.lgamma(v) for v in x], rtol=1e-13)
    assert a.tolist() == b.tolist()
    assert not a.requires_grad and a.grad_fn is None
    t = px.Tensor(x, requires_grad=True)
    for f in (px.lgamma, px.gammaln):
        with pytest.raises(NotImplementedError, match="^gammaln backward requires digamma support$"):
            f(t)
        with px.no_grad():
            with pytest.raises(NotImplementedError):
                f(t)
    assert px.lgamma(t.detach()).tolist() == a.tolist()


def test_math_docs():
    assert px.abs.__text_signature__ == "(input)"
    assert px.abs.__doc__ == "Absolute value, element-wise."
    assert px.clamp.__text_signature__ == "(input, min_val, max_val)"
    assert "error function" in px.erf.__doc__
    assert px.gammaln.__doc__.startswith("Natural logarithm of the absolute gamma function")
    assert px.Tensor.pow.__text_signature__ == "($self, exp)"


def test_binding_messages_of_math_functions():
    t = px.Tensor([1.0])
    cases = [
        (lambda: px.abs(), "abs() missing 1 required positional argument: 'input'"),
        (lambda: px.clamp(t), "clamp() missing 2 required positional arguments: 'min_val' and 'max_val'"),
        (lambda: px.clamp(), "clamp() missing 3 required positional arguments: 'input', 'min_val', and 'max_val'"),
        (lambda: px.abs(t, t), "abs() takes 1 positional arguments but 2 were given"),
        (lambda: px.abs(t, input=t), "abs() got multiple values for argument 'input'"),
        (lambda: px.abs(x=t), "abs() got an unexpected keyword argument 'x'"),
        (lambda: px.abs(None), "argument 'input': 'NoneType' object cannot be converted to 'Tensor'"),
        (lambda: px.exp([1.0]), "argument 'input': 'list' object cannot be converted to 'Tensor'"),
        (lambda: px.pow(t, "2"), "argument 'exp': must be real number, not str"),
        (lambda: t.clamp(0.0), "Tensor.clamp() missing 1 required positional argument: 'max_val'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(OverflowError):
        px.pow(t, 10 ** 400)


BINARY = [("+", np.add, "add"), ("-", np.subtract, "sub"), ("*", np.multiply, "mul"), ("/", np.divide, "div")]


@pytest.mark.parametrize("op,ref,node", BINARY)
@pytest.mark.parametrize("lshape,rshape", [
    ((2, 3), (2, 3)), ((2, 3), (3,)), ((2, 1), (1, 3)), ((4,), (1,)),
    # a leading extent-1 output axis over an operand of lower rank
    ((1, 4, 3), (1, 3)),
    # broadcasts with an extent 0: the result is empty and the broadcast operand's gradient is zero
    ((0,), (1,)), ((3, 0), (3, 1)),
])
def test_binary_operators_broadcast_values_and_gradients(op, ref, node, lshape, rshape):
    rng = np.random.default_rng(7)
    a = rng.uniform(0.5, 2.0, lshape)
    b = rng.uniform(0.5, 2.0, rshape)
    ta = px.Tensor(a.tolist(), requires_grad=True)
    tb = px.Tensor(b.tolist(), requires_grad=True)
    y = eval(f"ta {op} tb")
    np.testing.assert_allclose(arr(y), ref(a, b), rtol=1e-15)
    assert y.grad_fn == node
    y.backward()
    np.testing.assert_allclose(arr(ta.grad), numeric_grad(lambda v: ref(v, b), a), rtol=1e-6)
    np.testing.assert_allclose(arr(tb.grad), numeric_grad(lambda v: ref(a, v), b), rtol=1e-6)


@pytest.mark.parametrize("op,ref,node", BINARY)
def test_scalar_operands_in_both_orders(op, ref, node):
    x = np.array([0.5, 2.0, 4.0])
    t = px.Tensor(x.tolist(), requires_grad=True)
    np.testing.assert_allclose(arr(eval(f"t {op} 2.0")), ref(x, 2.0), rtol=1e-15)
    np.testing.assert_allclose(arr(eval(f"2 {op} t")), ref(2.0, x), rtol=1e-15)
    np.testing.assert_allclose(arr(eval(f"t {op} True")), ref(x, 1.0), rtol=1e-15)
    y = eval(f"3.0 {op} t")
    y.backward(px.ones([3]))
    np.testing.assert_allclose(arr(t.grad), numeric_grad(lambda v: ref(3.0, v), x), rtol=1e-6)


def test_same_tensor_on_both_sides():
    t = px.Tensor([1.0, 2.0], requires_grad=True)
    y = t * t
    y.backward()
    assert t.grad.tolist() == [2.0, 4.0]


def test_unsupported_operands_raise_the_interpreters_type_error():
    t = px.Tensor([1.0])
    for other in ("a", None, [1.0], object()):
        for expr in ("t + other", "other - t", "t * other", "t / other"):
            with pytest.raises(TypeError):
                eval(expr)
    with pytest.raises(TypeError):
        t ** t
    with pytest.raises(TypeError):
        2.0 ** t
    with pytest.raises(TypeError):
        pow(t, 2.0, 3)
    with pytest.raises(TypeError):
        t @ 2.0


def test_broadcast_failure_is_a_panic():
    with pytest.raises(px.PanicException, match="^Incompatible shapes for broadcasting$"):
        px.zeros([2, 3]) + px.zeros([4])


def test_matmul_operator():
    rng = np.random.default_rng(3)
    a = rng.standard_normal((3, 4))
    b = rng.standard_normal((4, 2))
    ta = px.Tensor(a.tolist(), requires_grad=True)
    tb = px.Tensor(b.tolist(), requires_grad=True)
    y = ta @ tb
    np.testing.assert_allclose(arr(y), a @ b, rtol=1e-13)
    assert y.grad_fn == "matmul"
    y.backward()
    np.testing.assert_allclose(arr(ta.grad), np.ones((3, 2)) @ b.T, rtol=1e-13)
    np.testing.assert_allclose(arr(tb.grad), a.T @ np.ones((3, 2)), rtol=1e-13)


@pytest.mark.parametrize("m,k,n", [(3, 5, 4), (96, 80, 72)])  # one thread; rows split over the workers
def test_matmul_gradients_through_a_transposed_operand_read_the_operand_as_given(m, k, n):
    # The node keeps the transposed view itself, not the dense copy the forward multiplies: the gradient
    # through it is a product with the untransposed matrix, to the bit the forward product with that matrix.
    rng = np.random.default_rng(11)
    x, w, u, b = (rng.standard_normal(s) for s in ((m, k), (n, k), (k, m), (k, n)))
    seed = px.Tensor(rng.standard_normal((m, n)).tolist())
    tx, tw = px.Tensor(x.tolist(), requires_grad=True), px.Tensor(w.tolist())
    (tx @ tw.T).backward(seed)
    assert arr(tx.grad).view(np.int64).tolist() == arr(seed @ tw).view(np.int64).tolist()
    np.testing.assert_allclose(arr(tx.grad), arr(seed) @ w, rtol=1e-12, atol=1e-12)
    tu, tb = px.Tensor(u.tolist()), px.Tensor(b.tolist(), requires_grad=True)
    (tu.T @ tb).backward(seed)
    assert arr(tb.grad).view(np.int64).tolist() == arr(tu @ seed).view(np.int64).tolist()
    np.testing.assert_allclose(arr(tb.grad), u @ arr(seed), rtol=1e-12, atol=1e-12)


# (m, k, n): one thread; one band per worker; the packed split; one column; one row; depth 1; a right operand
# past the unpacked kernels' size (packed into panels by the dense product too), on one thread and split. Then
# one column at depths of every length class of an eight-lane dot (below 8; 8 to 31; whole groups of 32; groups
# with 0, 1 and 3 extra chunks of 8 and a tail), split in bands, and split in bands that stream from memory (a
# transposed left operand's bands change threads as they go). Then fewer than 8 rows, with a right operand past the
# unpacked kernels' size too (a transposed right operand is read where it lies, turned over in registers).
# Then a split product in bands whose depth and width are off whole lane groups (a transposed right operand is
# turned over by each thread into a row-major copy of its own, as it is at (96, 80, 72)).
PRODUCT_SHAPES = [(5, 7, 6), (96, 80, 72), (300, 260, 280), (70, 90, 1), (1, 90, 70), (80, 1, 90), (40, 500, 523),
                  (130, 520, 450), (70, 5, 1), (70, 20, 1), (77, 64, 1), (300, 37, 1), (45, 107, 1), (3003, 130, 1),
                  (1100, 1000, 1), (3, 300, 131), (6, 520, 500), (100, 131, 77)]


@pytest.mark.parametrize("m,k,n", PRODUCT_SHAPES)
@pytest.mark.parametrize("a_form,b_form", [("T", "dense"), ("dense", "T"), ("T", "T")])
def test_matmul_of_transposed_views_has_the_bits_of_the_product_of_their_dense_copies(m, k, n, a_form, b_form):
    rng = np.random.default_rng(m * k + n)
    a = rng.standard_normal((m, k))
    b = rng.standard_normal((k, n))
    a[rng.random((m, k)) < 0.2] = 0.0  # zero terms are left out of the sums
    a.flat[0] = -0.0

    def operand(vals, form):
        return px.Tensor(vals.T.copy().tolist()).T if form == "T" else px.Tensor(vals.tolist())

    got = operand(a, a_form) @ operand(b, b_form)
    want = px.Tensor(a.tolist()) @ px.Tensor(b.tolist())
    assert arr(got).view(np.int64).tolist() == arr(want).view(np.int64).tolist()
    np.testing.assert_allclose(arr(got), a @ b, rtol=1e-12, atol=1e-12)


def test_unary_minus_and_abs_builtin():
    t = px.Tensor([-1.0, 2.0], requires_grad=True)
    n = -t
    assert n.tolist() == [1.0, -2.0] and n.grad_fn == "neg"
    a = abs(t)
    assert a.tolist() == [1.0, 2.0] and a.grad_fn == "abs"
    (n + a).backward()
    assert t.grad.tolist() == [-2.0, 0.0]


def test_chain_backward_accumulates_on_second_pass():
    x = px.Tensor([1.0], requires_grad=True)
    y = x * 2.0
    z = y * 3.0
    z.backward()
    assert x.grad.tolist() == [6.0]
    z.backward()
    # The root's cell takes the new seed, every other cell adds on top: y's cell 3 -> 6, so x gets 6 + 12.
    assert x.grad.tolist() == [18.0]


def test_no_grad_is_per_thread():
    import threading

    t = px.Tensor([1.0, 2.0], requires_grad=True)
    seen = {}
    entered = threading.Event()
    release = threading.Event()

    def inside():
        with px.no_grad():
            seen["inside"] = (t * 2.0).requires_grad
            entered.set()
            release.wait(10)

    th = threading.Thread(target=inside, daemon=True)
    th.start()
    assert entered.wait(10)
    seen["outside"] = (t * 2.0).requires_grad  # another thread's no_grad block is open right now
    release.set()
    th.join(10)
    assert seen == {"inside": False, "outside": True}
