"""Many Python threads using the module at once, each on its own tensors, and on shared ones."""
import threading

import numpy as np

import pyorlix as px

JOIN_TIMEOUT = 60.0  # seconds; far above the time the work takes


def workload(seed):
    rng = np.random.default_rng(seed)
    base = rng.standard_normal((16, 32))
    t = px.Tensor(base.tolist(), requires_grad=True)
    u = px.Tensor(rng.standard_normal(32).tolist())
    for _ in range(20):
        t += u
        t *= 0.5
        t -= 1.0
        with px.no_grad():
            z = px.zeros_like(t, requires_grad=True)
        t.backward(px.full([16, 32], float(seed)))
        z.backward()
    return t.tolist(), t.grad.tolist(), z.grad.tolist()


def run_threads(count, target):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # noqa: BLE001 - collected and re-raised in the main thread
            errors.append(e)

    # Daemon threads joined with a time limit: a thread stuck in a native wait fails the test instead of hanging
    # the run.
    threads = [threading.Thread(target=guarded, args=(i,), daemon=True) for i in range(count)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(JOIN_TIMEOUT)
    assert not any(th.is_alive() for th in threads), "a thread did not finish"
    if errors:
        raise errors[0]


def differentiating_workload(seed):
    rng = np.random.default_rng(100 + seed)
    x = px.Tensor(rng.standard_normal((16, 32)).tolist(), requires_grad=True)
    w = px.Tensor(rng.standard_normal((32, 8)).tolist(), requires_grad=True)
    # Above the element-wise kernels' inline limit, so the executor's workers take part.
    big = px.Tensor(rng.standard_normal(70000).tolist(), requires_grad=True)
    for _ in range(3):
        z = x @ w
        h = px.sin(z) * 0.5 + px.exp(z * 0.1) - 1.0 / (px.abs(z) + 1.0)
        h.backward(px.ones([16, 8]))
        b = px.exp(big * 0.001) * big
        b.backward()
    return h.tolist(), x.grad.tolist(), w.grad.tolist(), big.grad.tolist()


def test_eight_threads_differentiating_match_one_thread():
    expected = [differentiating_workload(i) for i in range(8)]
    results = [None] * 8

    def body(i):
        results[i] = differentiating_workload(i)

    run_threads(8, body)
    for got, want in zip(results, expected):
        assert got == want


def test_eight_threads_match_one_thread():
    expected = [workload(i) for i in range(8)]
    results = [None] * 8

    def body(i):
        results[i] = workload(i)

    run_threads(8, body)
    assert results == expected


def test_shared_tensor_readers_and_writers_never_corrupt():
    # Readers (shared borrows) and in-place writers (exclusive borrows) race on one tensor; every refused borrow
    # is a RuntimeError with one of the two texts, and each write that went through is fully applied.
    shared = px.zeros([64])
    applied = [0] * 4

    def body(i):
        for _ in range(300):
            try:
                if i % 2 == 0:
                    shared.__iadd__(1.0)
                    applied[i] += 1
                else:
                    values = px.Tensor(shared.tolist())
                    assert len(set(values.tolist())) == 1
            except RuntimeError as e:
                assert str(e) in ("Already borrowed", "Already mutably borrowed")

    run_threads(4, body)
    assert shared.tolist() == [float(sum(applied))] * 64


def _load_stress():
    import importlib.util
    import pathlib
    path = pathlib.Path(__file__).resolve().parents[1] / "stress" / "threads.py"
    spec = importlib.util.spec_from_file_location("stress_threads", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_shared_layers_optimisers_and_archives_under_thread_stress():
    """A short run of tests/stress/threads.py: readers get the one-thread results; with writers among them a call
    is refused as borrowed or sees whole values, never a torn tensor or a mixed archive."""
    assert _load_stress().run(duration=2.0, threads=4) == []
