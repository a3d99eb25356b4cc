"""Module, ModuleList and Sequential: the subclassable base and the two containers."""
import os
import subprocess
import sys

import numpy as np
import pytest

import pyorlix as px

from oracle import arr


class Affine(px.Module):
    """A user model: its own forward and parameters, no __new__ (the inherited constructor takes no arguments)."""

    def __init__(self):
        self.scale = px.Tensor([2.0], requires_grad=True)

    def forward(self, x):
        return x * self.scale

    def parameters(self):
        return [self.scale]


def test_module_flag_members_and_defaults():
    m = px.Module()
    assert m.is_training is True
    m.eval()
    assert m.is_training is False
    m.train()
    assert m.is_training is True
    for call in (lambda: m.train(False), lambda: m.train(mode=False)):
        m.train()
        call()
        assert m.is_training is False
    with pytest.raises(TypeError, match="'mode'"):
        m.train(1)
    assert m.is_training is False
    p1, p2 = m.parameters(), m.parameters()
    assert p1 == [] and p1 is not p2
    assert m.zero_grad() is None
    assert repr(m) == "Module()"
    with pytest.raises(AttributeError):
        m.is_training = True


@pytest.mark.parametrize("call", [lambda: px.Module(1), lambda: px.Module(x=1)])
def test_module_constructor_takes_no_argument(call):
    with pytest.raises(TypeError):
        call()


def test_module_forward_checks_its_argument_then_refuses():
    with pytest.raises(NotImplementedError, match="^Module.forward\\(\\) must be overridden in subclasses$"):
        px.Module().forward(px.Tensor([1.0]))
    with pytest.raises(TypeError, match="'_x'"):
        px.Module().forward(5)


def test_subclass_inherits_flag_repr_and_zero_grad():
    a = Affine()
    assert isinstance(a, px.Module) and a.is_training
    a.eval()
    assert not a.is_training
    assert repr(a) == "Module()"
    y = a.forward(px.Tensor([1.0, 3.0]))
    y.backward()
    assert a.scale.grad.tolist() == [4.0]
    # The inherited zero_grad clears what the subclass's parameters() returns.
    assert a.zero_grad() is None
    assert a.scale.grad.tolist() == [0.0]

    class WithInit(px.Module):
        def __init__(self, width):
            self.width = width

    with pytest.raises(TypeError):
        WithInit(3)


# ---- the base zero_grad ---------------------------------------------------------------------------------------

class Net(px.Module):
    """The usual model: a layer held as an attribute, its parameters returned by an override, no zero_grad."""

    def __new__(cls):
        return super().__new__(cls)

    def __init__(self):
        self.l = px.Linear(2, 1)

    def forward(self, x):
        return self.l.forward(x)

    def parameters(self):
        return self.l.parameters()


WRAPS = {
    "alone": lambda m: m,
    "Sequential": lambda m: px.Sequential([m]),
    "ModuleList": lambda m: px.ModuleList([m]),
    "nested": lambda m: px.Sequential([px.ModuleList([px.Linear(1, 1), m])]),
}


@pytest.mark.parametrize("wrap", WRAPS.values(), ids=WRAPS)
def test_every_step_after_zero_grad_gives_the_one_step_gradient(wrap):
    m = Net()
    model = wrap(m)
    x = px.Tensor([[1.0, 2.0]])
    for _ in range(3):
        assert model.zero_grad() is None
        assert [p.grad.tolist() for p in m.parameters()] == [[[0.0, 0.0]], [0.0]]
        m.forward(x).sum().backward()
        assert [p.grad.tolist() for p in m.parameters()] == [[[1.0, 2.0]], [1.0]]


def test_zero_grad_clears_in_place_what_parameters_returns():
    w = px.Tensor([1.0, 2.0], requires_grad=True)
    plain = px.Tensor([3.0])  # no grad slot: passed over
    y = (w * w).sum()
    y.backward()
    held = w.grad  # shares the gradient's storage

    class Model(px.Module):
        def parameters(self):
            return (p for p in (w, plain, w))  # any iterable, the same tensor twice

    assert Model().zero_grad() is None
    assert w.grad.tolist() == [0.0, 0.0] and held.tolist() == [2.0, 4.0]
    assert plain.grad is None and not plain.requires_grad
    # The grad slot stayed in place: the next pass accumulates into the zeros.
    (w * 3.0).sum().backward()
    assert w.grad.tolist() == [3.0, 3.0]
    assert px.Module().zero_grad() is None  # the default parameters(): nothing to clear


class Refuses(Exception):
    pass


def _refuse():
    raise Refuses("no parameters today")


def _refuse_midway(t):
    yield t
    _refuse()


