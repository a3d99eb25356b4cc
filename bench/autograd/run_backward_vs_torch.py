"""Five backward passes on medium tensors against torch (float64, CPU), measured in one run, on one or more
processor budgets.

Run from the repository root after a build:
    PYTHONPATH=build/<dir>/python python3 bench/autograd/run_backward_vs_torch.py [rounds] [calls] [case...]
                                                                                  [--cpus N[,N...]]

Cases (x and y [100, 16, 8, 8], 102,400 values; x, the image and the layer's parameters require gradients):
  sum       sum(x).backward()
  relu      sum(relu(x)).backward()
  mul       sum(x * y).backward()
  maxpool   sum(MaxPool2d(2)(x)).backward()            (forward and backward)
  conv      sum(Conv2d(1, 16, 3, padding=1)(img)).backward() on img [100, 1, 8, 8]   (forward and backward)
Both sides add every pass's gradients into the leaves' (and the layer's) gradients, as training does.

Each round times `calls` passes in a row (default 50) of every side in turn, so that a busy machine slows them
alike; `rounds` rounds (default 30). torch runs on its default thread count for the processors the process may
use and, beside it, on one thread; per round its better time counts. The ratio ours / torch is taken per round
and the table shows its median and its range over the rounds (below 1 means pyorlix is faster), with the
median times per pass.

`--cpus N` confines the process (both libraries alike) to processors 0 .. N-1 first; a list (`--cpus 8,2,1`)
runs the whole table once per budget, each in a process of its own.
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))


def run_budgets(argv):
    """With a list of processor budgets, runs this script once per budget and returns True."""
    if "--cpus" not in argv:
        return False
    at = argv.index("--cpus")
    budgets = argv[at + 1].split(",")
    if len(budgets) == 1:
        return False
    rest = argv[1:at] + argv[at + 2:]
    for n in budgets:
        subprocess.run([sys.executable, argv[0], *rest, "--cpus", n], check=True)
    return True


if __name__ == "__main__" and run_budgets(sys.argv):
    sys.exit(0)

from timing import confine_from_argv  # noqa: E402

PROCESSORS = confine_from_argv(sys.argv)
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import pyorlix as px  # noqa: E402
from backward_cases import backward_cases  # noqa: E402  (numpy after the confinement)

RNG = np.random.default_rng(47)


def timed(calls, f):
    t0 = time.perf_counter()
    for _ in range(calls):
        f()
    return (time.perf_counter() - t0) / calls


def main():
    import torch
    threads = torch.get_num_threads()

    def torch_on_one(f):
        def run():
            torch.set_num_threads(1)
            try:
                f()
            finally:
                torch.set_num_threads(threads)
        return run

    args = sys.argv[1:]
    rounds = int(args.pop(0)) if args and args[0].isdigit() else 30
    calls = int(args.pop(0)) if args and args[0].isdigit() else 50
    chosen = set(args)
    print(f"processors: {PROCESSORS}, torch threads {threads} (and 1), {rounds} rounds x {calls} passes, "
          f"times in us per pass")
    print(f"{'backward':28s} {'ours':>8s} {'torch':>8s} {'ours/torch median':>18s} {'range':>13s}")
    for key, name, ours, theirs in backward_cases(px, torch, RNG):
        if chosen and key not in chosen:
            continue
        sides = [ours, theirs] + ([torch_on_one(theirs)] if threads != 1 else [])
        for f in sides:
            for _ in range(3):
                f()
        times = [[] for _ in sides]
        for _ in range(rounds):
            for i, f in enumerate(sides):
                times[i].append(timed(calls, f))
        t_px = times[0]
        t_th = [min(v) for v in zip(*times[1:])]
        ratios = [a / b for a, b in zip(t_px, t_th)]
        print(f"{name:28s} {statistics.median(t_px) * 1e6:8.1f} {statistics.median(t_th) * 1e6:8.1f} "
              f"{statistics.median(ratios):18.2f} {min(ratios):6.2f}-{max(ratios):<6.2f}")


if __name__ == "__main__":
    main()
