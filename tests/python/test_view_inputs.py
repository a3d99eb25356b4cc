"""Every module function and Tensor method that takes tensors gives the same values and the same input gradients
whatever the layout of the tensors it meets, as with dense tensors of the same values. Operand forms: a permuted
view (a dense tensor of the permuted values, permuted back) and a window of a bigger tensor (behind an offset, with
the bigger tensor's strides). Seed forms: the same two layouts for the seed of `backward`, which reaches the
output's node as it is (gradients that nodes pass on are summed into dense cells). Python has no operation that
returns a stride-0 view (broadcast_to copies), so none is tried. Values and gradients compare bit for bit, but where
the layout decides the order of a sum (ROUNDED, and LANE_ORDERED on a vector set too narrow for the run): there
they agree to within a few units in the last place."""
import os
import zlib

import numpy as np
import pytest

import pyorlix as px

from isa import lanes

OPERAND_FORMS = ["permuted", "offset"]
SEED_FORMS = ["permuted-seed", "offset-seed"]
# Every row draws its values from a seed of its own, made from its name and form; ORLIX_TEST_SEED, when set, is
# mixed into all of them, so that the table can be run again on other values.
SEED = os.environ.get("ORLIX_TEST_SEED", "")


# ---- operands ---------------------------------------------------------------------------------------------------

class Operand:
    """One tensor operand: its shape, how its values are drawn, and whether its gradient is compared."""

    def __init__(self, shape, draw, grad):
        self.shape, self.draw, self.grad = tuple(shape), draw, grad


def F(*shape, lo=-2.0, hi=2.0, grad=True):
    """Floats in [lo, hi), differentiated unless `grad` is False."""
    return Operand(shape, lambda r, s: np.round(r.uniform(lo, hi, s), 4), grad)


def DATA(*shape):
    """Floats that an in-place call changes (a leaf that requires gradients refuses those)."""
    return F(*shape, grad=False)


def K(*shape, n):
    """Class indices 0 .. n-1 as floats."""
    return Operand(shape, lambda r, s: r.integers(0, n, s).astype(np.float64), False)


def MASK(*shape):
    return Operand(shape, lambda r, s: r.integers(0, 2, s).astype(np.float64), False)


def SIGN(*shape):
    return Operand(shape, lambda r, s: r.choice([-1.0, 1.0], s), False)


def NANS(*shape):
    """Floats with NaN and infinities among them."""
    def draw(r, s):
        v = np.round(r.uniform(-2.0, 2.0, s), 4)
        flat = v.reshape(-1)
        flat[::5] = np.nan
        flat[3::7] = np.inf
        flat[4::11] = -np.inf
        return v
    return Operand(shape, draw, True)


# ---- view forms -------------------------------------------------------------------------------------------------

def form_of(values, form):
    """How the operand is built in this form: (values of the view's leaf, the view made from it, the leaf's
    gradient expected from the gradient of a dense operand), or None where the form leaves the operand dense."""
    shape = values.shape
    rank = values.ndim
    if form == "permuted" and rank >= 2:
        rev = list(reversed(range(rank)))
        return values.transpose(rev), lambda leaf: px.permute(leaf, rev), lambda g: g.transpose(rev)
    if form == "offset" and rank >= 1:
        # Rank 1: every second element of a bigger vector, from its fourth on. Rank 2 and more: one more leading
        # row in front, and the last axis doubled with the values in its second half. Either way the window sits
        # behind an offset and its elements or rows are not adjacent. Values outside it are NaN.
        if rank == 1:
            big_shape, window = (shape[0] + 1, 2), (slice(1, None), 1)
        else:
            last = shape[-1]
            big_shape = (shape[0] + 1,) + shape[1:-1] + (2 * last,)
            window = (slice(1, None),) + (slice(None),) * (rank - 2) + (slice(last, None),)
        big = np.full(big_shape, np.nan)
        big[window] = values

        def view(leaf):
            if rank == 1:
                return px.permute(leaf, [1, 0])[1][1:]
            # The second half of the last axis, by slicing the leading axis of the reversed view.
            rev = list(reversed(range(rank)))
            return px.permute(px.permute(leaf, rev)[last:], rev)[1:]

        def expect(g):
            out = np.zeros(big_shape)
            out[window] = g
            return out
        return big, view, expect
    return None


def tensor(values, grad):
    return px.Tensor(values.tolist(), grad)


# ---- comparison -------------------------------------------------------------------------------------------------

def outputs(result):
    return list(result) if isinstance(result, (tuple, list)) else [result]


def readable(out):
    if isinstance(out, px.ComplexTensor):
        return ("complex", out.shape, out.real, out.imag)
    if isinstance(out, px.Tensor):
        return ("tensor", out.shape, out.tolist())
    return ("value", out)


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    both_nan = np.isnan(a) & np.isnan(b)
    return bool(np.all(both_nan | (a.view(np.uint64) == b.view(np.uint64))))


def assert_same(want, got, what):
    assert want[0] == got[0], what
    if want[0] == "value":
        assert type(want[1]) is type(got[1]) and (want[1] == got[1] or same_bits(want[1], got[1])), what
        return
    assert want[1] == got[1], f"{what}: shape {got[1]} instead of {want[1]}"
    for w, g in zip(want[2:], got[2:]):
        assert same_bits(w, g), f"{what}: values\n{np.asarray(g)}\ninstead of\n{np.asarray(w)}"


