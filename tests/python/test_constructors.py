"""Deterministic constructors."""
import math

import numpy as np
import pytest

import pyorlix as px

from memory_limits import needs_refused_requests
from oracle import arr


@pytest.mark.parametrize("call,shape,expected", [
    (lambda: px.zeros([2, 3]), [2, 3], np.zeros((2, 3))),
    (lambda: px.ones([3]), [3], np.ones(3)),
    (lambda: px.zeros([2, 0, 3]), [2, 0, 3], np.zeros((2, 0, 3))),
    (lambda: px.full([2], 3), [2], np.array([3.0, 3.0])),
    (lambda: px.full([2, 2], -1.5), [2, 2], np.full((2, 2), -1.5)),
    (lambda: px.eye(3), [3, 3], np.eye(3)),
    (lambda: px.eye(1), [1, 1], np.eye(1)),
    (lambda: px.eye(0), [0, 0], np.zeros((0, 0))),
    (lambda: px.arange(0, 5), [5], np.arange(5.0)),
    (lambda: px.arange(0, 1, 0.3), [4], np.array([0.0, 0.3, 0.6, 3 * 0.3])),
    (lambda: px.arange(5, 0), [0], np.zeros(0)),
    (lambda: px.arange(1, 1), [0], np.zeros(0)),
    (lambda: px.arange(0, 5, -1), [0], np.zeros(0)),
    (lambda: px.arange(1, 0, 0), [0], np.zeros(0)),
    (lambda: px.arange(0, 1, float("nan")), [0], np.zeros(0)),
    (lambda: px.arange(5, 0, -2), [3], np.array([5.0, 3.0, 1.0])),
    (lambda: px.linspace(0, 1, 4), [4], np.array([0.0, 0.3333333333333333, 0.6666666666666666, 1.0])),
    (lambda: px.linspace(2, 5, 1), [1], np.array([2.0])),
    (lambda: px.linspace(2, 5, 0), [0], np.zeros(0)),
    (lambda: px.logspace(0, 2, 3), [3], np.array([1.0, 10.0, 100.0])),
    (lambda: px.logspace(2, 5, 1), [1], np.array([100.0])),
    (lambda: px.logspace(0, 3, 4, base=2.0), [4], np.array([1.0, 2.0, 4.0, 8.0])),
    (lambda: px.logspace(0, 1, 0), [0], np.zeros(0)),
    (lambda: px.geomspace(2, 5, 1), [1], np.array([2.0])),
    (lambda: px.geomspace(1, 2, 0), [0], np.zeros(0)),
])
def test_constructor_values(call, shape, expected):
    t = call()
    assert t.shape == shape
    assert not t.requires_grad and t.grad_fn is None
    np.testing.assert_array_equal(arr(t).reshape(expected.shape), expected)


def test_arange_last_element_is_product_then_sum():
    assert px.arange(0, 1, 0.3).tolist()[-1] == 0.8999999999999999
    # start + i*step, not a running sum
    got = px.arange(0.1, 1.0, 0.1).tolist()
    assert got == [i * 0.1 + 0.1 for i in range(len(got))]


def test_linspace_last_element_not_forced():
    got = px.linspace(0.1, 0.7, 7).tolist()
    assert got == [((i * (0.7 - 0.1)) / 6) + 0.1 for i in range(7)]


def test_geomspace_progressions():
    a = px.geomspace(1, 1000, 4).tolist()
    assert a[0] == 1.0
    r = math.pow(1000.0, 1.0 / 3.0)
    assert a == [math.pow(r, i) * 1.0 for i in range(4)]
    assert a[-1] != 1000.0 or r ** 3 == 1000.0
    np.testing.assert_allclose(px.geomspace(-1, -8, 4).tolist(), [-1, -2, -4, -8], rtol=1e-12)


