"""Argument binding and conversion: the exact texts every entry of the module shares."""
import math

import numpy as np
import pytest

import pyorlix as px


class Floaty:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class Indexy:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


T = px.Tensor([1.0, 2.0])

# (call, exception type, exact message)
BINDING_CASES = [
    # missing: singular, two names, three names
    (lambda: px.zeros(), TypeError, "zeros() missing 1 required positional argument: 'shape'"),
    (lambda: px.full(), TypeError, "full() missing 2 required positional arguments: 'shape' and 'value'"),
    (lambda: px.linspace(), TypeError,
     "linspace() missing 3 required positional arguments: 'start', 'end', and 'steps'"),
    (lambda: px.linspace(0.0), TypeError, "linspace() missing 2 required positional arguments: 'end' and 'steps'"),
    # a keyword fills a later required slot: only the empty ones are listed
    (lambda: px.linspace(0.0, steps=3), TypeError, "linspace() missing 1 required positional argument: 'end'"),
    # too many positionals: every parameter required / some optional; "were" whatever the count
    (lambda: px.linspace(0, 1, 2, 3), TypeError, "linspace() takes 3 positional arguments but 4 were given"),
    (lambda: px.zeros([1], False, 3), TypeError, "zeros() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: px.no_grad(1), TypeError, "no_grad.__new__() takes 0 positional arguments but 1 were given"),
    (lambda: px.shutdown(1), TypeError, "shutdown() takes 0 positional arguments but 1 were given"),
    # too many positionals is reported before any keyword problem
    (lambda: px.zeros([1], False, 3, bogus=1), TypeError,
     "zeros() takes from 1 to 2 positional arguments but 3 were given"),
    # keywords: unexpected, duplicate; the first offending keyword decides
    (lambda: px.zeros(shap=[1]), TypeError, "zeros() got an unexpected keyword argument 'shap'"),
    (lambda: px.zeros([1], shape=[1]), TypeError, "zeros() got multiple values for argument 'shape'"),
    (lambda: px.zeros([1], shape=[1], bogus=1), TypeError, "zeros() got multiple values for argument 'shape'"),
    (lambda: px.zeros([1], bogus=1, shape=[1]), TypeError, "zeros() got an unexpected keyword argument 'bogus'"),
    # methods and constructors name their class
    (lambda: T.fill_(), TypeError, "Tensor.fill_() missing 1 required positional argument: 'value'"),
    (lambda: T.backward(None, None), TypeError,
     "Tensor.backward() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: px.Tensor(), TypeError, "Tensor.__new__() missing 1 required positional argument: 'data'"),
    (lambda: px.Tensor([1.0], requires=True), TypeError,
     "Tensor.__new__() got an unexpected keyword argument 'requires'"),
    # tensor arguments
    (lambda: px.zeros_like([1.0]), TypeError, "argument 'input': 'list' object cannot be converted to 'Tensor'"),
    (lambda: px.zeros_like(None), TypeError, "argument 'input': 'NoneType' object cannot be converted to 'Tensor'"),
    (lambda: T.backward([1.0, 1.0]), TypeError, "argument 'seed': 'list' object cannot be converted to 'Tensor'"),
    # bool arguments refuse ints
    (lambda: px.zeros([1], requires_grad=1), TypeError,
     "argument 'requires_grad': 'int' object cannot be converted to 'bool'"),
    (lambda: px.zeros([1], 0), TypeError, "argument 'requires_grad': 'int' object cannot be converted to 'bool'"),
    # sequences
    (lambda: px.zeros(3), TypeError, "argument 'shape': 'int' object cannot be converted to 'Sequence'"),
    (lambda: px.zeros("ab"), TypeError, "argument 'shape': Can't convert a 'str' to a sequence of values"),
    (lambda: px.zeros([2, 1.5]), TypeError,
     "argument 'shape': 'float' object cannot be interpreted as an integer"),
    # float arguments: the interpreter's TypeError, prefixed
    (lambda: px.full([1], "x"), TypeError, "argument 'value': must be real number, not str"),
    (lambda: px.full([1], None), TypeError, "argument 'value': must be real number, not NoneType"),
    (lambda: px.arange(0.0, 1.0, None), TypeError, "argument 'step': must be real number, not NoneType"),
    # unsigned integers: OverflowError passes without the prefix; TypeError gets it
    (lambda: px.eye(-1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: px.zeros([2, -1]), OverflowError, "can't convert negative int to unsigned"),
    (lambda: px.eye(2 ** 64), OverflowError, "int too big to convert"),
    (lambda: px.eye(2.0), TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
    # extents must fit a signed 64-bit size, also where the tensor would hold no element
    (lambda: px.zeros([2 ** 64 - 1, 0]), OverflowError,
     "extent 18446744073709551615 is too large: the largest is 9223372036854775807"),
    (lambda: px.ones([0, 2 ** 63]), OverflowError,
     "extent 9223372036854775808 is too large: the largest is 9223372036854775807"),
    (lambda: px.full([Indexy(2 ** 63), 0], 1.0), OverflowError,
     "extent 9223372036854775808 is too large: the largest is 9223372036854775807"),
    # a float too large for a double
    (lambda: px.full([1], 10 ** 400), OverflowError, "int too large to convert to float"),
]


@pytest.mark.parametrize("call,exc,message", BINDING_CASES, ids=[c[2][:60] for c in BINDING_CASES])
def test_binding_messages(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_every_parameter_binds_by_keyword():
    a = px.linspace(start=0.0, end=1.0, steps=3).tolist()
    b = px.linspace(steps=3, end=1.0, start=0.0).tolist()
    assert a == b == [0.0, 0.5, 1.0]
    assert px.Tensor(data=[1.0], requires_grad=True).requires_grad


@pytest.mark.parametrize("value,expected", [
    (2, 2.0), (True, 1.0), (Floaty(2.5), 2.5), (Indexy(7), 7.0), (np.float64(1.25), 1.25), (-1.0, -1.0),
])
def test_float_conversion_accepts_numbers(value, expected):
    assert px.full([1], value).tolist() == [expected]


def test_float_conversion_error_from_dunder_passes_unchanged():
    class Bad:
        def __float__(self):
            raise KeyError("nope")

    with pytest.raises(KeyError):
        px.full([1], Bad())


def test_type_error_prefix_keeps_the_cause():
    class Caused:
        def __float__(self):
            try:
                raise ValueError("inner")
            except ValueError as e:
                raise TypeError("outer") from e

    with pytest.raises(TypeError) as info:
        px.full([1], Caused())
    assert str(info.value) == "argument 'value': outer"
    assert isinstance(info.value.__cause__, ValueError)


def test_type_error_subclass_is_not_prefixed():
    class MyTypeError(TypeError):
        pass

    class Odd:
        def __float__(self):
            raise MyTypeError("mine")

    with pytest.raises(MyTypeError) as info:
        px.full([1], Odd())
    assert str(info.value) == "mine"


@pytest.mark.parametrize("flag,expected", [(np.True_, True), (np.False_, False), (True, True), (False, False)])
def test_bool_accepts_numpy_bool(flag, expected):
    assert px.zeros([1], requires_grad=flag).requires_grad is expected


@pytest.mark.parametrize("shape", [(2, 3), [2, 3], range(2, 4), np.array([2, 3])])
def test_shape_accepts_any_sequence(shape):
    assert px.zeros(shape).shape == [2, 3]


def test_shape_items_accept_index_objects():
    assert px.zeros([Indexy(2), np.int64(3)]).shape == [2, 3]


def test_shape_refuses_iterators():
    with pytest.raises(TypeError, match="^argument 'shape': 'generator' object cannot be converted to 'Sequence'$"):
        px.zeros(x for x in [1, 2])


def test_text_signatures():
    assert px.zeros.__text_signature__ == "(shape, requires_grad=False)"
    assert px.logspace.__text_signature__ == "(start, end, steps, base=10.0)"
    assert px.Tensor.__text_signature__ == "(data, requires_grad=False)"
    assert px.Tensor.backward.__text_signature__ == "($self, seed=None)"
    assert px.zeros.__doc__ == "A tensor of the given shape filled with 0.0."
    assert px.Tensor.__doc__.startswith("An n-dimensional array")


def _public_callables():
    import pyorlix.init
    for module in (px, pyorlix.init):
        for name in dir(module):
            obj = getattr(module, name)
            if name.startswith("__") or type(obj).__name__ == "module":
                continue
            if isinstance(obj, type) and not issubclass(obj, BaseException):
                for member in dir(obj):
                    value = getattr(obj, member)
                    if not member.startswith("__") and callable(value) and not isinstance(value, type):
                        yield f"{module.__name__}.{name}.{member}", value
            elif callable(obj) and not isinstance(obj, type):
                yield f"{module.__name__}.{name}", obj


def test_every_function_and_method_has_a_signature_and_a_description():
    missing = [name for name, obj in _public_callables()
               if obj.__text_signature__ is None or not (obj.__doc__ or "").strip()]
    assert missing == []


def test_nan_is_not_a_conversion_failure():
    assert math.isnan(px.full([1], float("nan")).item())