def run(call, tensors):
    """The outputs and their readable values, or (None, (exception type, text)) when the call refuses."""
    try:
        result = call(*tensors)
    except (Exception, px.PanicException) as e:  # noqa: BLE001 - compared with the other side's
        return None, (type(e), str(e))
    outs = outputs(result)
    return outs, [readable(o) for o in outs]


def backward(out, seed):
    """The error of a pass that fails, or None."""
    try:
        out.backward(seed)
    except Exception as e:  # noqa: BLE001 - compared with the dense pass's
        return type(e), str(e)
    return None


# ---- the table --------------------------------------------------------------------------------------------------

X = (2, 3, 4)
ROWS = []


def row(name, call, *operands):
    ROWS.append(pytest.param(name, call, operands, id=name))


UNARY = {
    "abs": F(*X), "acos": F(*X, lo=-0.9, hi=0.9), "acosh": F(*X, lo=1.1, hi=3.0), "asin": F(*X, lo=-0.9, hi=0.9),
    "asinh": F(*X), "atan": F(*X), "atanh": F(*X, lo=-0.9, hi=0.9), "ceil": F(*X), "cos": F(*X), "cosh": F(*X),
    "erf": F(*X), "erfc": F(*X), "exp": F(*X), "exp2": F(*X), "expm1": F(*X), "floor": F(*X),
    # gammaln and lgamma have no gradient and refuse inputs that require one.
    "gammaln": F(*X, lo=0.1, hi=3.0, grad=False), "lgamma": F(*X, lo=0.1, hi=3.0, grad=False), "log": F(*X, lo=0.1, hi=3.0),
    "log10": F(*X, lo=0.1, hi=3.0), "log1p": F(*X, lo=-0.5, hi=2.0), "log2": F(*X, lo=0.1, hi=3.0), "neg": F(*X),
    "recip": F(*X, lo=0.5, hi=2.0), "round": F(*X), "sign": F(*X), "sin": F(*X), "sinh": F(*X),
    "sqrt": F(*X, lo=0.1, hi=3.0), "tan": F(*X, lo=-1.0, hi=1.0), "tanh": F(*X), "trunc": F(*X),
    "relu": F(*X), "sigmoid": F(*X), "silu": F(*X), "gelu": F(*X), "gelu_tanh": F(*X), "elu": F(*X),
    "selu": F(*X), "celu": F(*X), "softplus": F(*X), "softsign": F(*X), "mish": F(*X), "hardsigmoid": F(*X),
    "hardswish": F(*X), "hardtanh": F(*X), "log_sigmoid": F(*X), "tanhshrink": F(*X), "hardshrink": F(*X),
    "softshrink": F(*X), "leaky_relu": F(*X), "prelu": F(*X), "f_relu": F(*X), "f_sigmoid": F(*X),
    "f_silu": F(*X), "f_gelu": F(*X), "f_tanh": F(*X), "sum": F(*X), "mean": F(*X), "prod": F(*X),
    "amax": F(*X), "amin": F(*X), "norm": F(*X), "nansum": NANS(*X), "nanmean": NANS(*X), "flatten": F(*X),
    "squeeze": F(2, 1, 3), "t": F(3, 4), "nonzero": MASK(*X), "matrix_norm": F(*X), "normalize": F(*X),
    "glu": F(*X), "causal_softmax": F(2, 4, 4), "diff": F(*X), "fft": F(8), "fft_energy": F(8),
    "ones_like": F(*X), "zeros_like": F(*X), "std": F(*X), "var": F(*X), "std_mean": F(*X), "var_mean": F(*X),
    "vector_norm": F(*X), "diagonal": F(3, 4), "tril": F(*X), "triu": F(*X), "sort": F(*X),
}
METHODS = set(px.Tensor.__dict__)
for _name, _operand in UNARY.items():
    row(_name, getattr(px, _name), _operand)
    if _name in METHODS:
        row("Tensor." + _name, lambda x, _n=_name: getattr(x, _n)(), _operand)

