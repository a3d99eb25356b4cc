"""Element-wise calls on the tensors of a small convolutional network, and the backward passes they feed, against
torch (float64, CPU) and against our own dense rank-1 call of the same size, measured in one run.

Run from the repository root after a build:
    PYTHONPATH=build/<dir>/python python3 bench/elementwise/run_rank4_vs_torch.py [rounds] [calls] [name...]
                                                                                  [--cpus N]

x has shape [100, 16, 8, 8] (102,400 values); x1 is the same values as shape [102400]. Each workload is timed as
`calls` calls in a row (default 200), best and median over `rounds` rounds (default 5); within a round the sides
take turns, so a busy machine slows them alike. Columns: our time, torch's time (its default thread count on the
processors the process may use, or one thread when that is faster in a round), ours / torch, and for the forward cases ours / our dense rank-1 call of the same
operation and size (the `rank1` column names it). Below 1 means pyorlix is faster. Run it several times on a busy
machine and report the ranges.

`--cpus N` confines the process (both libraries alike) to processors 0 .. N-1 first.
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
from timing import confine_from_argv  # noqa: E402

PROCESSORS = confine_from_argv(sys.argv)
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import pyorlix as px  # noqa: E402
from backward_cases import backward_cases as shared_backward_cases, pair as shared_pair  # noqa: E402  (numpy after the confinement)

RNG = np.random.default_rng(43)
SHAPE = (100, 16, 8, 8)


def pair(a, requires_grad=False):
    import torch
    return shared_pair(px, torch, a, requires_grad)


def forward_cases(torch):
    """(name, ours, torch's, our rank-1 dense reference) for the forward element-wise calls."""
    base = RNG.standard_normal(SHAPE)
    x, tx = pair(base)
    y, ty = pair(RNG.standard_normal(SHAPE))
    x1, tx1 = pair(base.reshape(-1))
    y1, _ = pair(RNG.standard_normal(base.size))
    x2, tx2 = pair(base.reshape(320, 320))
    b, tb = pair(RNG.standard_normal((1, 16, 1, 1)))
    one = px.Tensor([1.0])
    xp, txp = x.permute([0, 2, 3, 1]), tx.permute(0, 2, 3, 1)
    xq, txq = y.permute([0, 2, 3, 1]), ty.permute(0, 2, 3, 1)
    xt, txt = x.transpose(2, 3), tx.transpose(2, 3)
    xs, txs = pair(RNG.standard_normal((100, 16, 8, 9)))
    # an offset slice: the last 8 of every row of 9 (our __getitem__ slices the first axis only)
    xs, txs = xs.permute([3, 0, 1, 2])[1:].permute([1, 2, 3, 0]), txs[:, :, :, 1:]
    ranks = {}
    for r, shape in ((3, (1600, 8, 8)), (5, (100, 4, 4, 8, 8)), (6, (10, 10, 4, 4, 8, 8))):
        ranks[r] = pair(base.reshape(shape))
    # Our rank-1 reference of each case: the same operation on dense [102400] operands, alike in how many
    # distinct operands it reads.
    ref = {
        "x1 + 1.0": lambda: x1 + 1.0,
        "x1 * 2.0": lambda: x1 * 2.0,
        "x1 + x1": lambda: x1 + x1,
        "x1 * x1": lambda: x1 * x1,
        "x1 * y1": lambda: x1 * y1,
        "gt(x1, y1)": lambda: px.gt(x1, y1),
        "where_cond(x1 > y1)": lambda: px.where_cond(px.gt(x1, y1), x1, y1),
        "relu(x1)": lambda: px.relu(x1),
    }
    cases = [
        ("x + 1.0", lambda: x + 1.0, lambda: tx + 1.0, "x1 + 1.0"),
        ("[320,320] + 1.0", lambda: x2 + 1.0, lambda: tx2 + 1.0, "x1 + 1.0"),
        ("x * 2.0", lambda: x * 2.0, lambda: tx * 2.0, "x1 * 2.0"),
        ("x + Tensor([1.0])", lambda: x + one, lambda: tx + 1.0, "x1 + 1.0"),
        ("x + b[1,16,1,1]", lambda: x + b, lambda: tx + tb, "x1 + 1.0"),
        ("x * y", lambda: x * y, lambda: tx * ty, "x1 * y1"),
        ("xp * xp (permuted)", lambda: xp * xp, lambda: txp * txp, "x1 * x1"),
        ("xp * x.permute (two views)", lambda: xp * xq, lambda: txp * txq, "x1 * y1"),
        ("xt + xt (last two swapped)", lambda: xt + xt, lambda: txt + txt, "x1 + x1"),
        ("xt * 2.0", lambda: xt * 2.0, lambda: txt * 2.0, "x1 * 2.0"),
        ("xs * xs (offset slice)", lambda: xs * xs, lambda: txs * txs, "x1 * x1"),
        ("gt(x, y)", lambda: px.gt(x, y), lambda: (tx > ty).double(), "gt(x1, y1)"),
        ("gt(xp, xq) (permuted)", lambda: px.gt(xp, xq), lambda: (txp > txq).double(), "gt(x1, y1)"),
        ("where_cond(x > y)", lambda: px.where_cond(px.gt(x, y), x, y), lambda: torch.where(tx > ty, tx, ty),
         "where_cond(x1 > y1)"),
        ("relu(x)", lambda: px.relu(x), lambda: torch.relu(tx), "relu(x1)"),
        ("relu(xp) (permuted)", lambda: px.relu(xp), lambda: torch.relu(txp), "relu(x1)"),
        ("relu(xt) (last two swapped)", lambda: px.relu(xt), lambda: torch.relu(txt), "relu(x1)"),
        ("relu(xs) (offset slice)", lambda: px.relu(xs), lambda: torch.relu(txs), "relu(x1)"),
        ("rank 3 + 1.0", lambda: ranks[3][0] + 1.0, lambda: ranks[3][1] + 1.0, "x1 + 1.0"),
        ("rank 5 + 1.0", lambda: ranks[5][0] + 1.0, lambda: ranks[5][1] + 1.0, "x1 + 1.0"),
        ("rank 6 + 1.0", lambda: ranks[6][0] + 1.0, lambda: ranks[6][1] + 1.0, "x1 + 1.0"),
    ]
    return [(name, f, g, (r, ref[r])) for name, f, g, r in cases]


def backward_cases(torch):
    """(name, ours, torch's) for the backward passes on a leaf that requires gradients."""
    return [(name, ours, theirs) for _, name, ours, theirs in shared_backward_cases(px, torch, RNG)]


def timed(calls, f):
    t0 = time.perf_counter()
    for _ in range(calls):
        f()
    return (time.perf_counter() - t0) / calls


def on_threads(torch, n, f):
    def run():
        torch.set_num_threads(n)
        try:
            f()
        finally:
            torch.set_num_threads(THREADS)
    return run


def measure(torch, rounds, calls, ours, theirs, *more):
    """Per side (ours, torch's, then `more`): every round's time per call, the sides taking turns within each
    round. torch runs on its default thread count and, beside it, on one thread; per round its better time
    counts (on a loaded machine a team of threads can be far slower than one)."""
    sides = [ours, theirs, *more]
    if THREADS != 1:
        sides.append(on_threads(torch, 1, theirs))
    for f in sides:
        f()
    times = [[] for _ in sides]
    for _ in range(rounds):
        for i, f in enumerate(sides):
            times[i].append(timed(calls, f))
    if THREADS != 1:
        times[1] = [min(a, b) for a, b in zip(times[1], times.pop())]
    return times


THREADS = 1


def main():
    global THREADS
    import torch
    THREADS = torch.get_num_threads()
    args = sys.argv[1:]
    rounds = int(args.pop(0)) if args and args[0].isdigit() else 5
    calls = int(args.pop(0)) if args and args[0].isdigit() else 200
    chosen = set(args)
    print(f"processors: {PROCESSORS}, torch threads {torch.get_num_threads()}, best / median of {rounds} rounds "
          f"x {calls} calls, times in us")
    print(f"{'workload':28s} {'ours':>13s} {'torch':>13s} {'ours/torch':>11s} {'ours/rank1':>11s}  rank1")
    rank1_cache = {}
    for name, f_px, f_th, (r_name, r_px) in forward_cases(torch):
        if chosen and name not in chosen:
            continue
        t = measure(torch, rounds, calls, f_px, f_th, r_px)
        best = [min(v) for v in t]
        med = [statistics.median(v) for v in t]
        rank1_cache[r_name] = best[2]
        print(f"{name:28s} {best[0] * 1e6:6.1f}/{med[0] * 1e6:6.1f} {best[1] * 1e6:6.1f}/{med[1] * 1e6:6.1f} "
              f"{best[0] / best[1]:5.2f}/{med[0] / med[1]:5.2f} {best[0] / best[2]:5.2f}/{med[0] / med[2]:5.2f}  "
              f"{r_name} {best[2] * 1e6:.1f}")
    for name, f_px, f_th in backward_cases(torch):
        if chosen and name not in chosen:
            continue
        t = measure(torch, rounds, max(calls // 4, 1), f_px, f_th)
        best = [min(v) for v in t]
        med = [statistics.median(v) for v in t]
        print(f"{name:28s} {best[0] * 1e6:6.1f}/{med[0] * 1e6:6.1f} {best[1] * 1e6:6.1f}/{med[1] * 1e6:6.1f} "
              f"{best[0] / best[1]:5.2f}/{med[0] / med[1]:5.2f}")


if __name__ == "__main__":
    main()
