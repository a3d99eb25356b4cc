"""Loss functions and row-wise comparisons: values against numpy formulas, gradients against central
differences, the worked examples, the failures, and the recording rules."""
import itertools
import math

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, numeric_grad

RNG = np.random.default_rng(18)


def T(x, grad=False):
    x = np.asarray(x, dtype=np.float64)
    if x.size == 0 or x.ndim == 0:
        t = px.full(list(x.shape), float(x)) if x.ndim == 0 else px.zeros(list(x.shape))
        return px.Tensor(t, requires_grad=True) if grad else t
    return px.Tensor(x.tolist(), requires_grad=grad)


def log_softmax(x, axis=-1):
    m = x.max(axis=axis, keepdims=True)
    return x - m - np.log(np.exp(x - m).sum(axis=axis, keepdims=True))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


# ---- numpy references ---------------------------------------------------------------------------------------


def ref_huber(p, t, delta=1.0):
    d = np.abs(p - t)
    return np.mean(np.where(d <= delta, 0.5 * d * d, delta * d - 0.5 * delta * delta))


def ref_smooth_l1(p, t, beta=1.0):
    d = np.abs(p - t)
    return np.mean(np.where(d < beta, 0.5 * d * d / beta, d - 0.5 * beta))


def ref_multi_margin(x, y, p=1.0, margin=1.0):
    n, c = x.shape
    total = 0.0
    for i in range(n):
        for j in range(c):
            if j != y[i]:
                total += max(0.0, margin - x[i, y[i]] + x[i, j]) ** p
    return total / (n * c)


def ref_multi_label(x, target):
    n, c = x.shape
    total = 0.0
    for i in range(n):
        for k in range(c):
            t = target[i * c + k]
            if t < 0:
                continue
            for j in range(c):
                if j != t:
                    total += max(0.0, x[i, j] - x[i, t] + 1.0)
    return total / (n * c)


def ref_cosine(a, b, eps=1e-8):
    den = np.maximum(np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1), eps)
    return (a * b).sum(axis=1) / den


def ref_cosine_embedding(a, b, y, margin=0.0):
    c = ref_cosine(a, b)
    return np.mean(np.where(np.asarray(y) == 1.0, 1.0 - c, np.maximum(c - margin, 0.0)))


def ref_pairwise(a, b, p=2.0, eps=1e-6):
    return (np.abs(a - b + eps) ** p).sum(axis=1) ** (1.0 / p)


def ref_ctc_sample(lp, labels):
    """-log of the sum over every frame-level path that collapses to `labels` (blank 0): brute force."""
    t_len, c = lp.shape
    total = 0.0
    for path in itertools.product(range(c), repeat=t_len):
        collapsed, prev = [], None
        for s in path:
            if s != prev and s != 0:
                collapsed.append(s)
            prev = s
        if collapsed == list(labels):
            total += math.exp(sum(lp[t, s] for t, s in enumerate(path)))
    return -math.log(total) if total > 0 else 0.0


def ref_ctc(lp, targets, input_lengths, target_lengths):
    t_len, n, _ = lp.shape
    out, o = 0.0, 0
    for b in range(n):
        tb, ln = min(t_len, input_lengths[b]), target_lengths[b]
        labels = targets[o:o + ln]
        o += ln
        if tb and ln:
            out += ref_ctc_sample(lp[:tb, b, :], labels) / ln
    return out / n


# ---- values and gradients of every loss ---------------------------------------------------------------------

def u(*shape, lo=-1.0, hi=1.0):
    return RNG.uniform(lo, hi, size=shape)


LABELS4 = [2, 0, 1, 2]
ML_TARGET = [0, -1, 2, 1, 1, -1, -1, 3, 0, 2, -1, 1]  # three samples of four classes, a repeat, skip markers
CTC_LP = log_softmax(u(4, 2, 3, lo=-2, hi=2))
CTC_ARGS = ([1, 2, 1], [4, 3], [2, 1])

