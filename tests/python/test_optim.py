"""Optimisers: update formulas bit for bit against a numpy replica, the common machinery (params, step,
zero_grad, clip_grad_norm), and the faults mended (current values, failed steps, tensors listed twice)."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pyorlix as px


# ---- a replica of every update, one numpy operation per rounded step (numpy never fuses them) ---------------

def bias_correction(beta, t):
    return 1.0 - math.exp(math.log(beta) * float(t)) if beta > 0 else (1.0 - math.exp(-math.inf))


class Replica:
    """The state of one optimiser over a list of numpy parameters."""

    def __init__(self, cls, settings, params):
        self.cls, self.s, self.t = cls, settings, 0
        self.state = [[np.zeros_like(p) for _ in range(2)] for p in params]

    def step(self, params, grads):
        self.t += 1
        s, out = self.s, []
        for k, (p, g) in enumerate(zip(params, grads)):
            if g is None:
                out.append(p)
                continue
            a, b = self.state[k]
            with np.errstate(all="ignore"):
                if self.cls == "SGD":
                    a[...] = a * s["momentum"] + g
                    p = p - a * s["lr"]
                elif self.cls == "AdaGrad":
                    a[...] = g * g + a
                    p = p - (g * s["lr"]) / (np.sqrt(a) + s["eps"])
                elif self.cls == "RMSProp":
                    c = 1.0 - s["alpha"]
                    a[...] = (c * g) * g + a * s["alpha"]
                    p = p - (g * s["lr"]) / (np.sqrt(a) + s["eps"])
                else:
                    c1 = 1.0 - math.exp(math.log(s["beta1"]) * self.t) if s["beta1"] > 0 else 1.0
                    c2 = 1.0 - math.exp(math.log(s["beta2"]) * self.t) if s["beta2"] > 0 else 1.0
                    a[...] = ((1.0 - s["beta1"]) * g) + (a * s["beta1"])
                    b[...] = (((1.0 - s["beta2"]) * g) * g) + (b * s["beta2"])
                    step = ((a / c1) * s["lr"]) / (np.sqrt(b / c2) + s["eps"])
                    if self.cls == "Adam":
                        p = p - step
                    else:
                        p = (p - step) - ((s["lr"] * s["weight_decay"]) * p)
            out.append(p)
        return out


DEFAULTS = {
    "SGD": {"momentum": 0.0},
    "AdaGrad": {"lr": 1e-2, "eps": 1e-10},
    "RMSProp": {"lr": 1e-2, "alpha": 0.99, "eps": 1e-8},
    "Adam": {"lr": 1e-3, "beta1": 0.9, "beta2": 0.999, "eps": 1e-8},
    "AdamW": {"lr": 1e-3, "beta1": 0.9, "beta2": 0.999, "eps": 1e-8, "weight_decay": 1e-2},
}

# (class, keyword arguments): every optimiser with its defaults and with each option moved.
CASES = [
    ("SGD", {"lr": 0.1}),
    ("SGD", {"lr": 0.05, "momentum": 0.9}),
    ("SGD", {"lr": -0.3, "momentum": 1.5}),
    ("AdaGrad", {}),
    ("AdaGrad", {"lr": 0.3, "eps": 1e-3}),
    ("RMSProp", {}),
    ("RMSProp", {"lr": 0.02, "alpha": 0.5, "eps": 1e-4}),
    ("RMSProp", {"alpha": 0.0}),
    ("RMSProp", {"alpha": 1.0, "eps": 0.5}),
    ("Adam", {}),
    ("Adam", {"lr": 0.01, "beta1": 0.5, "beta2": 0.9, "eps": 1e-6}),
    ("Adam", {"beta1": 0.0}),
    ("AdamW", {}),
    ("AdamW", {"lr": 0.1, "beta1": 0.8, "beta2": 0.99, "eps": 1e-3, "weight_decay": 0.5}),
    ("AdamW", {"weight_decay": 0.0}),
]


def grad_into(t, g):
    """Accumulates gradient g (a numpy array of t's shape) into t's grad slot."""
    px.sum(t * px.Tensor(g.tolist())).backward()


def run_both(cls, kwargs, shapes, steps, rng, transposed=False):
    values = [rng.standard_normal(s) for s in shapes]
    tensors = []
    for v in values:
        if transposed and v.ndim == 2:
            t = px.Tensor(v.T.tolist()).T  # a view with swapped strides
            t.requires_grad_()
        else:
            t = px.Tensor(v.tolist(), requires_grad=True)
        tensors.append(t)
    opt = getattr(px, cls)([(f"p{i}", t) for i, t in enumerate(tensors)], **kwargs)
    replica = Replica(cls, {**DEFAULTS[cls], **kwargs}, values)
    for _ in range(steps):
        grads = [rng.standard_normal(s) * rng.choice([1e-3, 1.0, 50.0]) for s in shapes]
        opt.zero_grad()
        for t, g in zip(tensors, grads):
            grad_into(t, g)
        opt.step()
        values = replica.step(values, grads)
    return tensors, values


def same_bits(tensor, expected):
    got = np.array(tensor.tolist(), dtype=np.float64)
    return got.shape == expected.shape and np.array_equal(got.view(np.int64), np.asarray(expected).view(np.int64))


@pytest.mark.parametrize("cls, kwargs", CASES, ids=[f"{c}-{'-'.join(k) or 'defaults'}" for c, k in CASES])
def test_updates_match_the_replica_bit_for_bit(cls, kwargs):
    rng = np.random.default_rng(7)
    tensors, expected = run_both(cls, kwargs, [(5,), (3, 4), (1,)], 4, rng)
    for t, e in zip(tensors, expected):
        assert same_bits(t, e)


@pytest.mark.parametrize("cls", list(DEFAULTS))
def test_strided_and_parallel_paths_give_the_same_bits(cls):
    kwargs = {"lr": 0.01} if cls == "SGD" else {}
    rng = np.random.default_rng(3)
    # A transposed view goes through the strided loop; 70,000 elements through the parallel split (and the
    # transposed 300 x 250 view through both).
    tensors, expected = run_both(cls, kwargs, [(4, 3), (70_000,), (300, 250)], 2, rng, transposed=True)
    for t, e in zip(tensors, expected):
        assert same_bits(t, e)


# ---- worked examples and edges -----------------------------------------------------------------------------

def with_grad(values, grad):
    t = px.Tensor(values, requires_grad=True)
    grad_into(t, np.array(grad))
    return t


def test_sgd_momentum_over_two_steps():
    p = px.Tensor([2.0], requires_grad=True)
    opt = px.SGD([("p", p)], 0.1, momentum=0.9)
    grad_into(p, np.array([0.5]))
    opt.step()
    assert p.tolist() == [2.0 - 0.5 * 0.1]
    opt.zero_grad()
    grad_into(p, np.array([-1.0]))
    opt.step()
    assert p.tolist() == [(2.0 - 0.5 * 0.1) - (0.5 * 0.9 + -1.0) * 0.1]


def test_adamw_edges_from_old_values():
    p = with_grad([1.0], [0.0])
    px.AdamW([("p", p)], lr=0.1, weight_decay=0.5).step()
    assert p.tolist() == [0.95]
    q = with_grad([3.0, -7.0], [0.0, 0.0])
    px.AdamW([("q", q)]).step()
    assert q.tolist() == [3.0 - 1e-5 * 3.0, -7.0 - 1e-5 * -7.0]
    r = with_grad([math.inf], [1.0])
    px.AdamW([("r", r)], weight_decay=0.0).step()
    assert math.isnan(r.tolist()[0])


def test_nan_results_of_unvalidated_settings():
    for make in (lambda t: px.Adam([("t", t)], beta1=1.0), lambda t: px.AdaGrad([("t", t)], eps=0.0),
                 lambda t: px.SGD([("t", t)], 0.1)):
        t = with_grad([1.0, 2.0], [0.0, math.nan])
        make(t).step()
        assert math.isnan(t.tolist()[1])
    t = with_grad([1.0], [0.0])
    px.Adam([("t", t)], beta1=1.0).step()
    assert math.isnan(t.tolist()[0])


def test_entry_without_gradient_keeps_values_while_adam_counts_steps():
    frozen = px.Tensor([1.0, 2.0])
    live = px.Tensor([1.0], requires_grad=True)
    opt = px.Adam([("frozen", frozen), ("live", live)], lr=0.5)
    opt.step()
    opt.step()
    assert frozen.tolist() == [1.0, 2.0] and live.tolist() == [1.0]  # zero gradient: 0 / eps
    grad_into(live, np.array([2.0]))
    opt.step()  # t = 3
    c1, c2 = 1.0 - math.exp(math.log(0.9) * 3), 1.0 - math.exp(math.log(0.999) * 3)
    m, v = (1.0 - 0.9) * 2.0, ((1.0 - 0.999) * 2.0) * 2.0
    assert live.tolist() == [1.0 - ((m / c1) * 0.5) / (math.sqrt(v / c2) + 1e-8)]


def test_empty_params_work():
    for cls in DEFAULTS:
        opt = getattr(px, cls)([], 0.1) if cls == "SGD" else getattr(px, cls)([])
        assert opt.step() is None and opt.zero_grad() is None
        assert opt.clip_grad_norm(1.0) == 0.0


def test_zero_grad_clears_gradients_not_state():
    p = with_grad([1.0], [1.0])
    opt = px.SGD([("p", p)], 1.0, momentum=1.0)
    opt.step()
    held = p.grad
    opt.zero_grad()
    assert p.grad.tolist() == [0.0] and held.tolist() == [1.0]
    opt.step()  # the velocity is still 1
    assert p.tolist() == [1.0 - 1.0 - 1.0]


def test_clip_grad_norm():
    a, b = with_grad([0.0], [3.0]), with_grad([0.0, 0.0], [4.0, 0.0])
    opt = px.SGD([("a", a), ("b", b), ("c", px.Tensor([9.0]))], 0.1)
    assert opt.clip_grad_norm(5.0) == 5.0 and a.grad.tolist() == [3.0]
    assert opt.clip_grad_norm(max_norm=1) == 5.0
    assert a.grad.tolist() == [3.0 * (1.0 / 5.0)] and b.grad.tolist() == [4.0 * (1.0 / 5.0), 0.0]
    # A zero norm is never clipped by a non-negative bound; a negative bound clips with a negative factor.
    z = with_grad([0.0], [0.0])
    assert px.SGD([("z", z)], 0.1).clip_grad_norm(0.0) == 0.0 and z.grad.tolist() == [0.0]
    n = with_grad([0.0], [2.0])
    assert px.SGD([("n", n)], 0.1).clip_grad_norm(-1.0) == 2.0 and n.grad.tolist() == [-1.0]
    z = with_grad([0.0], [0.0])
    px.SGD([("z", z)], 0.1).clip_grad_norm(-1.0)
    assert math.isnan(z.grad.tolist()[0])
    # A NaN element makes the norm NaN, and nothing is clipped.
    m = with_grad([0.0, 0.0], [math.nan, 5.0])
    assert math.isnan(px.SGD([("m", m)], 0.1).clip_grad_norm(1.0)) and m.grad.tolist()[1] == 5.0
    with pytest.raises(TypeError, match="argument 'max_norm'"):
        opt.clip_grad_norm("1")


# ---- mended faults -----------------------------------------------------------------------------------------

def test_each_step_starts_from_the_current_values():
    lin = px.Linear(2, 1)
    w = lin.weight
    opt = px.SGD([("w", w)], 1.0)
    w.data = px.Tensor([[10.0, 20.0]])
    grad_into(w, np.array([[1.0, 2.0]]))
    opt.step()
    assert w.tolist() == [[9.0, 18.0]]
    sd = px.StateDict()
    sd.insert("weight", px.Tensor([[5.0, 5.0]]))
    lin.load_state_dict(sd)
    opt.step()
    assert w.tolist() == [[4.0, 3.0]]
    px.init.constant_(w, 0.5)
    opt.step()
    assert w.tolist() == [[-0.5, -1.5]]


def test_values_shared_before_a_step_keep_their_old_values():
    p = with_grad([1.0, 2.0], [1.0, 1.0])
    before = p.detach()
    px.SGD([("p", p)], 0.5).step()
    assert before.tolist() == [1.0, 2.0] and p.tolist() == [0.5, 1.5]


def test_a_tensor_listed_twice_gets_one_update_per_step():
    for cls in DEFAULTS:
        p, q = with_grad([1.0, -2.0], [0.5, 0.25]), with_grad([1.0, -2.0], [0.5, 0.25])
        kwargs = {"lr": 0.1} if cls == "SGD" else {}
        twice = getattr(px, cls)([("a", p), ("b", p)], **kwargs)
        once = getattr(px, cls)([("a", q)], **kwargs)
        for _ in range(3):
            twice.step()
            once.step()
        assert p.tolist() == q.tolist()
    # Clipping scales each gradient once.
    t = with_grad([0.0], [4.0])
    assert px.SGD([("a", t), ("b", t)], 0.1).clip_grad_norm(2.0) == 4.0
    assert t.grad.tolist() == [2.0]


def test_a_failed_step_updates_nothing():
    a = with_grad([1.0, 2.0], [1.0, 1.0])
    b = with_grad([1.0, 2.0, 3.0], [1.0, 1.0, 1.0])
    opt = px.Adam([("a", a), ("b", b)], lr=0.1)
    b.data = px.Tensor([1.0, 2.0])  # another shape: its grad slot becomes zeros of [2], its state stays [3]
    with pytest.raises(px.PanicException, match="left: 2\n right: 3"):
        opt.step()
    assert a.tolist() == [1.0, 2.0] and b.tolist() == [1.0, 2.0]
    b.data = px.Tensor([1.0, 2.0, 3.0])
    grad_into(b, np.array([1.0, 1.0, 1.0]))
    opt.step()  # the failed step did not count: this is step 1 for both
    fresh = with_grad([1.0, 2.0], [1.0, 1.0])
    px.Adam([("f", fresh)], lr=0.1).step()
    assert a.tolist() == fresh.tolist()


def test_gradient_slot_is_read_at_each_step():
    p = px.Tensor([1.0])
    opt = px.SGD([("p", p)], 1.0)
    p.requires_grad_()
    grad_into(p, np.array([0.25]))
    opt.step()
    assert p.tolist() == [0.75]
    p.requires_grad_(False)
    opt.step()
    assert p.tolist() == [0.75]


# ---- arguments ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("params, exc, text", [
    ("ab", TypeError, "argument 'params': Can't convert a 'str' to a sequence of values"),
    ({"a": 1}, TypeError, "argument 'params': 'dict' object cannot be converted to 'Sequence'"),
    ([px.Tensor([1.0])], TypeError, "argument 'params': 'Tensor' object cannot be converted to 'tuple'"),
    ([("a", px.Tensor([1.0]), 1)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([(1, px.Tensor([1.0]))], TypeError, "argument 'params': 'int' object cannot be converted to 'str'"),
    ([("a", [1.0])], TypeError, "argument 'params': 'list' object cannot be converted to 'Tensor'"),
])
def test_params_argument_errors(params, exc, text):
    with pytest.raises(exc) as info:
        px.Adam(params)
    assert str(info.value) == text


def test_signatures_defaults_and_conversions():
    assert px.SGD.__text_signature__ == "(params, lr, momentum=0.0)"
    assert px.AdamW.__text_signature__ == "(params, lr=1e-3, beta1=0.9, beta2=0.999, eps=1e-8, weight_decay=1e-2)"
    assert [m for m in ("step", "zero_grad", "clip_grad_norm") if hasattr(px.RMSProp, m)] == [
        "step", "zero_grad", "clip_grad_norm"]
    assert px.Adam.step.__doc__ == "Perform a single optimization step."
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'lr'"):
        px.SGD([])
    with pytest.raises(TypeError, match="argument 'beta2'"):
        px.Adam([], 0.1, 0.9, None)
    with pytest.raises(TypeError, match="argument 'weight_decay'"):
        px.AdamW([], weight_decay="x")
    with pytest.raises(OverflowError):
        px.AdaGrad([], lr=10 ** 400)
    with pytest.raises(TypeError):
        px.RMSProp([], alpha=0.9, bogus=1)
    with pytest.raises(TypeError):
        class Sub(px.SGD):  # noqa: F841 - the optimiser classes cannot be subclassed
            pass
    # Integers and objects with a float conversion are accepted.
    p = with_grad([1.0], [1.0])

    class Half:
        def __float__(self):
            return 0.5

    px.SGD(params=[("p", p)], lr=Half(), momentum=0).step()
    assert p.tolist() == [0.5]


# ---- the executor ------------------------------------------------------------------------------------------

def test_after_shutdown_large_steps_fail_and_small_ones_work():
    code = textwrap.dedent("""
        import pyorlix as px
        big = px.zeros([65537]); big.requires_grad_()
        small = px.zeros([65536]); small.requires_grad_()
        px.sum(big * 2.0).backward(); px.sum(small * 2.0).backward()
        px.shutdown()
        opt = px.SGD([("small", small), ("big", big)], 1.0)
        try:
            opt.step()
        except px.PanicException as e:
            print(str(e).startswith("palvar global executor: for_each_index_with"))
        print(small.tolist()[0], big.tolist()[0])
        px.SGD([("small", small)], 1.0).step()
        print(small.tolist()[0])
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ),
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "0.0", "0.0", "-2.0"]
