"""StateDict: insert, get, the text form, snapshots and borrows."""
import re

import pytest

import pyorlix as px


def test_insert_get_and_text_form():
    sd = px.StateDict()
    assert repr(sd) == "StateDict(keys=[])" and str(sd) == repr(sd)
    w = px.Tensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)
    assert sd.insert("weight", w) is None
    sd.insert(name="bias", tensor=px.Tensor([0.5]))
    assert repr(sd) in ('StateDict(keys=["weight", "bias"])', 'StateDict(keys=["bias", "weight"])')
    got1, got2 = sd.get("weight"), sd.get(name="weight")
    assert got1 is not got2 and got1.tolist() == got2.tolist() == w.tolist()
    assert not got1.requires_grad and got1.grad is None
    assert sd.get("absent") is None
    sd.insert("weight", px.Tensor([9.0]))  # replaces
    assert sd.get("weight").tolist() == [9.0] and len(re.findall('"weight"', repr(sd))) == 1
    sd.insert("", px.Tensor([1.0]))
    assert sd.get("").tolist() == [1.0]


def test_values_are_snapshots_both_ways():
    sd = px.StateDict()
    t = px.Tensor([1.0, 2.0])
    sd.insert("w", t)
    t.fill_(0.0)
    assert sd.get("w").tolist() == [1.0, 2.0]
    got = sd.get("w")
    got.fill_(5.0)
    got += px.Tensor([1.0, 1.0])
    assert sd.get("w").tolist() == [1.0, 2.0]


def test_view_is_stored_as_the_same_view():
    base = px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    view = base[1:2]
    sd = px.StateDict()
    sd.insert("v", view)
    assert sd.get("v").tolist() == [[4.0, 5.0, 6.0]]


def test_keys_are_escaped_in_the_text_form():
    sd = px.StateDict()
    sd.insert('a"b\\c\td\ne\x01\x7f\x85', px.Tensor([1.0]))
    assert repr(sd) == 'StateDict(keys=["a\\"b\\\\c\\td\\ne\\u{1}\\u{7f}\\u{85}"])'
    sd2 = px.StateDict()
    sd2.insert("größe", px.Tensor([1.0]))
    assert repr(sd2) == 'StateDict(keys=["größe"])'


@pytest.mark.parametrize("call, text", [
    (lambda: px.StateDict(1), "StateDict.__new__() takes 0 positional arguments but 1 were given"),
    (lambda: px.StateDict().insert(1, px.Tensor([1.0])), "argument 'name'"),
    (lambda: px.StateDict().insert("w", [1.0]), "argument 'tensor'"),
    (lambda: px.StateDict().insert("w"), "missing 1 required positional argument: 'tensor'"),
    (lambda: px.StateDict().get(b"w"), "argument 'name'"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert text in str(info.value)