# name -> (call, operands); a name "f:what" is function f with other arguments.
CALLS = {
    "hardtanh:range": (lambda x: px.hardtanh(x, -0.5, 0.5), [F(*X)]),
    "leaky_relu:slope": (lambda x: px.leaky_relu(x, 0.1), [F(*X)]),
    "celu:alpha": (lambda x: px.celu(x, 0.7), [F(*X)]),
    "hardshrink:lambd": (lambda x: px.hardshrink(x, 0.6), [F(*X)]),
    "softshrink:lambd": (lambda x: px.softshrink(x, 0.6), [F(*X)]),
    "prelu:alpha": (lambda x: px.prelu(x, 0.2), [F(*X)]),
    "threshold": (lambda x: px.threshold(x, 0.1, -1.0), [F(*X)]),
    "clamp": (lambda x: px.clamp(x, -0.5, 0.5), [F(*X)]),
    "Tensor.clamp": (lambda x: x.clamp(-0.5, 0.5), [F(*X)]),
    "pow": (lambda x: px.pow(x, 3.0), [F(*X)]),
    "Tensor.pow": (lambda x: x.pow(0.5), [F(*X, lo=0.1, hi=2.0)]),
    "scalar_add": (lambda x: px.scalar_add(x, 1.5), [F(*X)]),
    "scalar_sub": (lambda x: px.scalar_sub(x, 1.5), [F(*X)]),
    "scalar_mul": (lambda x: px.scalar_mul(x, 1.5), [F(*X)]),
    "scalar_div": (lambda x: px.scalar_div(x, 1.5), [F(*X)]),
    "dropout": (lambda x: px.dropout(x, 0.5, False), [F(*X)]),
    "dropout:p0": (lambda x: px.dropout(x, 0.0, True), [F(*X)]),
    "nan_to_num": (lambda x: px.nan_to_num(x, 0.5, 9.0, -9.0), [NANS(*X)]),
    "nan_to_num:defaults": (lambda x: px.nan_to_num(x), [NANS(*X)]),
    # reductions and scans along an axis
    "max_axis": (lambda x: px.max_axis(x, 1), [F(*X)]),
    "min_axis": (lambda x: px.min_axis(x, 2), [F(*X)]),
    "sum_axis": (lambda x: px.sum_axis(x, 1), [F(*X)]),
    "sum_axis:keepdim": (lambda x: px.sum_axis(x, 2, True), [F(*X)]),
    "mean_axis": (lambda x: px.mean_axis(x, 0), [F(*X)]),
    "mean_axis:keepdim": (lambda x: px.mean_axis(x, 2, True), [F(*X)]),
    "log_sum_exp": (lambda x: px.log_sum_exp(x, 1), [F(*X)]),
    "argmax": (lambda x: px.argmax(x, 1), [F(*X)]),
    "argmin": (lambda x: px.argmin(x, 2), [F(*X)]),
    "cumsum": (lambda x: px.cumsum(x, 1), [F(*X)]),
    "cumprod": (lambda x: px.cumprod(x, 2), [F(*X)]),
    "var:axis": (lambda x: px.var(x, False, 1, True), [F(*X)]),
    "std:axis": (lambda x: px.std(x, True, 2), [F(*X)]),
    "var_mean:axis": (lambda x: px.var_mean(x, True, 0), [F(*X)]),
    "std_mean:axis": (lambda x: px.std_mean(x, False, 2, True), [F(*X)]),
    "vector_norm:axis": (lambda x: px.vector_norm(x, 3.0, 1, True), [F(*X)]),
    "vector_norm:ord": (lambda x: px.vector_norm(x, 1.5, 2), [F(*X)]),
    "normalize:dim": (lambda x: px.normalize(x, 1.0, 2), [F(*X)]),
    "diff:dim": (lambda x: px.diff(x, 2, 1), [F(*X)]),
    "glu:dim": (lambda x: px.glu(x, 0), [F(*X)]),
    "sort:dim": (lambda x: px.sort(x, 2, True), [F(*X)]),
    "topk": (lambda x: px.topk(x, 2), [F(*X)]),
    "topk:dim": (lambda x: px.topk(x, 2, 2, False), [F(*X)]),
    "Tensor.max_axis": (lambda x: x.max_axis(1), [F(*X)]),
    "Tensor.min_axis": (lambda x: x.min_axis(0), [F(*X)]),
    "Tensor.sum_axis": (lambda x: x.sum_axis(2, True), [F(*X)]),
    "Tensor.mean_axis": (lambda x: x.mean_axis(1), [F(*X)]),
    "Tensor.log_sum_exp": (lambda x: x.log_sum_exp(2), [F(*X)]),
    "Tensor.argmax": (lambda x: x.argmax(2), [F(*X)]),
    "Tensor.argmin": (lambda x: x.argmin(1), [F(*X)]),
    "Tensor.cumsum": (lambda x: x.cumsum(2), [F(*X)]),
    "Tensor.cumprod": (lambda x: x.cumprod(1), [F(*X)]),
    "Tensor.var:axis": (lambda x: x.var(True, 1), [F(*X)]),
    "Tensor.std:axis": (lambda x: x.std(False, 0, True), [F(*X)]),
    "Tensor.var_mean:axis": (lambda x: x.var_mean(True, 2), [F(*X)]),
    "Tensor.std_mean:axis": (lambda x: x.std_mean(True, 1), [F(*X)]),
    "Tensor.vector_norm:axis": (lambda x: x.vector_norm(1.0, 2), [F(*X)]),
    "Tensor.sort:dim": (lambda x: x.sort(1), [F(*X)]),
    "Tensor.topk": (lambda x: x.topk(3, 2), [F(*X)]),
    # softmax family
    "softmax": (lambda x: px.softmax(x, 1), [F(*X)]),
    "softmin": (lambda x: px.softmin(x, 2), [F(*X)]),
    "log_softmax": (lambda x: px.log_softmax(x, 1), [F(*X)]),
    "f_softmax": (lambda x: px.f_softmax(x, 2), [F(*X)]),
    "f_log_softmax": (lambda x: px.f_log_softmax(x, 0), [F(*X)]),
    "causal_softmax:dim": (lambda x: px.causal_softmax(x, -1), [F(2, 3, 4)]),
    "masked_softmax": (lambda x, m: px.masked_softmax(x, m), [F(*X), MASK(*X)]),
    "masked_softmax:dim": (lambda x, m: px.masked_softmax(x, m, 1), [F(*X), MASK(*X)]),
    "Tensor.softmax": (lambda x: x.softmax(2), [F(*X)]),
    "Tensor.log_softmax": (lambda x: x.log_softmax(1), [F(*X)]),
    # shapes
    "reshape": (lambda x: px.reshape(x, [6, 4]), [F(*X)]),
    "Tensor.reshape": (lambda x: x.reshape([4, 6]), [F(*X)]),
    "Tensor.view": (lambda x: x.view([24]), [F(*X)]),
    "flatten:dims": (lambda x: px.flatten(x, 1), [F(*X)]),
    "Tensor.flatten": (lambda x: x.flatten(0, 1), [F(*X)]),
    "squeeze:dim": (lambda x: px.squeeze(x, 1), [F(2, 1, 3)]),
    "unsqueeze": (lambda x: px.unsqueeze(x, 1), [F(*X)]),
    "permute": (lambda x: px.permute(x, [1, 2, 0]), [F(*X)]),
    "Tensor.permute": (lambda x: x.permute([2, 0, 1]), [F(*X)]),
    "Tensor.transpose": (lambda x: x.transpose(0, 2), [F(*X)]),
    "Tensor.T": (lambda x: x.T, [F(3, 4)]),
    "swapaxes": (lambda x: px.swapaxes(x, 0, 2), [F(*X)]),
    "Tensor.swapaxes": (lambda x: x.swapaxes(1, 2), [F(*X)]),
    "movedim": (lambda x: px.movedim(x, 0, 2), [F(*X)]),
    "broadcast_to": (lambda x: px.broadcast_to(x, [2, 3, 4]), [F(2, 1, 4)]),
    "flip": (lambda x: px.flip(x, 1), [F(*X)]),
    "Tensor.flip": (lambda x: x.flip(2), [F(*X)]),
    "roll": (lambda x: px.roll(x, [1, -2], [0, 2]), [F(*X)]),
    "tile": (lambda x: px.tile(x, [2, 1, 2]), [F(*X)]),
    "Tensor.repeat": (lambda x: x.repeat([1, 2, 1]), [F(*X)]),
    "repeat_interleave": (lambda x: px.repeat_interleave(x, 2, 1), [F(*X)]),
    "pad": (lambda x: px.pad(x, [(0, 0), (1, 2), (2, 0)]), [F(*X)]),
    "pad:two axes": (lambda x: px.pad(x, [(1, 0), (0, 0), (2, 1)], 0.5), [F(*X)]),
    "tril:k": (lambda x: px.tril(x, -1), [F(3, 4)]),
    "triu:k": (lambda x: px.triu(x, 1), [F(3, 4)]),
    "diag": (lambda v: px.diag(v, 1), [F(4)]),
    "diagonal:k": (lambda m: px.diagonal(m, 1), [F(3, 4)]),
    "chunk": (lambda x: px.chunk(x, 2, 2), [F(*X)]),
    "split": (lambda x: px.split(x, 2, 1), [F(*X)]),
    "cat": (lambda a, b: px.cat([a, b], 1), [F(*X), F(2, 2, 4)]),
    "stack": (lambda a, b: px.stack([a, b], 2), [F(*X), F(*X)]),
    "broadcast_tensors": (lambda a, b: px.broadcast_tensors([a, b]), [F(2, 1, 4), F(3, 1)]),
    "meshgrid": (lambda a, b: px.meshgrid([a, b], "xy"), [F(3), F(4)]),
    # indexing
    "gather": (lambda x, i: px.gather(x, 1, i), [F(*X), K(2, 2, 4, n=3)]),
    "index_select": (lambda x, i: px.index_select(x, 2, i), [F(*X), K(5, n=4)]),
    "scatter_add": (lambda x, i, s: px.scatter_add(x, 1, i, s), [F(*X), K(2, 2, 4, n=3), F(2, 2, 4)]),
    "index_put": (lambda x, i, v: px.index_put(x, i, v), [F(3, 4), K(2, n=3), F(2, 4)]),
    "index_put:accumulate": (lambda x, i, v: px.index_put(x, i, v, True), [F(3, 4), K(3, n=3), F(3, 4)]),
    "masked_fill": (lambda x, m: px.masked_fill(x, m, 0.5), [F(*X), MASK(*X)]),
    "masked_select": (lambda x, m: px.masked_select(x, m), [F(*X), MASK(*X)]),
    "one_hot": (lambda i: px.one_hot(i, 4), [K(5, n=4)]),
    "where_cond": (lambda c, a, b: px.where_cond(c, a, b), [MASK(*X), F(*X), F(3, 4)]),
    "where_fn": (lambda c, a, b: px.where_fn(c, a, b), [MASK(*X), F(*X), F(*X)]),
    "Tensor.__getitem__:int": (lambda x: x[1], [F(*X)]),
    "Tensor.__getitem__:slice": (lambda x: x[1:3], [F(3, 4, 2)]),
    # element-wise with two operands
    "maximum": (lambda a, b: px.maximum(a, b), [F(*X), F(*X)]),
    "minimum": (lambda a, b: px.minimum(a, b), [F(*X), F(3, 4)]),
    "remainder": (lambda a, b: px.remainder(a, b), [F(*X), F(*X, lo=0.5, hi=2.0)]),
    "eq": (lambda a, b: px.eq(a, b), [K(*X, n=2), K(*X, n=2)]),
    "ne": (lambda a, b: px.ne(a, b), [K(*X, n=2), K(*X, n=2)]),
    "lt": (lambda a, b: px.lt(a, b), [F(*X), F(*X)]),
    "le": (lambda a, b: px.le(a, b), [K(*X, n=2), K(*X, n=2)]),
    "gt": (lambda a, b: px.gt(a, b), [F(*X), F(*X)]),
    "ge": (lambda a, b: px.ge(a, b), [K(*X, n=2), K(*X, n=2)]),
    "isclose": (lambda a, b: px.isclose(a, b, 0.5, 0.1), [F(*X), F(*X)]),
    "allclose": (lambda a, b: px.allclose(a, b, 0.0, 10.0), [F(*X), F(*X)]),
    "Tensor.__add__": (lambda a, b: a + b, [F(*X), F(3, 4)]),
    "Tensor.__sub__": (lambda a, b: a - b, [F(*X), F(*X)]),
    "Tensor.__mul__": (lambda a, b: a * b, [F(*X), F(*X)]),
    "Tensor.__truediv__": (lambda a, b: a / b, [F(*X), F(*X, lo=0.5, hi=2.0)]),
    "Tensor.__pow__": (lambda a: a ** 2.0, [F(*X)]),
    "Tensor.__rsub__": (lambda a: 1.5 - a, [F(*X)]),
    "Tensor.__rtruediv__": (lambda a: 1.5 / a, [F(*X, lo=0.5, hi=2.0)]),
    "Tensor.__neg__": (lambda a: -a, [F(*X)]),
    "Tensor.__abs__": (lambda a: abs(a), [F(*X)]),
    "Tensor.__iadd__": (lambda a, b: a.__iadd__(b), [DATA(*X), F(*X)]),
    "Tensor.__isub__": (lambda a, b: a.__isub__(b), [DATA(*X), F(3, 4)]),
    "Tensor.__imul__": (lambda a, b: a.__imul__(b), [DATA(*X), F(*X)]),
    "Tensor.__itruediv__": (lambda a, b: a.__itruediv__(b), [DATA(*X), F(*X, lo=0.5, hi=2.0)]),
    "Tensor.__float__": (lambda a: float(a[1]), [F(3, 1)]),
    "Tensor.__len__": (lambda a: len(a), [F(*X)]),
    "Tensor.__iter__": (lambda a: list(a), [F(*X)]),
    "Tensor.tolist": (lambda a: a.tolist(), [F(*X)]),
    "Tensor.item": (lambda a: a[1].item(), [F(3, 1)]),
    "Tensor.detach": (lambda a: a.detach(), [F(*X)]),
    "Tensor.fill_": (lambda a: (a.fill_(0.25), a), [DATA(*X)]),
    "Tensor.data": (lambda a: _with_data(a), [F(*X)]),
    # in-place fills (the random ones draw the same values on every call)
    "init.constant_": (lambda a: (px.init.constant_(a, 2.5), a), [DATA(*X)]),
    "init.ones_": (lambda a: (px.init.ones_(a), a), [DATA(*X)]),
    "init.zeros_": (lambda a: (px.init.zeros_(a), a), [DATA(*X)]),
    "init.normal_": (lambda a: (px.init.normal_(a, 0.5, 2.0), a), [DATA(*X)]),
    "init.uniform_": (lambda a: (px.init.uniform_(a, -1.0, 3.0), a), [DATA(*X)]),
    "init.kaiming_normal_": (lambda a: (px.init.kaiming_normal_(a, 3), a), [DATA(3, 4)]),
    "init.kaiming_uniform_": (lambda a: (px.init.kaiming_uniform_(a, 3), a), [DATA(3, 4)]),
    "init.xavier_normal_": (lambda a: (px.init.xavier_normal_(a, 3, 4), a), [DATA(3, 4)]),
    "init.xavier_uniform_": (lambda a: (px.init.xavier_uniform_(a, 3, 4), a), [DATA(3, 4)]),
    # products
    "dot": (lambda a, b: px.dot(a, b), [F(5), F(5)]),
    "dot:matrices": (lambda a, b: px.dot(a, b), [F(3, 4), F(3, 4)]),
    "outer": (lambda a, b: px.outer(a, b), [F(3), F(4)]),
    "cross": (lambda a, b: px.cross(a, b, 0), [F(3, 4), F(3, 4)]),
    "cross:last": (lambda a, b: px.cross(a, b, 2), [F(2, 2, 3), F(2, 2, 3)]),
    "matmul": (lambda a, b: px.matmul(a, b), [F(*X), F(4, 5)]),
    "matmul:matrices": (lambda a, b: px.matmul(a, b), [F(3, 4), F(4, 5)]),
    "Tensor.__matmul__": (lambda a, b: a @ b, [F(*X), F(2, 4, 3)]),
    "bmm": (lambda a, b: px.bmm(a, b), [F(*X), F(2, 4, 5)]),
    "einsum": (lambda a, b: px.einsum("bij,bjk->bik", [a, b]), [F(*X), F(2, 4, 5)]),
    "einsum:matrix-vector": (lambda a, v: px.einsum("ij,j->i", [a, v]), [F(3, 4), F(4)]),
    "linear": (lambda x, w, b: px.linear(x, w, b), [F(*X), F(5, 4), F(5)]),
    "bilinear": (lambda a, b, w, c: px.bilinear(a, b, w, c), [F(3, 4), F(3, 2), F(5, 4, 2), F(5)]),
    "ifft": (lambda x: px.ifft(px.fft(x)), [F(8)]),
    # normalisation and attention
    "group_norm": (lambda x: px.group_norm(x, 2, _vec(4, 0.5), _vec(4, -1.0)), [F(2, 4, 3)]),
    "group_norm:rank 4": (lambda x: px.group_norm(x, 1), [F(2, 2, 3, 2)]),
    "group_norm:rank 2": (lambda x: px.group_norm(x, 2, eps=0.0), [F(3, 4)]),
    "group_norm:affine": (lambda x, w, b: px.group_norm(x, 2, w, b), [F(2, 4, 3), F(4), F(4)]),
    "layer_norm": (lambda x: px.layer_norm(x, 4, _vec(4, 0.5), _vec(4, -1.0)), [F(*X)]),
    "layer_norm:rank 2": (lambda x: px.layer_norm(x, 4), [F(3, 4)]),
    "layer_norm:affine": (lambda x, w, b: px.layer_norm(x, 4, w, b), [F(*X), F(4), F(4)]),
    "rms_norm": (lambda x: px.rms_norm(x, _vec(4, 0.5)), [F(3, 4)]),
    "rms_norm:affine": (lambda x, w: px.rms_norm(x, w), [F(3, 4), F(4)]),
    "batch_norm_1d": (lambda x: px.batch_norm_1d(x, _vec(3, 0.0), _vec(3, 1.0), _vec(3, 0.5), _vec(3, -1.0)),
                      [F(*X)]),
    "batch_norm_1d:training": (lambda x: px.batch_norm_1d(x, _vec(3, 0.0), _vec(3, 1.0), training=True), [F(*X)]),
    "batch_norm_1d:affine": (lambda x, m, v, w, b: px.batch_norm_1d(x, m, v, w, b, True),
                             [F(*X), F(3), F(3, lo=0.5, hi=2.0), F(3), F(3)]),
    "cosine_similarity": (lambda a, b: px.cosine_similarity(a, b), [F(3, 4), F(3, 4)]),
    "pairwise_distance": (lambda a, b: px.pairwise_distance(a, b, 3.0), [F(3, 4), F(3, 4)]),
    "scaled_dot_product_attention": (lambda q, k, v, m: px.scaled_dot_product_attention(q, k, v, m),
                                     [F(2, 3, 4), F(2, 5, 4), F(2, 5, 2), MASK(2, 5)]),
    "scaled_dot_product_attention:causal": (
        lambda q, k, v: px.scaled_dot_product_attention(q, k, v, is_causal=True, scale=0.5),
        [F(2, 4, 3), F(2, 4, 3), F(2, 4, 3)]),
    "interpolate": (lambda x: px.interpolate(x, [7]), [F(2, 3, 4)]),
    "interpolate:bilinear": (lambda x: px.interpolate(x, [5, 3], mode="bilinear"), [F(1, 2, 3, 4)]),
    "interpolate:scale": (lambda x: px.interpolate(x, scale_factor=1.5, mode="bilinear"), [F(2, 2, 3)]),
    # losses
    "l1_loss": (lambda p, t: px.l1_loss(p, t), [F(*X), F(*X)]),
    "mse_loss": (lambda p, t: px.mse_loss(p, t), [F(*X), F(3, 4)]),
    "f_mse_loss": (lambda p, t: px.f_mse_loss(p, t), [F(*X), F(*X)]),
    "huber_loss": (lambda p, t: px.huber_loss(p, t, 0.5), [F(*X), F(*X)]),
    "smooth_l1_loss": (lambda p, t: px.smooth_l1_loss(p, t, 0.7), [F(*X), F(*X)]),
    "bce_with_logits": (lambda x, t: px.bce_with_logits(x, t), [F(*X), F(*X, lo=0.0, hi=1.0)]),
    "binary_cross_entropy": (lambda p, t: px.binary_cross_entropy(p, t),
                             [F(*X, lo=0.05, hi=0.95), F(*X, lo=0.0, hi=1.0)]),
    "f_binary_cross_entropy": (lambda p, t: px.f_binary_cross_entropy(p, t),
                               [F(*X, lo=0.05, hi=0.95), F(*X, lo=0.0, hi=1.0)]),
    "cross_entropy_loss": (lambda x: px.cross_entropy_loss(x, [2, 0, 1, 2]), [F(4, 3)]),
    "f_cross_entropy": (lambda x: px.f_cross_entropy(x, [2, 0, 1, 2]), [F(4, 3)]),
    "nll_loss": (lambda x: px.nll_loss(x, [1, 0, 2, 2]), [F(4, 3)]),
    "kl_divergence": (lambda x, t: px.kl_divergence(x, t), [F(*X), F(*X, lo=0.0, hi=1.0)]),
    "poisson_nll": (lambda x, t: px.poisson_nll(x, t), [F(*X), F(*X, lo=0.0, hi=3.0)]),
    "gaussian_nll_loss": (lambda x, t, v: px.gaussian_nll_loss(x, t, v, True),
                          [F(*X), F(*X), F(*X, lo=0.5, hi=2.0)]),
    "hinge_embedding_loss": (lambda x: px.hinge_embedding_loss(x, [1.0, -1.0, -1.0, 1.0, -1.0, 1.0], 0.5),
                             [F(2, 3)]),
    "margin_ranking_loss": (lambda a, b: px.margin_ranking_loss(a, b, [1.0, -1.0, 1.0, -1.0, 1.0, 1.0], 0.3),
                            [F(2, 3), F(2, 3)]),
    "cosine_embedding_loss": (lambda a, b: px.cosine_embedding_loss(a, b, [1.0, -1.0, 1.0], -0.2),
                              [F(3, 4), F(3, 4)]),
    "triplet_margin_loss": (lambda a, p, n: px.triplet_margin_loss(a, p, n, 0.5), [F(3, 4), F(3, 4), F(3, 4)]),
    "soft_margin": (lambda x, t: px.soft_margin(x, t), [F(*X), SIGN(*X)]),
    "multi_margin": (lambda x: px.multi_margin(x, [2, 0, 1, 2], 2.0, 0.5), [F(4, 3)]),
    "multi_label_margin_loss": (lambda x: px.multi_label_margin_loss(x, [0, -1, 2, 1, 1, -1, -1, 3, 0, 2, -1, 1]),
                                [F(3, 4)]),
    "multi_label_soft_margin_loss": (lambda x, t: px.multi_label_soft_margin_loss(x, t),
                                     [F(3, 4), F(3, 4, lo=0.0, hi=1.0)]),
    "ctc_loss": (lambda lp: px.ctc_loss(px.log_softmax(lp, 2), [1, 2, 1], [4, 3], [2, 1]), [F(4, 2, 3)]),
}
# More elements than the kernels' direct routes take: the split and strided routes.
L = (2, 96, 96)
LARGE = {
    "exp:large": (lambda x: px.exp(x), [F(*L)]),
    "sigmoid:large": (lambda x: px.sigmoid(x), [F(*L)]),
    "clamp:large": (lambda x: px.clamp(x, -0.5, 0.5), [F(*L)]),
    "Tensor.__add__:large": (lambda a, b: a + b, [F(*L), F(96, 96)]),
    "Tensor.__mul__:large": (lambda a, b: a * b, [F(*L), F(*L)]),
    "sum:large": (lambda x: px.sum(x), [F(*L)]),
    "mean_axis:large": (lambda x: px.mean_axis(x, 1), [F(*L)]),
    "max_axis:large": (lambda x: px.max_axis(x, 2), [F(*L)]),
    "softmax:large": (lambda x: px.softmax(x, 2), [F(*L)]),
    "log_softmax:large": (lambda x: px.log_softmax(x, 1), [F(*L)]),
    "cumsum:large": (lambda x: px.cumsum(x, 1), [F(*L)]),
    "var:large": (lambda x: px.var(x, True, 2), [F(*L)]),
    "nansum:large": (lambda x: px.nansum(x), [NANS(*L)]),
    "nanmean:large": (lambda x: px.nanmean(x), [NANS(*L)]),
    "where_fn:large": (lambda c, a, b: px.where_fn(c, a, b), [MASK(*L), F(*L), F(*L)]),
    "group_norm:large": (lambda x: px.group_norm(x, 4), [F(2, 96, 96)]),
    "layer_norm:large": (lambda x: px.layer_norm(x, 96), [F(*L)]),
}
# Ranks 4 to 6, with axes of extent 1 among them: the kernels come in one instance per rank.
R4, R5, R6 = (2, 3, 2, 2), (2, 3, 1, 2, 3), (2, 1, 2, 3, 1, 2)
RANKS = {
    "exp:rank 4": (lambda x: px.exp(x), [F(*R4)]),
    "exp:rank 6": (lambda x: px.exp(x), [F(*R6)]),
    "Tensor.__sub__:rank 5": (lambda a, b: a - b, [F(*R5), F(*R5)]),
    "Tensor.__truediv__:rank 6": (lambda a, b: a / b, [F(*R6), F(2, 3, 1, 2, lo=0.5, hi=2.0)]),
    "sum_axis:rank 5": (lambda x: px.sum_axis(x, 3), [F(*R5)]),
    "min_axis:rank 6": (lambda x: px.min_axis(x, 2), [F(*R6)]),
    "mean:rank 6": (lambda x: px.mean(x), [F(*R6)]),
    "softmax:rank 5": (lambda x: px.softmax(x, 1), [F(*R5)]),
    "cumprod:rank 4": (lambda x: px.cumprod(x, 3), [F(*R4)]),
    "sort:rank 5": (lambda x: px.sort(x, 4), [F(*R5)]),
    "nansum:rank 6": (lambda x: px.nansum(x), [NANS(*R6)]),
    "group_norm:rank 5": (lambda x: px.group_norm(x, 3), [F(*R5)]),
    "masked_fill:rank 6": (lambda x, m: px.masked_fill(x, m, -1.0), [F(*R6), MASK(*R6)]),
    "where_cond:rank 5": (lambda c, a, b: px.where_cond(c, a, b), [MASK(*R5), F(*R5), F(3, 1, 2, 1)]),
    "gather:rank 4": (lambda x, i: px.gather(x, 2, i), [F(*R4), K(2, 3, 3, 2, n=2)]),
    "reshape:rank 6": (lambda x: px.reshape(x, [4, 6]), [F(*R6)]),
    "pad:rank 4": (lambda x: px.pad(x, [(0, 1), (1, 0), (0, 0), (2, 1)]), [F(*R4)]),
    "flip:rank 5": (lambda x: px.flip(x, 4), [F(*R5)]),
    "cat:rank 6": (lambda a, b: px.cat([a, b], 3), [F(*R6), F(*R6)]),
    "stack:rank 5": (lambda a, b: px.stack([a, b], 5), [F(*R5), F(*R5)]),
}
for _name, (_call, _operands) in {**CALLS, **LARGE, **RANKS}.items():
    row(_name, _call, *_operands)

