"""The submodule `init`: the nine in-place fills."""
import math

import numpy as np
import pytest

import pyorlix as px
import pyorlix.init as init

from oracle import arr

RANDOM_FILLS = {
    "uniform_": (0.0, 1.0),
    "normal_": (0.0, 1.0),
    "xavier_uniform_": (3, 3),
    "xavier_normal_": (3, 3),
    "kaiming_uniform_": (2,),
    "kaiming_normal_": (2,),
}


def test_import_and_module_attribute():
    import sys

    assert sys.modules["pyorlix.init"] is px.init is init
    assert sorted(n for n in dir(init) if n.endswith("_") and not n.startswith("_")) == sorted(
        ["ones_", "zeros_", "constant_"] + list(RANDOM_FILLS))


def test_constant_fills_keep_history_and_replace_the_buffer():
    t = px.Tensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)
    (t * px.Tensor([2.0])).backward(px.ones([2, 2]))
    view = t[0:1]
    for fill, args, value in [(init.ones_, (), 1.0), (init.zeros_, (), 0.0), (init.constant_, (2.5,), 2.5)]:
        assert fill(t, *args) is None
        assert t.tolist() == [[value] * 2] * 2
    assert t.requires_grad and t.grad.tolist() == [[2.0, 2.0], [2.0, 2.0]]
    assert view.tolist() == [[1.0, 2.0]]  # the old storage is never written
    init.constant_(tensor=t, val=-1.0)
    assert t.tolist() == [[-1.0, -1.0]] * 2
    empty = px.zeros([2, 0])
    init.constant_(empty, 3.0)
    assert empty.shape == [2, 0]


@pytest.mark.parametrize("name", sorted(RANDOM_FILLS))
def test_random_fills_are_seeded_and_shape_independent(name):
    fill, args = getattr(init, name), RANDOM_FILLS[name]
    a, b, c = px.zeros([3, 4]), px.zeros([3, 4]), px.zeros([12])
    for t in (a, b, c):
        fill(t, *args)
    assert a.tolist() == b.tolist()
    assert np.array_equal(arr(a).ravel(), arr(c))
    assert len(set(arr(c))) == 12
    with pytest.raises(px.PanicException) as info:
        fill(px.zeros([1] * 7), *args)
    kind = "uniform" if "uniform" in name else "normal"
    assert str(info.value).startswith(f"orlix-zuna {kind} initialization failed: StorageError")


def test_random_fill_values_and_bounds():
    t = px.zeros([3])
    init.uniform_(t, -1.0, 1.0)
    assert t.tolist() == [-0.3218294719961561, 0.5645116958398486, 0.5802740905375572]
    big = px.zeros([2000])
    init.uniform_(big, 0.0, 1.0)
    v = arr(big)
    assert v.min() >= 0.0 and v.max() < 1.0
    init.uniform_(big, 1.0, -1.0)
    v = arr(big)
    assert v.min() > -1.0 and v.max() <= 1.0
    init.xavier_uniform_(big, 3, 3)
    assert abs(arr(big)).max() < 1.0
    init.normal_(big, 5.0, 0.0)
    assert (arr(big) == 5.0).all()
    # kaiming_normal_ with fan_in 2 uses deviation 1: the normal_ values themselves.
    k, n = px.zeros([50]), px.zeros([50])
    init.kaiming_normal_(k, 2)
    init.normal_(n, 0.0, 1.0)
    assert k.tolist() == n.tolist()
    init.kaiming_uniform_(k, 0)
    assert all(math.isnan(x) for x in k.tolist())
    init.kaiming_normal_(k, 0)
    assert all(math.isinf(x) for x in k.tolist()) and min(k.tolist()) < 0 < max(k.tolist())


@pytest.mark.parametrize("call, exc, text", [
    (lambda: init.ones_([1.0]), TypeError, "argument 'tensor': 'list' object cannot be converted to 'Tensor'"),
    (lambda: init.uniform_(px.zeros([2]), "a", 1.0), TypeError, "argument 'a'"),
    (lambda: init.normal_(px.zeros([2]), 0.0, None), TypeError, "argument 'std_dev'"),
    (lambda: init.xavier_normal_(px.zeros([2]), -1, 2), OverflowError, None),
    (lambda: init.kaiming_uniform_(px.zeros([2]), 2.0), TypeError, "argument 'fan_in'"),
    (lambda: init.constant_(px.zeros([2])), TypeError, "constant_() missing 1 required positional argument: 'val'"),
])
def test_fill_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text:
        assert text in str(info.value)


def test_fill_needs_the_exclusive_borrow():
    t = px.zeros([2])

    class Reenter:
        def __float__(self):
            init.ones_(t)
            return 0.0

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        px.clamp(t, Reenter(), 1.0)
    assert t.tolist() == [0.0, 0.0]