# name -> (call on tensors, numpy reference, operands, indices of the differentiated operands)
CASES = {
    "l1_loss": (lambda p, t: px.l1_loss(p, t), lambda p, t: np.mean(np.abs(p - t)), [u(3, 4), u(3, 4)], [0, 1]),
    "huber_loss": (lambda p, t: px.huber_loss(p, t, 0.5), lambda p, t: ref_huber(p, t, 0.5),
                   [u(3, 4), u(3, 4)], [0]),
    "huber_loss_1d": (lambda p, t: px.huber_loss(p, t), ref_huber, [u(5), u(5)], [0]),
    "smooth_l1_loss": (lambda p, t: px.smooth_l1_loss(p, t, beta=0.7), lambda p, t: ref_smooth_l1(p, t, 0.7),
                       [u(2, 3, 2), u(2, 3, 2)], [0, 1]),
    "cross_entropy_loss": (lambda x: px.cross_entropy_loss(x, LABELS4),
                           lambda x: -np.mean(log_softmax(x)[np.arange(4), LABELS4]), [u(4, 3, lo=-3, hi=3)], [0]),
    "f_cross_entropy": (lambda x: px.f_cross_entropy(x, LABELS4),
                        lambda x: -np.mean(log_softmax(x)[np.arange(4), LABELS4]), [u(4, 3)], [0]),
    "nll_loss": (lambda x: px.nll_loss(x, LABELS4), lambda x: -np.mean(x[np.arange(4), LABELS4]), [u(4, 3)], [0]),
    "kl_divergence": (lambda x, t: px.kl_divergence(x, t),
                      lambda x, t: np.mean(np.where(t == 0, 0.0, t * (np.log(np.where(t == 0, 1, t)) - x))),
                      [u(2, 3), np.array([[0.2, 0.0, 0.8], [0.5, 0.25, 0.25]])], [0]),
    "poisson_nll": (lambda x, t: px.poisson_nll(x, t), lambda x, t: np.mean(np.exp(x) - x * t),
                    [u(2, 3), u(2, 3, lo=0, hi=3)], [0, 1]),
    "binary_cross_entropy": (lambda p, t: px.binary_cross_entropy(p, t),
                             lambda p, t: -np.mean(np.log(1 - p) * (1 - t) + np.log(p) * t),
                             [u(3, 2, lo=0.05, hi=0.95), u(3, 2, lo=0, hi=1)], [0]),
    "f_binary_cross_entropy": (lambda p, t: px.f_binary_cross_entropy(p, t),
                               lambda p, t: -np.mean(np.log(1 - p) * (1 - t) + np.log(p) * t),
                               [u(4, lo=0.05, hi=0.95), u(4, lo=0, hi=1)], [0]),
    "bce_with_logits": (lambda x, t: px.bce_with_logits(x, t),
                        lambda x, t: np.mean(np.maximum(x, 0) - x * t + np.log1p(np.exp(-np.abs(x)))),
                        [u(2, 3, lo=-4, hi=4), u(2, 3, lo=0, hi=1)], [0, 1]),
    "multi_label_soft_margin_loss": (lambda x, t: px.multi_label_soft_margin_loss(x, t),
                                     lambda x, t: np.mean(np.maximum(x, 0) - x * t + np.log1p(np.exp(-np.abs(x)))),
                                     [u(3, 2), u(3, 2, lo=0, hi=1)], [0, 1]),
    "soft_margin": (lambda x, t: px.soft_margin(x, t), lambda x, t: np.mean(np.log1p(np.exp(-x * t))),
                    [u(2, 3, lo=-3, hi=3), np.array([[1.0, -1.0, 1.0], [-1.0, -1.0, 0.5]])], [0, 1]),
    "multi_margin": (lambda x: px.multi_margin(x, LABELS4), lambda x: ref_multi_margin(x, LABELS4), [u(4, 3)], [0]),
    "multi_margin_p2": (lambda x: px.multi_margin(x, LABELS4, p=2.0, margin=0.5),
                        lambda x: ref_multi_margin(x, LABELS4, 2.0, 0.5), [u(4, 3)], [0]),
    "multi_label_margin_loss": (lambda x: px.multi_label_margin_loss(x, ML_TARGET),
                                lambda x: ref_multi_label(x, ML_TARGET), [u(3, 4, lo=-2, hi=2)], [0]),
    "margin_ranking_loss": (lambda a, b: px.margin_ranking_loss(a, b, [1.0, -1.0, 1.0, -1.0, 1.0, 1.0], 0.3),
                            lambda a, b: np.mean(np.maximum(
                                0, -np.array([1.0, -1.0, 1.0, -1.0, 1.0, 1.0]) * (a.ravel() - b.ravel()) + 0.3)),
                            [u(2, 3), u(6)], [0, 1]),
    "cosine_embedding_loss": (lambda a, b: px.cosine_embedding_loss(a, b, [1.0, -1.0, 0.0], margin=-0.2),
                              lambda a, b: ref_cosine_embedding(a, b, [1.0, -1.0, 0.0], -0.2),
                              [u(3, 4), u(3, 4)], [0, 1]),
    "ctc_loss": (lambda lp: px.ctc_loss(lp, *CTC_ARGS), lambda lp: ref_ctc(lp, *CTC_ARGS), [CTC_LP], [0]),
    # Composed of recorded steps; the operands broadcast.
    "mse_loss": (lambda p, t: px.mse_loss(p, t), lambda p, t: np.mean((p - t) ** 2), [u(2, 3), u(3)], [0, 1]),
    "f_mse_loss": (lambda p, t: px.f_mse_loss(p, t), lambda p, t: np.mean((p - t) ** 2), [u(2, 3), u(2, 3)], [0, 1]),
    "gaussian_nll_loss": (lambda x, t, v: px.gaussian_nll_loss(x, t, v),
                          lambda x, t, v: np.mean(0.5 * ((x - t) ** 2 / v + np.log(v))),
                          [u(2, 3), u(3), u(1, lo=0.5, hi=2)], [0, 1, 2]),
    "gaussian_nll_loss_full": (lambda x, t, v: px.gaussian_nll_loss(x, t, v, full=True),
                               lambda x, t, v: np.mean(0.5 * ((x - t) ** 2 / v + np.log(v))) + 0.9189385332046727,
                               [u(4), u(4), u(4, lo=0.5, hi=2)], [0, 2]),
    "hinge_embedding_loss": (lambda x: px.hinge_embedding_loss(x, [1.0, -1.0, 0.0, -1.0, 2.0, -1.0], margin=0.5),
                             lambda x: np.mean(np.where(np.array([1, -1, 0, -1, 2, -1]).reshape(2, 3) > 0, x,
                                                        np.maximum(0, 0.5 - x))),
                             [np.array([[0.3, 0.2, -0.4], [0.9, -0.6, 0.7]])], [0]),
    "triplet_margin_loss": (lambda a, p, n: px.triplet_margin_loss(a, p, n, margin=0.5),
                            lambda a, p, n: np.mean(np.maximum(0, ref_pairwise(a, p) - ref_pairwise(a, n) + 0.5)),
                            [u(3, 4), u(3, 4), u(3, 4)], [0, 1, 2]),
}

