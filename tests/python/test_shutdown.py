"""shutdown() stops the global executor for good, so each case runs in its own interpreter."""
import os
import subprocess
import sys
import textwrap

import pytest


def run_child(code):
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=120)
    return proc


def test_shutdown_twice_then_serial_work_still_runs():
    proc = run_child("""
        import pyorlix as px
        assert px.shutdown() is None
        assert px.shutdown() is None
        t = px.Tensor([1.0, 2.0], requires_grad=True)
        t += 1.0
        t.backward()
        print(t.tolist(), t.grad.tolist(), px.arange(0, 3).tolist())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[2.0, 3.0] [1.0, 1.0] [0.0, 1.0, 2.0]"


def test_shutdown_takes_no_arguments():
    proc = run_child("""
        import pyorlix as px
        try:
            px.shutdown(1)
        except TypeError as e:
            print(e)
    """)
    assert proc.stdout.strip() == "shutdown() takes 0 positional arguments but 1 were given"


def test_parallel_calls_fail_after_shutdown_while_small_ones_run():
    proc = run_child("""
        import pyorlix as px
        px.shutdown()
        big = px.zeros([1000000])
        try:
            px.exp(big)
        except px.PanicException as e:
            print(e)
        # The failed call released its borrow; small (serial) work still runs.
        big.fill_(2.0)
        print(px.exp(px.zeros([1000])).tolist()[:2], len(big))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "palvar global executor: for_each_index_with: ShuttingDown",
        "[1.0, 1.0] 1000000",
    ]


def test_strided_element_wise_calls_split_where_they_always_did_after_shutdown():
    # Strided unary calls of 65,536 elements or more go to the runtime when they come to more than 16,383 rows
    # (last-axis strides below 8) or slabs of 8 rows; fewer run on the calling thread, as does binary work that
    # fits the last-level cache, however the kernels walk them.
    proc = run_child("""
        import pyorlix as px
        px.shutdown()
        rows = px.zeros([20000, 6]).permute([1, 0])[1:].permute([1, 0])  # 20,000 rows of 5, one apart
        try:
            px.relu(rows)
        except px.PanicException as e:
            print(e)
        turned = px.full([700, 300], -2.0).transpose(0, 1)  # 300 x 700, one plane of 38 slabs
        print(sum(px.relu(turned).tolist()[299]), turned.shape)
        x = px.full([100, 16, 8, 8], 1.5)
        print((x.permute([0, 2, 3, 1]) * 2.0 + 1.0).tolist()[99][7][7][15], px.exp(rows.permute([1, 0])).shape)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "palvar global executor: for_each_index_with: ShuttingDown",
        "0.0 [300, 700]",
        "4.0 [5, 20000]",
    ]


def test_losses_still_run_after_shutdown():
    # The losses are serial computations the runtime only speeds up: large ones keep working after shutdown.
    proc = run_child("""
        import numpy as np
        import pyorlix as px
        x = np.linspace(-3.0, 3.0, 300 * 400).reshape(300, 400)
        labels = [i % 400 for i in range(300)]
        before = px.cross_entropy_loss(px.Tensor(x), labels).tolist()
        px.shutdown()
        a = px.Tensor(x, requires_grad=True)
        after = px.cross_entropy_loss(a, labels)
        after.backward()
        m = px.mse_loss(px.Tensor(x), px.Tensor(x * 0.5)).tolist()[0]
        print(before == after.tolist(), a.grad.shape, abs(m - float(np.mean((x * 0.5) ** 2))) < 1e-12)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True [300, 400] True"


def test_large_gradients_still_arrive_after_shutdown():
    # Sums into gradient slots run in row ranges over the workers when large; after shutdown they run on the
    # calling thread: a strided first contribution, a dense one added on top and a second strided one.
    proc = run_child("""
        import numpy as np
        import pyorlix as px
        px.shutdown()
        g = np.arange(300 * 400, dtype=float).reshape(300, 400) - 5000.0
        x = px.zeros([400, 300], requires_grad=True)
        x.transpose(0, 1).backward(px.Tensor(g))
        x.reshape([400, 300]).backward(px.Tensor(g.T))
        x.transpose(0, 1).backward(px.Tensor(g))
        print(np.array(x.grad.tolist()).tolist() == (3.0 * g.T).tolist())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True"
