"""LrScheduler: the four schedules' value tables, the rate written into the optimiser, and the failures."""
import math

import pytest

import pyorlix as px


def rates(sched, n):
    out = []
    for _ in range(n):
        out.append(sched.current_lr())
        assert sched.step() is None
    return out


def sgd():
    return px.SGD([], 1.0)


@pytest.mark.parametrize("build, expected", [
    (lambda o: px.LrScheduler.step_decay(o, 0.1, 10, 0.5), [0.1] * 10 + [0.05] * 10 + [0.025] * 3),
    (lambda o: px.LrScheduler.linear_warmup(o, 0.1, 4), [0.0, 0.025, 0.05, 0.07500000000000001, 0.1, 0.1, 0.1]),
    (lambda o: px.LrScheduler.cosine_anneal(o, 0.1, 4, 0.0),
     [0.1, 0.08535533905932738, 0.05, 0.014644660940672627, 0.0, 0.0, 0.0]),
    (lambda o: px.LrScheduler.warmup_cosine(o, 0.1, 2, 4, 0.0),
     [0.0, 0.05, 0.1, 0.08535533905932738, 0.05, 0.014644660940672627, 0.0, 0.0]),
    (lambda o: px.LrScheduler.cosine_anneal(o, 0.1, 0, 0.01), [0.01] * 3),
    (lambda o: px.LrScheduler.linear_warmup(o, 0.1, 0), [0.1] * 3),
    (lambda o: px.LrScheduler.warmup_cosine(o, 0.1, 0, 4, 0.0), [0.1, 0.08535533905932738, 0.05]),
    (lambda o: px.LrScheduler.warmup_cosine(o, 0.1, 3, 0, 0.02), [0.0, 0.1 / 3, 0.2 / 3, 0.02, 0.02]),
    (lambda o: px.LrScheduler.cosine_anneal(o, 1.0, 3, 0.25),
     [0.25 + (math.cos((x * 3.141592653589793) / 3) + 1.0) * ((1.0 - 0.25) * 0.5) for x in (0, 1, 2, 3, 3)]),
    (lambda o: px.LrScheduler.step_decay(o, 2.0, 1, 3.0), [2.0 * 3.0 ** q for q in range(5)]),
])
def test_value_tables(build, expected):
    assert rates(build(sgd()), len(expected)) == expected


def test_the_rate_drives_every_optimizer_class():
    for cls in ("SGD", "Adam", "AdamW", "RMSProp", "AdaGrad"):
        p = px.Tensor([1.0], requires_grad=True)
        px.sum(p * 2.0).backward()
        opt = getattr(px, cls)([("p", p)], 123.0) if cls == "SGD" else getattr(px, cls)([("p", p)])
        sched = px.LrScheduler.linear_warmup(opt, 0.5, 2)
        sched.step()  # rate 0: nothing moves (AdamW's decay is scaled by the rate too)
        assert p.tolist() == [1.0]
        sched.step()  # rate 0.25
        assert p.tolist() != [1.0]
        # The scheduled rate stays in the optimiser: a direct step uses the last one.
        before = p.tolist()[0]
        if cls == "SGD":
            opt.step()
            assert p.tolist() == [before - 2.0 * 0.25]


def test_direct_and_scheduled_adam_steps_share_one_count():
    p, q = px.Tensor([1.0], requires_grad=True), px.Tensor([1.0], requires_grad=True)
    for t in (p, q):
        px.sum(t * 3.0).backward()
    a, b = px.Adam([("p", p)], lr=0.1), px.Adam([("q", q)], lr=0.1)
    a.step()
    px.LrScheduler.step_decay(a, 0.1, 100, 1.0).step()
    b.step()
    b.step()
    assert p.tolist() == q.tolist()


def test_not_an_optimizer():
    for obj in (px.Tensor([1.0]), 3):
        s = px.LrScheduler.step_decay(obj, 0.1, 1, 0.5)
        with pytest.raises(TypeError, match="^Unsupported optimizer type$"):
            s.step()
        assert s.current_lr() == 0.1  # not advanced


def test_step_size_zero_fails_both_methods_and_changes_nothing():
    p = px.Tensor([1.0], requires_grad=True)
    px.sum(p * 1.0).backward()
    s = px.LrScheduler.step_decay(px.SGD([("p", p)], 1.0), 0.1, 0, 0.5)
    for call in (s.step, s.current_lr):
        with pytest.raises(px.PanicException, match="attempt to divide by zero"):
            call()
    assert p.tolist() == [1.0]


def test_a_failing_update_does_not_advance_the_count():
    a = px.Tensor([1.0, 2.0], requires_grad=True)
    px.sum(a * 1.0).backward()
    opt = px.SGD([("a", a)], 1.0)
    s = px.LrScheduler.linear_warmup(opt, 1.0, 4)
    a.data = px.Tensor([1.0, 2.0, 3.0])
    with pytest.raises(px.PanicException):
        s.step()
    assert s.current_lr() == 0.0


def test_construction_and_arguments():
    with pytest.raises(TypeError, match="^No constructor defined for LrScheduler$"):
        px.LrScheduler()
    assert px.LrScheduler.__doc__ == "Python-exposed compile-time learning rate scheduler wrapper."
    assert px.LrScheduler.warmup_cosine.__text_signature__ == "(optimizer, base_lr, warmup_steps, t_max, eta_min)"
    assert px.LrScheduler.step.__doc__ == (
        "Advance one training step, updating the wrapped optimizer's learning rate and stepping.")
    s = px.LrScheduler.cosine_anneal(optimizer=sgd(), base_lr=1, t_max=True, eta_min=0)
    assert s.current_lr() == 1.0
    with pytest.raises(TypeError, match="argument 'gamma'"):
        px.LrScheduler.step_decay(sgd(), 0.1, 1, "x")
    with pytest.raises(TypeError, match="argument 'step_size'"):
        px.LrScheduler.step_decay(sgd(), 0.1, 1.5, 0.5)
    with pytest.raises(OverflowError):
        px.LrScheduler.linear_warmup(sgd(), 0.1, -1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'eta_min'"):
        px.LrScheduler.cosine_anneal(sgd(), 0.1, 4)
