"""Random constructors: distributions of 10^6 draws, value sets, shapes, gradient slots and failures."""
import math

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, raises_exactly

Panic = px.PanicException
N = 1_000_000


def draws(t):
    return arr(t).ravel()


# name -> (constructor, expected mean, expected variance)
DISTRIBUTIONS = {
    "rand": (lambda: px.rand([1000, 1000]), 0.5, 1.0 / 12.0),
    "randn": (lambda: px.randn([N]), 0.0, 1.0),
    "randint": (lambda: px.randint(-3, 5, [N]), 0.5, (8 * 8 - 1) / 12.0),
    "bernoulli": (lambda: px.bernoulli([N], 0.3), 0.3, 0.3 * 0.7),
}


@pytest.mark.parametrize("name", sorted(DISTRIBUTIONS))
def test_mean_and_variance_of_a_million_draws(name):
    make, mean, var = DISTRIBUTIONS[name]
    v = draws(make())
    assert v.size == N
    # Five standard errors of the mean and of the variance.
    assert abs(v.mean() - mean) < 5 * math.sqrt(var / N)
    fourth = np.mean((v - v.mean()) ** 4)
    assert abs(v.var() - var) < 5 * math.sqrt((fourth - var * var) / N)


def test_value_sets():
    u = draws(px.rand([10000]))
    assert ((u >= 0.0) & (u < 1.0)).all()
    assert (u * 2.0**53 == np.floor(u * 2.0**53)).all()
    assert set(draws(px.randint(-3, 3, [1000]))) == {-3.0, -2.0, -1.0, 0.0, 1.0, 2.0}
    assert set(draws(px.randint(0, 1, [5]))) == {0.0}
    assert set(draws(px.bernoulli([1000]))) == {0.0, 1.0}
    assert set(draws(px.bernoulli([1000], 0.0))) == {0.0}
    assert set(draws(px.bernoulli([1000], -0.0))) == {0.0}
    assert set(draws(px.bernoulli([1000], 1.0))) == {1.0}
    wide = draws(px.randint(-2**63, 2**63 - 1, [1000]))
    assert wide.min() < -2.0**60 and wide.max() > 2.0**60


def test_consecutive_calls_differ():
    # Calls within one clock tick used to repeat their values; the per-process count keeps them apart.
    for make in (lambda: px.rand([8]), lambda: px.randn([8]), lambda: px.randint(0, 2**40, [8]),
                 lambda: px.bernoulli([64])):
        values = [tuple(make().tolist()) for _ in range(20)]
        assert len(set(values)) == 20


def test_shapes_and_gradient_slots():
    assert px.rand([0]).shape == [0]
    assert px.randn([2, 3]).shape == [2, 3]
    assert px.randint(0, 2, []).shape == [] and px.bernoulli([]).shape == []
    assert px.randint(0, 2, [1] * 7).shape == [1] * 7 and px.bernoulli([1] * 8).shape == [1] * 8
    with px.no_grad():
        for t in (px.rand([2, 3], requires_grad=True), px.randn([2], True), px.randint(0, 2, [2], True),
                  px.bernoulli([2], 0.5, True)):
            assert t.requires_grad and t.grad_fn is None
            assert set(draws(t.grad)) == {0.0}
    assert not px.rand([2]).requires_grad


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: px.randint(5, 5, [2]), ValueError, "randint: high (5) must be greater than low (5)"),
        (lambda: px.randint(6, 5, [2]), ValueError, "randint: high (5) must be greater than low (6)"),
        (lambda: px.bernoulli([2], 1.5), ValueError, "bernoulli: p must be in [0, 1], got 1.5"),
        (lambda: px.bernoulli([2], float("nan")), ValueError, "bernoulli: p must be in [0, 1], got NaN"),
        (lambda: px.bernoulli([2], -math.inf), ValueError, "bernoulli: p must be in [0, 1], got -inf"),
        (lambda: px.bernoulli([2], 2), ValueError, "bernoulli: p must be in [0, 1], got 2"),
        (lambda: px.rand([]), Panic,
         "orlix-zuna uniform initialization failed: StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 0\" }"),
        (lambda: px.randn([1] * 7), Panic,
         "orlix-zuna normal initialization failed: StorageError { reason: \"orlix-zuna dispatch supports rank 1..=6, got 7\" }"),
        (lambda: px.randint(0, 2, [2**31, 2**31]), Panic, "capacity overflow"),
    ],
)
def test_failures(call, exc, message):
    raises_exactly(call, exc, message)


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: px.rand(3), TypeError),
        (lambda: px.rand("23"), TypeError),
        (lambda: px.randn([-1]), OverflowError),
        (lambda: px.randint(0.0, 2, [1]), TypeError),
        (lambda: px.randint(0, 2**63, [1]), OverflowError),
        (lambda: px.bernoulli([1], "p"), TypeError),
        (lambda: px.rand([1], requires_grad=1), TypeError),
    ],
)
def test_conversion_failures(call, exc):
    raises_exactly(call, exc)
