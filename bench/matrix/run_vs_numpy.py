"""Runs the matrix benchmark binary and the same workloads in numpy in one session; prints numpy time / ours.

usage: run_vs_numpy.py BINARY [--rounds R] [--matmul-only] [--reference OTHER_BINARY]

The binary and numpy take turns for R rounds and each keeps its best time, so a burst of load from other
processes hits both sides alike. With --reference a second build of the binary (e.g. the previous commit) joins
the turns and its ratio is printed beside ours. The load average is printed before and after.
"""
import argparse
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
from timing import best_of  # noqa: E402  (the shared bench helpers sit beside this directory)


def numpy_times(matmul_only):
    rng = np.random.default_rng(1)
    out = {}
    for n in (64, 256, 1024, 2048):
        a = rng.uniform(-1, 1, (n, n))
        b = rng.uniform(-1, 1, (n, n))
        out[f"matmul_{n}"] = best_of(50 if n <= 256 else (10 if n == 1024 else 4), lambda: a @ b)
    if matmul_only:
        return out
    x = rng.uniform(-1, 1, (4096, 4096))
    for axis in (0, 1):
        out[f"sum_axis{axis}"] = best_of(5, lambda: x.sum(axis=axis, keepdims=True))
        out[f"max_axis{axis}"] = best_of(5, lambda: x.max(axis=axis, keepdims=True))
        out[f"cumsum_axis{axis}"] = best_of(3, lambda: np.cumsum(x, axis=axis))
        out[f"argmax_axis{axis}"] = best_of(5, lambda: x.argmax(axis=axis))
    return out


def binary_times(binary, matmul_only):
    args = [binary] + (["matmul"] if matmul_only else [])
    out = {}
    for line in subprocess.run(args, check=True, capture_output=True, text=True).stdout.splitlines():
        name, secs = line.split()
        out[name] = float(secs)
    return out


def keep_best(best, new):
    for name, t in new.items():
        best[name] = min(best.get(name, float("inf")), t)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--matmul-only", action="store_true")
    ap.add_argument("--reference")
    args = ap.parse_args()
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    ours, ref, theirs = {}, {}, {}
    for _ in range(args.rounds):
        keep_best(ours, binary_times(args.binary, args.matmul_only))
        if args.reference:
            keep_best(ref, binary_times(args.reference, args.matmul_only))
        keep_best(theirs, numpy_times(args.matmul_only))
    print("load average after:  %.2f %.2f %.2f" % os.getloadavg())
    head = f"{'workload':<16}{'ours ms':>10}{'numpy ms':>10}{'numpy/ours':>12}"
    if args.reference:
        head += f"{'ref ms':>10}{'numpy/ref':>11}"
    print(head)
    for name, t in ours.items():
        line = f"{name:<16}{t * 1e3:>10.3f}{theirs[name] * 1e3:>10.3f}{theirs[name] / t:>12.2f}"
        if args.reference:
            line += f"{ref[name] * 1e3:>10.3f}{theirs[name] / ref[name]:>11.2f}"
        print(line)


if __name__ == "__main__":
    main()