@pytest.mark.parametrize("returned, exc, text", [
    (lambda t: _refuse(), Refuses, "^no parameters today$"),
    (lambda t: [t, 2.0], TypeError, "^'float' object cannot be converted to 'Tensor'$"),
    (lambda t: [t, px.Linear(1, 1)], TypeError, "'Linear' object"),
    (_refuse_midway, Refuses, "^no parameters today$"),
    (lambda t: 5, TypeError, "^'int' object is not iterable$"),
    (lambda t: None, TypeError, "^'NoneType' object is not iterable$"),
], ids=["raises", "float item", "layer item", "iteration raises", "int", "None"])
def test_zero_grad_refuses_what_is_not_an_iterable_of_tensors_and_touches_nothing(returned, exc, text):
    t = px.Tensor([1.0], requires_grad=True)
    (t * 5.0).sum().backward()

    class Model(px.Module):
        def parameters(self):
            return returned(t)

    with pytest.raises(exc, match=text):
        Model().zero_grad()
    assert t.grad.tolist() == [5.0]  # the tensor before the bad item is not cleared either
    # Inside a container an element's error is passed over, as for any element.
    assert px.Sequential([Model()]).zero_grad() is None and t.grad.tolist() == [5.0]


def test_parameters_may_change_the_module_while_zero_grad_runs():
    t = px.Tensor([1.0], requires_grad=True)
    (t * 5.0).sum().backward()

    class Model(px.Module):
        def parameters(self):
            self.eval()  # needs the object free: zero_grad holds no borrow of it while this runs
            return [t]

    model = Model()
    assert model.zero_grad() is None and t.grad.tolist() == [0.0] and not model.is_training


def test_a_subclass_zero_grad_is_kept():
    calls = []

    class Own(Net):
        def zero_grad(self):
            calls.append("own")

    class Both(Net):
        def zero_grad(self):
            calls.append("both")
            return super().zero_grad()

    x = px.Tensor([[1.0, 2.0]])
    own, both = Own(), Both()
    for m in (own, both):
        m.forward(x).sum().backward()
    for model in (px.Sequential([own, both]), px.ModuleList([own, both])):
        calls.clear()
        assert model.zero_grad() is None
        assert calls == ["own", "both"]
        assert [p.grad.tolist() for p in own.parameters()] == [[[1.0, 2.0]], [1.0]]
        assert [p.grad.tolist() for p in both.parameters()] == [[[0.0, 0.0]], [0.0]]


def test_only_module_is_subclassable():
    for cls in (px.Linear, px.Sequential, px.ModuleList, px.Dropout, px.StateDict, px.Tensor, px.LSTMCell):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_sequential_chains_layers_and_python_subclasses():
    model = px.Sequential([px.Linear(4, 3), Affine(), px.Linear(3, 2)])
    x = np.arange(20.0).reshape(5, 4)
    t = px.Tensor(x.tolist(), requires_grad=True)
    y = model.forward(t)
    # weights 1, biases 0: each output element is 3 * 2 * the row sum
    np.testing.assert_array_equal(arr(y), np.repeat(6 * x.sum(axis=1, keepdims=True), 2, axis=1))
    y.backward()
    np.testing.assert_array_equal(arr(t.grad), np.full((5, 4), 12.0))
    params = model.parameters()
    assert [tuple(p.shape) for p in params] == [(3, 4), (3,), (1,), (2, 3), (2,)]
    assert params[0] is model[0].weight and params[2] is model[1].scale
    assert model[1].scale.grad.tolist() != [0.0]
    assert model.zero_grad() is None
    assert arr(model[0].weight.grad).sum() == 0.0 and arr(model[2].bias.grad).sum() == 0.0
    assert model[1].scale.grad.tolist() == [0.0]  # through the zero_grad the subclass inherits


def test_sequential_forward_result_and_failures():
    t = px.Tensor([[1.0, 2.0]], requires_grad=True)
    empty = px.Sequential([])
    r = empty.forward(t)
    assert r is not t and r.tolist() == t.tolist() and r.requires_grad
    r.backward()
    assert t.grad.tolist() == [[1.0, 1.0]]  # the result shares the input's grad slot

    ran = []

    class Probe:
        def forward(self, x):
            ran.append(x)
            return x

    with pytest.raises(AttributeError):
        px.Sequential([Probe(), 5]).forward(t)
    assert len(ran) == 1 and ran[0] is not t

    class ToFloat:
        def forward(self, x):
            return 1.5

    class FromFloat:
        def forward(self, x):
            assert x == 1.5
            return px.Tensor([7.0])

    assert px.Sequential([ToFloat(), FromFloat()]).forward(t).tolist() == [7.0]
    with pytest.raises(TypeError, match="'float' object cannot be converted to 'Tensor'"):
        px.Sequential([ToFloat()]).forward(t)
    with pytest.raises(TypeError, match="'input'"):
        empty.forward([1.0])
    with pytest.raises(TypeError):
        px.Sequential()
    with pytest.raises(TypeError, match="'modules'"):
        px.Sequential("ab")
    s = px.Sequential([Probe(), Probe(), Probe()])
    with pytest.raises(TypeError):
        s[0] = 1
    with pytest.raises(TypeError):
        del s[0]


