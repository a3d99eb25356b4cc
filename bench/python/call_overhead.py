"""Per-call cost of pyorlix entries against numpy (and torch, when installed), measured in one run.

Run from the repository root after a build:
    PYTHONPATH=build/<dir>/python python3 bench/python/call_overhead.py

Each workload is timed as the best of several repeats of a tight loop; the table shows microseconds per call and
the ratio pyorlix / reference (below 1 means pyorlix is faster). Operations that do not exist yet in pyorlix are
skipped and listed.
"""
import operator
import os
import sys
import timeit

import numpy as np

import pyorlix as px

try:
    import torch
except ImportError:  # optional reference
    torch = None


def per_call_us(stmts, setup_globals, number, repeat=9):
    """Best time per call of each statement, the statements timed in turn within every repeat so that a busy
    machine slows all of them alike."""
    timers = [timeit.Timer(s, globals=setup_globals) for s in stmts]
    best = [float("inf")] * len(stmts)
    for _ in range(repeat):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number))
    return [b / number * 1e6 for b in best]


def main():
    rows = []
    skipped = []
    for n in (1, 1000):
        data = np.linspace(0.1, 1.0, n)
        g = {"px": px, "np": np, "torch": torch, "op": operator,
             "t": px.Tensor(data.tolist()), "u": px.Tensor(data.tolist()),
             "a": data.copy(), "b": data.copy()}
        if torch is not None:
            g["ta"] = torch.tensor(data, dtype=torch.float64)
            g["tb"] = torch.tensor(data, dtype=torch.float64)
        number = 5000
        workloads = [
            ("a + b", "t + u", "a + b", "ta + tb"),
            ("a + 1.0", "t + 1.0", "a + 1.0", "ta + 1.0"),
            ("exp(a)", "px.exp(t)", "np.exp(a)", "torch.exp(ta)"),
            ("a += b", "op.iadd(t, u)", "op.iadd(a, b)", "op.iadd(ta, tb)"),
            ("a += 1.0", "op.iadd(t, 1.0)", "op.iadd(a, 1.0)", "op.iadd(ta, 1.0)"),
            ("zeros_like(a)", "px.zeros_like(t)", "np.zeros_like(a)", "torch.zeros_like(ta)"),
        ]
        for name, ours, ref, tref in workloads:
            try:
                exec(ours, g)
            except (AttributeError, TypeError):
                skipped.append(f"{name} (n={n})")
                continue
            stmts = [ours, ref] + ([tref] if torch is not None else [])
            times = per_call_us(stmts, g, number)
            o, r = times[0], times[1]
            tr = times[2] if torch is not None else None
            rows.append((name, n, o, r, tr))

    load = os.getloadavg()
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} (other processes slow every column alike)")
    print(f"{'workload':<16}{'n':>6}{'pyorlix us':>12}{'numpy us':>10}{'ratio':>8}{'torch us':>10}{'ratio':>8}")
    for name, n, o, r, tr in rows:
        tcol = f"{tr:>10.3f}{o / tr:>8.2f}" if tr is not None else f"{'-':>10}{'-':>8}"
        print(f"{name:<16}{n:>6}{o:>12.3f}{r:>10.3f}{o / r:>8.2f}{tcol}")
    if skipped:
        print("not available yet:", ", ".join(skipped))
    return 0


if __name__ == "__main__":
    sys.exit(main())