# Where the order of additions follows the layout, results agree to rounding only: the gradient products of the
# matrix functions multiply by transposed views of the saved operands, and the matrix kernel's route (dot
# products of contiguous runs, or rows added term by term) follows the operands' layouts; the variance of a long
# last axis adds it in the vector order on one side and one element after another on the other.
ROUNDED = {"matmul:matrices", "einsum", "linear", "bilinear", "var:large"}

# Rows whose two sides add a run of n terms in orders that agree only on a vector set of more than n lanes:
# (name, form) -> n. A reduction along an axis of stride 1 (the last axis of a dense operand) adds in the running
# set's lane order, along a strided axis (the same axis of the permuted view) from the first element on; below L
# elements the lane order is the index order too. The gradient of `outer` from a dense seed takes dot products of
# the seed's rows and columns; from a seed that is a view it adds the seed's terms one by one into the gradient
# (a product with a transposed operand); below L terms the dot product adds in index order too.
LANE_ORDERED = {
    ("sum_axis:keepdim", "permuted"): 4, ("Tensor.sum_axis", "permuted"): 4,
    ("mean_axis:keepdim", "permuted"): 4, ("std:axis", "permuted"): 4, ("std_mean:axis", "permuted"): 4,
    ("Tensor.var_mean:axis", "permuted"): 4, ("layer_norm:rank 2", "permuted"): 4,
    ("outer", "permuted-seed"): 4, ("outer", "offset-seed"): 4,
}