def test_sequential_parameters_skip_modules_without_them():
    lin = px.Linear(2, 2)
    assert px.Sequential([lin, px.Module()]).parameters() == [lin.weight, lin.bias]


@pytest.mark.parametrize("cls", [px.ModuleList, px.Sequential])
def test_index_rule(cls):
    a, b, c = object(), object(), object()
    seq = cls([a, b, c])
    assert len(seq) == 3
    assert seq[0] is a and seq[-1] is c and seq[-3] is a and seq[True] is b
    name = cls.__name__
    for bad in (3, -4):
        with pytest.raises(IndexError) as info:
            seq[bad]
        assert str(info.value) == f"{name} index {bad} out of range for length 3"
    with pytest.raises(TypeError, match="'index'"):
        seq[0:1]
    with pytest.raises(OverflowError):
        seq[2**70]
    seq.append(a)
    assert len(seq) == 4 and seq[3] is a


def test_module_list_construction_and_mutation():
    a, b, x, y = object(), object(), object(), object()
    assert len(px.ModuleList()) == 0 and len(px.ModuleList(None)) == 0
    ml = px.ModuleList([a, b])
    assert ml[0] is a and ml[1] is b
    with pytest.raises(TypeError, match="'modules'"):
        px.ModuleList("ab")
    ml.extend((x, y))
    assert [ml[i] for i in range(4)] == [a, b, x, y]
    with pytest.raises(TypeError, match="'modules'"):
        ml.extend(v for v in [a])
    assert len(ml) == 4
    ml[0] = y
    assert ml[0] is y and len(ml) == 4
    with pytest.raises(IndexError):
        ml[5] = a
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del ml[0]
    assert len(ml) == 4


def test_module_list_collective_calls():
    first, second = px.Linear(3, 2), px.Linear(2, 1, bias=False)

    class Mixed:
        def parameters(self):
            return [px.Tensor([1.0]), 2.0]

    class Lazy:
        def parameters(self):
            return (t for t in [px.Tensor([1.0])])

    ml = px.ModuleList([first, second, 5, Mixed(), Lazy(), px.Tensor([1.0])])
    params = ml.parameters()
    assert params == [first.weight, first.bias, second.weight]
    x = px.Tensor([[1.0, 2.0, 3.0]])
    second.forward(first.forward(x)).backward()
    assert arr(first.weight.grad).sum() != 0.0
    assert ml.zero_grad() is None
    for p in params:
        assert not arr(p.grad).any()


def test_collective_calls_discard_errors_but_not_panics():
    class AppendsToParent:
        def __init__(self):
            self.parent = None
            self.seen = None

        def zero_grad(self):
            try:
                self.parent.append(1)
            except RuntimeError as e:
                self.seen = str(e)
                raise

    child = AppendsToParent()
    ml = px.ModuleList([child])
    child.parent = ml
    assert ml.zero_grad() is None
    assert child.seen == "Already borrowed" and len(ml) == 1

    class Panics:
        def parameters(self):
            px.Linear(2, 2).forward(px.Tensor([1.0]))  # rank 1: an internal failure

    with pytest.raises(px.PanicException, match="Linear input must have rank >= 2"):
        px.Sequential([px.Linear(2, 2), Panics()]).parameters()


_NESTED_RELEASE = """
import sys
import pyorlix as px
kind = sys.argv[1]
released = []
class Marker:
    def __init__(self, name): self.name = name
    def __del__(self): released.append(self.name)
wrap = {"seq": lambda m: px.Sequential([m]), "list": lambda m: px.ModuleList([m]),
        "mixed": lambda m: px.Sequential([px.ModuleList([m, Marker("x")])])}[kind]
s = px.Sequential([px.Linear(2, 2), Marker("innermost")])
for _ in range(300_000):
    s = wrap(s)
s = px.ModuleList([Marker("a"), s, Marker("b")])
del s
print(released[:2], released[-1], len(released))
"""


@pytest.mark.parametrize("kind", ["seq", "list", "mixed"])
def test_deeply_nested_containers_are_released_without_native_recursion(kind):
    # A chain of 300,000 containers is freed in a loop: the process survives, every element is released once, and
    # a container still releases its own elements in list order.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", _NESTED_RELEASE, kind], capture_output=True, text=True,
                          timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    markers = 3 + (300_000 if kind == "mixed" else 0)
    assert proc.stdout.split() == ["['a',", "'b']", "innermost", str(markers)], proc.stdout