ROWWISE = {
    "pairwise_distance": (lambda a, b: px.pairwise_distance(a, b), ref_pairwise),
    "pairwise_distance_p3": (lambda a, b: px.pairwise_distance(a, b, p=3.0, eps=0.0),
                             lambda a, b: ref_pairwise(a, b, 3.0, 0.0)),
    "cosine_similarity": (lambda a, b: px.cosine_similarity(a, b), ref_cosine),
}


def check_gradients(call, operands, diff, seed=None):
    tensors = [T(x, i in diff) for i, x in enumerate(operands)]
    out = call(*tensors)
    out.backward(None if seed is None else T(seed))
    weights = np.ones(1) if seed is None else seed
    for i in diff:
        def f(x, i=i):
            args = [T(x) if j == i else T(operands[j]) for j in range(len(operands))]
            with px.no_grad():
                return arr(call(*args)) * weights
        expected = numeric_grad(f, operands[i])
        got = arr(tensors[i].grad)
        assert got.shape == operands[i].shape
        np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-8)
    return out


@pytest.mark.parametrize("name", sorted(CASES))
def test_loss_value_and_gradient(name):
    call, ref, operands, diff = CASES[name]
    out = check_gradients(call, operands, diff)
    assert out.shape == [1] and out.requires_grad
    np.testing.assert_allclose(arr(out), [ref(*operands)], rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("name", sorted(ROWWISE))
def test_rowwise_value_and_gradient(name):
    call, ref = ROWWISE[name]
    a, b = u(3, 4), u(3, 4)
    out = check_gradients(call, [a, b], [0, 1], seed=u(3))
    assert out.shape == [3]
    np.testing.assert_allclose(arr(out), ref(a, b), rtol=1e-12)


def test_a_seed_of_two_doubles_every_gradient():
    for name in ("l1_loss", "cross_entropy_loss", "ctc_loss", "multi_label_margin_loss"):
        call, _, operands, diff = CASES[name]
        grads = []
        for seed in (None, [2.0]):
            tensors = [T(x, i in diff) for i, x in enumerate(operands)]
            call(*tensors).backward(None if seed is None else T(seed))
            grads.append(arr(tensors[diff[0]].grad))
        np.testing.assert_allclose(grads[1], 2 * grads[0], rtol=1e-15)


# ---- worked examples ----------------------------------------------------------------------------------------

LN2 = math.log(2.0)

EXAMPLES = [
    (lambda: px.cross_entropy_loss(T([[0.0, 0.0]]), [1]), LN2),
    (lambda: px.cross_entropy_loss(T([[1000.0, 0.0]]), [0]), 0.0),
    (lambda: px.cross_entropy_loss(T([[1000.0, 0.0]]), [1]), 1000.0),
    (lambda: px.nll_loss(T([[-0.1, -2.3], [-1.2, -0.4]]), [0, 1]), 0.25),
    (lambda: px.binary_cross_entropy(T([1.0]), T([1.0])), 1.0000000494736474e-07),
    (lambda: px.binary_cross_entropy(T([0.0]), T([1.0])), 16.11809565095832),
    (lambda: px.bce_with_logits(T([0.0]), T([0.0])), LN2),
    (lambda: px.bce_with_logits(T([-1000.0]), T([0.0])), 0.0),
    (lambda: px.bce_with_logits(T([1000.0]), T([0.0])), 1000.0),
    (lambda: px.soft_margin(T([0.0]), T([1.0])), 0.6931471805599453),
    (lambda: px.soft_margin(T([-1000.0]), T([1.0])), 1000.0),
    (lambda: px.soft_margin(T([1000.0]), T([1.0])), 0.0),
    (lambda: px.multi_margin(T([[0.0, 0.5, 0.25, 1.0]]), [3]), 0.1875),
    (lambda: px.multi_margin(T([[0.0, 0.5, 0.25, 1.0]]), [3], p=2.0), 0.078125),
    (lambda: px.multi_margin(T([[1.0, 0.0]]), [0]), 0.0),
    (lambda: px.margin_ranking_loss(T([1.0, 2.0]), T([2.0, 1.0]), [1.0, 1.0]), 0.5),
    (lambda: px.margin_ranking_loss(T([1.0, 2.0]), T([2.0, 1.0]), [1.0, 1.0], 1.0), 1.0),
    (lambda: px.poisson_nll(T([0.0]), T([2.0])), 1.0),
    (lambda: px.kl_divergence(T([-math.inf, 0.5]), T([0.0, 1.0])), -0.25),
    (lambda: px.huber_loss(T([1.5]), T([0.5])), 0.5),
    (lambda: px.smooth_l1_loss(T([0.5]), T([0.0]), beta=0.5), 0.25),
    (lambda: px.l1_loss(T(np.float64(2.0)), T(np.float64(-1.0))), 3.0),
    (lambda: px.multi_label_margin_loss(T([[0.1, 0.2, 0.4]]), [2, -1, 0]),
     (max(0, 1 + 0.1 - 0.4) + max(0, 1 + 0.2 - 0.4) + max(0, 1 + 0.2 - 0.1) + max(0, 1 + 0.4 - 0.1)) / 3),
    (lambda: px.cosine_embedding_loss(T([[1.0, 0.0]]), T([[1.0, 0.0]]), [1.0]), 0.0),
    (lambda: px.cosine_embedding_loss(T([[1.0, 0.0]]), T([[1.0, 0.0]]), [-1.0]), 1.0),
    (lambda: px.cosine_embedding_loss(T([[0.0, 0.0]]), T([[0.0, 0.0]]), [1.0]), 1.0),
    (lambda: px.cosine_embedding_loss(T([[1.0, 0.0]]), T([[0.0, 1.0]]), [-1.0], margin=-0.5), 0.5),
    (lambda: px.ctc_loss(T([[[math.log(0.25), math.log(0.75)]]]), [1], [1], [1]), -math.log(0.75)),
    (lambda: px.ctc_loss(T(np.log(np.full((2, 1, 2), 0.5))), [1, 1], [2], [2]), 0.0),  # no alignment
    (lambda: px.ctc_loss(T(np.zeros((0, 2, 3))), [1], [0, 0], [1, 0]), 0.0),
]


@pytest.mark.parametrize("case", range(len(EXAMPLES)))
def test_worked_examples(case):
    call, expected = EXAMPLES[case]
    out = call()
    assert out.shape == [1]
    assert arr(out)[0] == pytest.approx(expected, rel=1e-12, abs=1e-15)


def test_row_wise_examples():
    np.testing.assert_allclose(arr(px.pairwise_distance(T([[0.0, 0.0]]), T([[3.0, 4.0]]), eps=0.0)), [5.0])
    same = arr(px.pairwise_distance(T([[1.0, 2.0, 3.0]]), T([[1.0, 2.0, 3.0]])))
    np.testing.assert_allclose(same, [math.sqrt(3) * 1e-6], rtol=1e-12)
    assert arr(px.pairwise_distance(T(np.zeros((2, 0))), T(np.zeros((2, 0))))).tolist() == [0.0, 0.0]
    assert arr(px.cosine_similarity(T([[1.0, 0.0]]), T([[0.0, 1.0]]))).tolist() == [0.0]
    np.testing.assert_allclose(arr(px.cosine_similarity(T([[1.0, 1.0]]), T([[2.0, 2.0]]))), [1.0], rtol=1e-15)
    assert px.cosine_similarity(T(np.zeros((0, 3))), T(np.zeros((0, 3)))).shape == [0]


def test_ctc_gradient_is_minus_the_posterior_and_matches_brute_force():
    # One frame, one label: the posterior of class 1 is 1, so its gradient is -1 and the blank's is 0.
    lp = T([[[math.log(0.25), math.log(0.75)]]], grad=True)
    px.ctc_loss(lp, [1], [1], [1]).backward()
    assert arr(lp.grad).tolist() == [[[0.0, -1.0]]]
    # Tiny sizes, every alignment enumerated, repeated labels and an input length above T included.
    for t_len, c, labels in [(3, 3, [1, 1]), (4, 3, [2, 1]), (3, 4, [3]), (5, 2, [1, 1])]:
        lp = log_softmax(u(t_len, 1, c, lo=-2, hi=2))
        call = lambda x, labels=labels: px.ctc_loss(x, labels, [t_len + 3], [len(labels)])
        out = check_gradients(call, [lp], [0])
        assert arr(out)[0] == pytest.approx(ref_ctc_sample(lp[:, 0, :], labels) / len(labels), rel=1e-12)


def test_ctc_per_sample_division_and_degenerate_samples():
    lp = np.log(np.full((3, 3, 2), 0.5))
    # Sample 0 has one label, sample 1 two (same likelihood per path count differs), sample 2 none.
    out = arr(px.ctc_loss(T(lp), [1, 1, 1], [3, 3, 3], [1, 2, 0]))[0]
    expect = (ref_ctc_sample(lp[:, 0], [1]) / 1 + ref_ctc_sample(lp[:, 1], [1, 1]) / 2 + 0.0) / 3
    assert out == pytest.approx(expect, rel=1e-12)
    g = T(lp, grad=True)
    px.ctc_loss(g, [1, 1, 1], [3, 0, 3], [1, 2, 0]).backward()
    grad = arr(g.grad)
    assert np.all(grad[:, 1:, :] == 0.0)  # no frames, no labels: no gradient
    assert math.isnan(arr(px.ctc_loss(T(np.zeros((2, 0, 3))), [], [], []))[0])


# ---- gradient shapes: the mended divisors and backwards -------------------------------------------------------


@pytest.mark.parametrize("name", ["huber_loss", "binary_cross_entropy"])
def test_huber_and_bce_average_every_element_of_a_matrix(name):
    p = u(4, 2, lo=0.1, hi=0.9)
    t = u(4, 2, lo=0.1, hi=0.9)
    ref = {"huber_loss": lambda p, t: ref_huber(p, t, 0.1),
           "binary_cross_entropy": lambda p, t: -np.mean(np.log(1 - p) * (1 - t) + np.log(p) * t)}[name]
    call = {"huber_loss": lambda a, b: px.huber_loss(a, b, 0.1),
            "binary_cross_entropy": lambda a, b: px.binary_cross_entropy(a, b)}[name]
    out = check_gradients(call, [p, t], [0])
    assert arr(out)[0] == pytest.approx(ref(p, t), rel=1e-12)
    # The target may hold more elements than the prediction; only the first ones are read.
    longer = np.concatenate([t.ravel(), [0.5, 0.5]])
    assert arr(call(T(p), T(longer)))[0] == pytest.approx(ref(p, t), rel=1e-12)


def test_margin_ranking_gradients_take_each_operand_shape():
    a, b = T(u(2, 3), True), T(u(6, 1), True)
    px.margin_ranking_loss(a, b, [1.0] * 6, 5.0).backward()
    assert a.grad.shape == [2, 3] and b.grad.shape == [6, 1]
    np.testing.assert_allclose(arr(a.grad), np.full((2, 3), -1 / 6))
    np.testing.assert_allclose(arr(b.grad), np.full((6, 1), 1 / 6))


def test_losses_read_views_through_their_own_elements():
    # A view at an offset is read through a dense copy; a leading view reads only its own elements.
    x = u(5, 3)
    tail = T(x)[2:]
    assert arr(px.cross_entropy_loss(tail, [0, 1, 2]))[0] == arr(px.cross_entropy_loss(T(x[2:]), [0, 1, 2]))[0]
    lp = log_softmax(u(5, 1, 3))
    head = T(lp)[:3]
    assert arr(px.ctc_loss(head, [1], [9], [1]))[0] == arr(px.ctc_loss(T(lp[:3]), [1], [9], [1]))[0]
    assert arr(px.l1_loss(T(x)[1:], T(x[:4])))[0] == pytest.approx(np.mean(np.abs(x[1:] - x[:4])), rel=1e-15)


# ---- NaN conventions --------------------------------------------------------------------------------------------


def test_nan_and_tie_gradients():
    nan = math.nan
    cases = [
        # loss call, pred, target, expected pred gradient
        (lambda p, t: px.l1_loss(p, t), [nan, 1.0, 2.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1 / 3]),
        (lambda p, t: px.huber_loss(p, t), [nan, 2.0, 3.0], [0.0, 1.0, 0.0], [1 / 3, 1 / 3, 1 / 3]),
        (lambda p, t: px.smooth_l1_loss(p, t), [nan, 2.0, 0.5], [0.0, 1.0, 0.0], [0.0, 1 / 3, 0.5 / 3]),
    ]
    for call, p, t, expected in cases:
        pt = T(p, True)
        call(pt, T(t)).backward()
        np.testing.assert_allclose(arr(pt.grad), expected, rtol=1e-15)


# ---- NaN-aware reductions --------------------------------------------------------------------------------------


def test_nansum_and_nanmean():
    nan, inf = math.nan, math.inf
    cases = [  # values, nansum, nanmean
        ([1.0, nan, 2.0], 3.0, 1.5),
        ([1.0, inf], inf, inf),
        ([inf, nan], inf, inf),
        ([nan, nan], 0.0, nan),
        ([], 0.0, nan),
        ([[1.0, nan], [nan, 4.0]], 5.0, 2.5),
    ]
    for values, want_sum, want_mean in cases:
        x = T(values) if values else T(np.zeros(0))
        for f, want in ((px.nansum, want_sum), (px.nanmean, want_mean)):
            got = arr(f(x))
            assert got.shape == (1,)
            assert (math.isnan(got[0]) and math.isnan(want)) or got[0] == want, (values, f)
    assert math.isnan(arr(px.nansum(T([inf, -inf, nan])))[0])
    # Gradient: 1 (or 1/k) where the element is not NaN, 0 where it is.
    x = T([[1.0, nan, 3.0], [nan, 5.0, 6.0]], True)
    px.nansum(x).backward()
    assert arr(x.grad).tolist() == [[1.0, 0.0, 1.0], [0.0, 1.0, 1.0]]
    y = T([1.0, nan, 3.0, 4.0], True)
    px.nanmean(y).backward()
    np.testing.assert_allclose(arr(y.grad), [1 / 3, 0.0, 1 / 3, 1 / 3], rtol=1e-15)
    # A dense view at an offset is read in place; results do not require gradients under no_grad.
    assert arr(px.nansum(T([9.0, 1.0, nan, 2.0])[1:]))[0] == 3.0
    with px.no_grad():
        assert not px.nanmean(T([1.0], True)).requires_grad


# ---- recording rules --------------------------------------------------------------------------------------------


def test_which_operands_trigger_recording():
    a, b = u(3), u(3, lo=0.1, hi=0.9)
    # Only the target requires gradients: the two-input losses record and serve the target alone.
    for call in (px.l1_loss, px.smooth_l1_loss, px.poisson_nll, px.bce_with_logits, px.soft_margin):
        t = T(b, True)
        out = call(T(a), t)
        assert out.requires_grad
        out.backward()
        assert t.grad is not None and t.grad.shape == [3]
    # The one-input losses ignore a target's grad slot.
    for call in (px.huber_loss, px.kl_divergence, px.binary_cross_entropy):
        t = T(b, True)
        out = call(T(b), t)
        assert not out.requires_grad and out.grad_fn is None
    # Under no_grad nothing is recorded.
    with px.no_grad():
        assert not px.l1_loss(T(a, True), T(b)).requires_grad
        assert not px.ctc_loss(T(CTC_LP, True), *CTC_ARGS).requires_grad


def test_node_names():
    for name, (call, _, operands, diff) in CASES.items():
        out = call(*[T(x, i in diff) for i, x in enumerate(operands)])
        expected = {"f_cross_entropy": "cross_entropy_loss", "f_binary_cross_entropy": "binary_cross_entropy",
                    "multi_label_soft_margin_loss": "bce_with_logits", "huber_loss_1d": "huber_loss",
                    "multi_margin_p2": "multi_margin", "mse_loss": "mean", "f_mse_loss": "mean",
                    "gaussian_nll_loss": "mean", "gaussian_nll_loss_full": "add", "hinge_embedding_loss": "mean",
                    "triplet_margin_loss": "mean"}.get(name, name)
        assert out.grad_fn == expected


# ---- failures ---------------------------------------------------------------------------------------------------

P = px.PanicException


def eq_text(message, left, right):
    return f"assertion `left == right` failed: {message}\n  left: {left}\n right: {right}"


FAILURES = [
    # shapes and counts
    (lambda: px.l1_loss(T(u(2, 3)), T(u(6))), P,
     eq_text("l1_loss requires pred and target to have identical shapes", "[2, 3]", "[6]")),
    (lambda: px.l1_loss(T(np.zeros(0)), T(np.zeros(0))), P, "l1_loss requires at least one element"),
    (lambda: px.smooth_l1_loss(T([1.0]), T([1.0]), beta=-1.0), P,
     "smooth_l1_loss requires beta > 0; got beta = 0 (would divide by zero)"),
    (lambda: px.smooth_l1_loss(T(np.zeros(0)), T(np.zeros(0))), P, "smooth_l1_loss requires at least one element"),
    (lambda: px.huber_loss(T(np.float64(1.0)), T([1.0])), P, "index out of bounds: the len is 0 but the index is 0"),
    (lambda: px.huber_loss(T(u(3)), T(u(2))), P, "range end index 3 out of range for slice of length 2"),
    (lambda: px.binary_cross_entropy(T(u(3)), T(u(2))), P, "range end index 3 out of range for slice of length 2"),
    (lambda: px.f_binary_cross_entropy(T(u(2)), T(u(2, 1))), ValueError,
     "f_binary_cross_entropy: input shape [2] must match target shape [2, 1]"),
    (lambda: px.bce_with_logits(T(u(2)), T(u(3))), P,
     eq_text("bce_with_logits requires logits and target to have identical shapes", "[2]", "[3]")),
    (lambda: px.multi_label_soft_margin_loss(T(np.zeros((0, 2))), T(np.zeros((0, 2)))), P,
     "bce_with_logits requires at least one element"),
    (lambda: px.cross_entropy_loss(T(u(3)), [0]), P,
     eq_text("logits must be 2D matrix [batch_size, num_classes]", 1, 2)),
    (lambda: px.cross_entropy_loss(T(u(2, 3)), [0, 1, 2]), P, eq_text("targets length must match batch size", 3, 2)),
    (lambda: px.cross_entropy_loss(T(u(2, 3)), [0, 3]), P, "target index out of bounds"),
    (lambda: px.cross_entropy_loss(T(u(2, 3)), [0, -1]), OverflowError, ""),
    (lambda: px.nll_loss(T(u(3)), [0, 1, 2]), P, "index out of bounds: the len is 1 but the index is 1"),
    (lambda: px.nll_loss(T(u(2, 3)), [0]), P, "assertion `left == right` failed\n  left: 1\n right: 2"),
    # Scores of rank 3 or more are refused, not read as their first N x C values.
    (lambda: px.nll_loss(T(u(2, 3, 2)), [0, 1]), P,
     eq_text("log_probs must be 2D matrix [batch_size, num_classes]", 3, 2)),
    (lambda: px.nll_loss(T(u(1, 2, 1, 1)), [0]), P,
     eq_text("log_probs must be 2D matrix [batch_size, num_classes]", 4, 2)),
    (lambda: px.kl_divergence(T(u(2, 3)), T(u(3, 2))), P,
     eq_text("input and target must have the same shape", "[3, 2]", "[2, 3]")),
    (lambda: px.kl_divergence(T(u(2, 3)), T(u(4))), P,
     eq_text("input and target must have the same number of elements", 4, 6)),
    (lambda: px.poisson_nll(T(u(2, 3)), T(u(6))), P,
     eq_text("poisson_nll requires input and target to have identical shapes", "[2, 3]", "[6]")),
    (lambda: px.poisson_nll(T(np.zeros(0)), T(np.zeros(0))), P, "poisson_nll requires at least one element"),
    (lambda: px.soft_margin(T(u(2, 3)), T(u(6))), P,
     eq_text("soft_margin requires input and target to have identical shapes", "[2, 3]", "[6]")),
    (lambda: px.soft_margin(T(np.zeros(0)), T(np.zeros(0))), P, "soft_margin requires at least one element"),
    (lambda: px.multi_margin(T(u(3)), [0]), P, eq_text("multi_margin expects 2D [N, C] input", 1, 2)),
    (lambda: px.multi_margin(T(u(2, 3)), [0]), P, eq_text("targets length must match batch size", 1, 2)),
    (lambda: px.multi_margin(T(u(1, 3)), [3]), P, "target index out of bounds"),
    (lambda: px.multi_margin(T(np.zeros((1, 0))), [0]), P, "target index out of bounds"),
    (lambda: px.margin_ranking_loss(T(u(2)), T(u(3)), [1.0, 1.0]), P,
     eq_text("input1 and input2 must have the same number of elements", 3, 2)),
    (lambda: px.margin_ranking_loss(T(u(2)), T(u(2)), [1.0, 1.0, 1.0]), P,
     eq_text("target length must match input length", 3, 2)),
    (lambda: px.multi_label_margin_loss(T(u(3)), [0, 1, 2]), P,
     eq_text("x must be 2D [batch_size, num_classes]", 1, 2)),
    (lambda: px.multi_label_margin_loss(T(u(2, 2)), [0, 1]), P, eq_text("target length must match N*C", 2, 4)),
    (lambda: px.multi_label_margin_loss(T(u(2, 2)), "ab"), TypeError, "argument 'target'"),
    (lambda: px.cosine_embedding_loss(T(np.float64(1.0)), T(np.float64(1.0)), [1.0]), P,
     "index out of bounds: the len is 0 but the index is 0"),
    (lambda: px.cosine_embedding_loss(T(u(2)), T(u(2)), [1.0]), P,
     "index out of bounds: the len is 1 but the index is 1"),
    (lambda: px.cosine_embedding_loss(T(u(2, 3)), T(u(2, 4)), [1.0, 1.0]), P,
     eq_text("cosine_embedding_loss: x1 and x2 must have same shape", "[2, 4]", "[2, 3]")),
    (lambda: px.cosine_embedding_loss(T(u(2, 3)), T(u(2, 3)), [1.0]), P,
     eq_text("cosine_embedding_loss: y must have length equal to batch size", 1, 2)),
    (lambda: px.pairwise_distance(T(u(2, 3)), T(u(2, 4))), P,
     eq_text("pairwise_distance requires x1 and x2 to have identical shapes", "[2, 3]", "[2, 4]")),
    (lambda: px.pairwise_distance(T(u(3)), T(u(3))), P, eq_text("pairwise_distance expects 2D [N, D] inputs", 1, 2)),
    (lambda: px.cosine_similarity(T(u(2, 3)), T(u(3, 2))), P,
     eq_text("cosine_similarity requires x1 and x2 to have identical shapes", "[2, 3]", "[3, 2]")),
    (lambda: px.cosine_similarity(T(u(2, 2, 2)), T(u(2, 2, 2))), P,
     eq_text("cosine_similarity expects 2D [N, D] inputs", 3, 2)),
    (lambda: px.cosine_similarity(T(u(2, 3)), T(u(2, 3)), dim=0), P,
     eq_text("cosine_similarity currently supports dim=1 (row contraction); got dim=0", 0, 1)),
    (lambda: px.cosine_similarity(T(u(2, 3)), T(u(2, 3)), dim=-1), OverflowError, ""),
    (lambda: px.cosine_similarity(T(np.zeros((2, 0))), T(np.zeros((2, 0)))), P,
     "cosine_similarity requires D > 0; got D=0"),
    (lambda: px.ctc_loss(T(u(2, 3)), [1], [1], [1]), P, eq_text("ctc_loss: log_probs must be [T, N, C]", 2, 3)),
    (lambda: px.ctc_loss(T(u(2, 1, 3)), [1], [1, 1], [1]), P,
     eq_text("ctc_loss: input_lengths must have length N", 2, 1)),
    (lambda: px.ctc_loss(T(u(2, 1, 3)), [1], [1], []), P, eq_text("ctc_loss: target_lengths must have length N", 0, 1)),
    (lambda: px.ctc_loss(T(u(2, 2, 3)), [1, 2], [2, 2], [1, 2]), P,
     "range end index 3 out of range for slice of length 2"),
    (lambda: px.ctc_loss(T(u(2, 1, 3)), "a", [1], [1]), TypeError, "argument 'targets'"),
    (lambda: px.ctc_loss(T(u(2, 1, 3)), [-1], [1], [1]), OverflowError, ""),
    (lambda: px.f_mse_loss(T(u(2, 3)), T(u(3))), ValueError, "f_mse_loss: input shape [2, 3] must match target shape [3]"),
    (lambda: px.mse_loss(T(u(2, 3)), T(u(2))), P, "Incompatible shapes for broadcasting"),
    (lambda: px.hinge_embedding_loss(T(u(2)), [1.0, 1.0, 1.0]), P,
     eq_text("target length must match input length", 3, 2)),
    (lambda: px.triplet_margin_loss(T(u(2, 3)), T(u(2, 3)), T(u(2, 4))), P,
     eq_text("pairwise_distance requires x1 and x2 to have identical shapes", "[2, 3]", "[2, 4]")),
    (lambda: px.gaussian_nll_loss(T(u(2)), T(u(2)), T(u(2)), full=None), TypeError, "argument 'full'"),
]

# Labels that name no class are refused before any score is read (they would select another row's or frame's
# value, or read past the buffer).
LABEL_FAILURES = [
    (lambda: px.nll_loss(T(u(2, 3)), [0, 3]), "nll_loss: target 3 of row 1 is out of bounds for 3 classes"),
    (lambda: px.nll_loss(T(u(2, 3)), [5, 0]), "nll_loss: target 5 of row 0 is out of bounds for 3 classes"),
    (lambda: px.multi_label_margin_loss(T(u(2, 3)), [0, -1, -1, 1, 3, -1]),
     "multi_label_margin_loss: target entry 3 of sample 1 is out of bounds for 3 classes"),
    (lambda: px.ctc_loss(T(u(2, 1, 3)), [3], [2], [1]), "ctc_loss: label 3 of sample 0 is out of bounds for 3 classes"),
    (lambda: px.ctc_loss(T(u(2, 2, 3)), [1, 9], [2, 2], [1, 1]),
     "ctc_loss: label 9 of sample 1 is out of bounds for 3 classes"),
    (lambda: px.ctc_loss(T(u(2, 1, 3)), [1], [2], [1], blank=3),
     "ctc_loss: blank 3 is out of bounds for 3 classes"),
    (lambda: px.ctc_loss(T(u(2, 1, 0)), [0], [2], [1]), "ctc_loss: blank 0 is out of bounds for 0 classes"),
]


@pytest.mark.parametrize("case", range(len(FAILURES)))
def test_failures(case):
    call, exc, text = FAILURES[case]
    with pytest.raises(exc) as info:
        call()
    if exc is P or exc is ValueError:
        assert str(info.value) == text
    else:
        assert text in str(info.value)


@pytest.mark.parametrize("case", range(len(LABEL_FAILURES)))
def test_out_of_range_labels_are_refused(case):
    call, text = LABEL_FAILURES[case]
    with pytest.raises(P) as info:
        call()
    assert str(info.value) == text


def test_cosine_embedding_refuses_operands_of_more_than_two_axes():
    a = T(u(2, 3, 2), True)
    with pytest.raises(P) as info:
        px.cosine_embedding_loss(a, T(u(2, 3, 2)), [1.0, 1.0])
    assert str(info.value) == eq_text("cosine_embedding_loss expects 2D [N, D] inputs", 3, 2)
    assert arr(a.grad).tolist() == np.zeros((2, 3, 2)).tolist()


def test_ctc_labels_of_skipped_samples_are_not_read():
    # A sample with no frames reads nothing, so its labels are not checked against C.
    out = px.ctc_loss(T(np.log(np.full((2, 2, 3), 1 / 3))), [1, 7], [2, 0], [1, 1])
    assert arr(out)[0] == pytest.approx(ref_ctc_sample(np.log(np.full((2, 3), 1 / 3)), [1]) / 2, rel=1e-12)


def test_hinge_embedding_blends_its_two_branches():
    nan, inf = math.nan, math.inf
    out = lambda x, y: arr(px.hinge_embedding_loss(T([x]), [y]))[0]
    assert out(0.3, 1.0) == 0.3 and out(0.3, -1.0) == 0.7 and out(0.3, 0.0) == 0.7 and out(0.3, nan) == 0.7
    assert out(inf, 1.0) == inf
    for x, y in [(nan, 1.0), (nan, -1.0), (inf, -1.0), (-inf, 1.0), (-inf, -1.0)]:
        assert math.isnan(out(x, y)), (x, y)


def test_mse_of_one_shape_gives_the_bits_of_the_recorded_chain():
    for shape in [(7,), (3, 5), (2, 70000)]:
        x, y = u(*shape), u(*shape)
        grads = []
        for fused in (True, False):
            p, t = T(x, True), T(y, True)
            if fused:
                out = px.mse_loss(p, t)
            else:
                d = p - t
                out = px.mean(d * d)
            assert out.grad_fn == "mean"
            out.backward(T([3.0]))
            grads.append((arr(out), arr(p.grad), arr(t.grad)))
        for a, b in zip(*grads):
            assert a.tobytes() == b.tobytes()


def test_empty_batches_and_degenerate_rows():
    # An empty batch averages nothing: NaN, not a failure.
    for out in (px.cross_entropy_loss(T(np.zeros((0, 3))), []), px.nll_loss(T(np.zeros((0, 3))), []),
                px.multi_margin(T(np.zeros((0, 3))), []), px.multi_label_margin_loss(T(np.zeros((0, 3))), []),
                px.cosine_embedding_loss(T(np.zeros((0, 2))), T(np.zeros((0, 2))), []),
                px.margin_ranking_loss(T(np.zeros(0)), T(np.zeros(0)), []),
                px.huber_loss(T(np.zeros(0)), T(np.zeros(0))), px.binary_cross_entropy(T(np.zeros(0)), T([1.0]))):
        assert math.isnan(arr(out)[0])
    # A row without classes has no first score.
    with pytest.raises(P) as info:
        px.cross_entropy_loss(T(np.zeros((2, 0))), [0, 0])
    assert str(info.value) == "index out of bounds: the len is 0 but the index is 0"
    # Zero rows: the cosine is 0 and its factors are 0/0 (not finite); the embedding loss floors its norms instead.
    a, b = T([[0.0, 0.0]], True), T([[0.0, 0.0]], True)
    out = px.cosine_similarity(a, b)
    assert arr(out).tolist() == [0.0]
    out.backward(T([1.0]))
    assert np.all(np.isnan(arr(a.grad)))
    a, b = T([[0.0, 0.0]], True), T([[1.0, 2.0]], True)
    px.cosine_embedding_loss(a, b, [1.0]).backward()
    assert np.all(np.isfinite(arr(a.grad))) and np.all(np.isfinite(arr(b.grad)))