def rounded(name, form):
    """Whether the two sides may differ by rounding on the running set (else they agree bit for bit). Where they
    may, they agree to 1e-13 relative or 1e-14 absolute: a few units in the last place of sums of a few terms of
    order 1, as the operands are drawn; an element left out or read from a neighbour is far beyond it."""
    return name in ROUNDED or LANE_ORDERED.get((name, form), 0) >= lanes()


def _vec(n, shift):
    """A dense vector of n values around 1 + shift."""
    return px.Tensor([1.0 + shift + 0.125 * i for i in range(n)])


def _with_data(a):
    t = px.zeros([1])
    t.data = a
    return t, px.exp(t)


def gradients(leaves, operands):
    return [np.array(t.grad.tolist()) if op.grad and t.grad is not None else None
            for t, op in zip(leaves, operands)]


@pytest.mark.parametrize("form", OPERAND_FORMS + SEED_FORMS)
@pytest.mark.parametrize("name, call, operands", ROWS)
def test_views_give_the_dense_results(name, call, operands, form):
    rng = np.random.default_rng(zlib.crc32(f"{SEED}{name}-{form}".encode()))
    values = [op.draw(rng, op.shape) for op in operands]
    plans = [form_of(v, form) for v in values]
    if form in OPERAND_FORMS and all(p is None for p in plans):
        pytest.skip("no operand has a view of this form")
    plans = [p or (v, lambda leaf: leaf, lambda g: g) for p, v in zip(plans, values)]

    dense = [tensor(v, op.grad) for v, op in zip(values, operands)]
    leaves = [tensor(p[0], op.grad) for p, op in zip(plans, operands)]
    views = [p[1](leaf) for p, leaf in zip(plans, leaves)]

    want_outs, want = run(call, dense)
    got_outs, got = run(call, views)
    assert not isinstance(want, tuple), f"the dense operands are refused: {want}"
    assert not isinstance(got, tuple), f"the view is refused: {got}"
    assert len(got) == len(want)
    for i, (w, g) in enumerate(zip(want, got)):
        if form in OPERAND_FORMS and rounded(name, form) and w[0] == "tensor":
            np.testing.assert_allclose(g[2], w[2], rtol=1e-13, atol=1e-14, err_msg=f"output {i}")
        else:
            assert_same(w, g, f"output {i}")

    # The gradients of the first differentiable output, from a seed of its shape.
    first = next((i for i, o in enumerate(want_outs) if isinstance(o, px.Tensor) and o.requires_grad), None)
    if first is None:
        if form in SEED_FORMS:
            pytest.skip("no differentiable output")
        return
    seed = np.round(rng.uniform(-1.0, 1.0, want_outs[first].shape), 3)
    seed_view = tensor(seed, False)
    if form in SEED_FORMS:
        seed_plan = form_of(seed, form.split("-")[0])
        if seed_plan is None:
            pytest.skip("the output has no view of this form")
        seed_view = seed_plan[1](tensor(seed_plan[0], False))
    failed = backward(want_outs[first], tensor(seed, False))
    assert failed is None, f"the dense pass fails: {failed}"
    assert backward(got_outs[first], seed_view) is None, "the pass through the view fails"
    for i, (p, op, d, v) in enumerate(zip(plans, operands, dense, leaves)):
        if not op.grad:
            continue
        assert (d.grad is None) == (v.grad is None), f"operand {i}: a gradient on one side only"
        if d.grad is None:
            continue
        g, w = np.array(v.grad.tolist()), p[2](np.array(d.grad.tolist()))
        if rounded(name, form):
            np.testing.assert_allclose(g, w, rtol=1e-13, atol=1e-14, err_msg=f"gradient of operand {i}")
        else:
            np.testing.assert_array_equal(g, w, err_msg=f"gradient of operand {i}")


# Module functions without a tensor operand (constructors, cluster set-up, shutdown), and those that take
# parameters only to change their gradients: gradient cells hold dense values, so no view reaches them.
NOT_COVERED = {
    "arange", "bernoulli", "eye", "full", "geomspace", "linspace", "logspace", "ones", "rand", "randint", "randn",
    "zeros", "create_local_cluster", "create_tcp_loopback_cluster", "shutdown",
    "clip_grad_norm_", "clip_grad_value_", "synchronize_gradients",
}


def test_the_table_covers_every_function_and_method():
    covered = {p.values[0].split(":")[0] for p in ROWS}

    def functions(module, prefix):
        return {prefix + n for n in dir(module) if not n.startswith("_") and callable(getattr(module, n))
                and not isinstance(getattr(module, n), type)}
    assert functions(px, "") - NOT_COVERED - covered == set()
    assert functions(px.init, "init.") - covered == set()
    methods = {n for n, v in px.Tensor.__dict__.items()
               if callable(v) and not n.startswith("__") and n not in ("backward", "requires_grad_")}
    assert {m for m in methods if "Tensor." + m not in covered} == set()