@pytest.mark.parametrize("args,message", [
    ((0, 1, 3), "geomspace requires non-zero start/end"),
    ((1, 0, 3), "geomspace requires non-zero start/end"),
    ((1, -0.0, 3), "geomspace requires non-zero start/end"),
    ((0, 1, 0), "geomspace requires non-zero start/end"),
    ((-1, 8, 4), "geomspace requires start/end to have the same sign"),
    ((1, float("nan"), 3), "geomspace requires start/end to have the same sign"),
    ((float("nan"), 1, 3), "geomspace requires start/end to have the same sign"),
    ((-1, 8, 0), "geomspace requires start/end to have the same sign"),
])
def test_geomspace_checks(args, message):
    with pytest.raises(ValueError) as info:
        px.geomspace(*args)
    assert str(info.value) == message


def test_rank0_from_empty_shape():
    for t in (px.zeros([]), px.ones([]), px.full([], 2.5)):
        assert t.shape == []
        assert t.tolist() in (0.0, 1.0, 2.5)
    assert px.full([], 2.5).item() == 2.5


def test_full_keeps_nan_and_infinities():
    v = px.full([3], float("nan")).tolist()
    assert all(math.isnan(x) for x in v)
    assert px.full([1], float("-inf")).tolist() == [float("-inf")]


def test_requires_grad_gives_zero_slot_and_no_history():
    for t in (px.zeros([2, 3], requires_grad=True), px.ones([2, 3], True), px.full([2, 3], 7.0, True),
              px.eye(2, requires_grad=True), px.ones_like(px.zeros([2, 3]), requires_grad=True)):
        assert t.requires_grad
        assert t.grad_fn is None
        assert arr(t.grad).shape in ((2, 3), (2, 2))
        assert not arr(t.grad).any()


def test_requires_grad_inside_no_grad_keeps_slot():
    with px.no_grad():
        t = px.zeros([2, 3], requires_grad=True)
    assert t.requires_grad and t.grad_fn is None
    assert t.grad.shape == [2, 3]


def test_like_constructors_copy_only_the_shape():
    src = px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], requires_grad=True)
    z = px.zeros_like(src)
    o = px.ones_like(input=src)
    assert z.shape == o.shape == [2, 3]
    assert not z.requires_grad and not o.requires_grad
    assert arr(z).sum() == 0 and arr(o).sum() == 6
    assert src.tolist() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]


@pytest.mark.parametrize("call", [
    lambda: px.arange(0, 1, 0),
    lambda: px.arange(0, 2.0 ** 61),
    lambda: px.linspace(0, 1, 2 ** 60),
])
def test_buffer_size_failure_is_a_panic(call):
    with pytest.raises(px.PanicException) as info:
        call()
    assert str(info.value) == "capacity overflow"


# 2^40 elements (8 TiB): within the address space, beyond the memory of any machine the tests run on.
@needs_refused_requests
@pytest.mark.parametrize("call", [
    lambda: px.ones([2 ** 40]),
    lambda: px.zeros([2 ** 20, 2 ** 20]),
    lambda: px.full([2 ** 40], 2.0),
    lambda: px.zeros([2 ** 39], requires_grad=True),
    lambda: px.eye(2 ** 20),
    lambda: px.arange(0.0, 2.0 ** 40),
    lambda: px.linspace(0, 1, 2 ** 40),
    lambda: px.ones([2 ** 20, 1]) + px.ones([1, 2 ** 20]),
    lambda: px.ones([2 ** 20, 1]) @ px.ones([1, 2 ** 20]),
], ids=["ones", "zeros", "full", "grad slot", "eye", "arange", "linspace", "broadcast", "matmul"])
def test_request_the_system_cannot_back_fails_at_allocation(call):
    # Refused when the storage is allocated, so the call raises and the process lives on (a granted request would
    # be ended by the system when the fill touches its pages).
    with pytest.raises(px.PanicException) as info:
        call()
    assert str(info.value) == "Dwellmire allocation failed in CpuStorage"
    assert px.ones([3]).tolist() == [1.0, 1.0, 1.0]


@pytest.mark.parametrize("n,reason", [
    (2 ** 63, "C-contiguous dimension conversion"),
    (2 ** 32, "C-contiguous stride multiplication"),
])
def test_eye_layout_overflow(n, reason):
    with pytest.raises(px.PanicException) as info:
        px.eye(n)
    assert str(info.value).startswith("C-contiguous layout must construct")
    assert reason in str(info.value)
