"""Runs the backend benchmark binary and the same workloads in numpy in one session; prints numpy time / ours.

Usage: python3 run_vs_numpy.py <path to bench_backend>
"""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
from timing import best_of  # noqa: E402  (the shared bench helpers sit beside this directory)


def numpy_times():
    rng = np.random.default_rng(1)
    out = {}
    a = rng.uniform(-1, 1, (4096, 1))
    b = rng.uniform(-1, 1, (1, 4096))
    out["broadcast_add"] = best_of(10, lambda: a + b)
    into = np.zeros((4096, 4096))
    out["broadcast_add_into"] = best_of(10, lambda: np.add(a, b, out=into))
    x = rng.uniform(-1, 1, (4096, 4096))
    out["sum_axis0"] = best_of(10, lambda: x.sum(axis=0, keepdims=True))
    out["sum_axis1"] = best_of(10, lambda: x.sum(axis=1, keepdims=True))
    ea = rng.uniform(-1, 1, (32, 64, 64))
    eb = rng.uniform(-1, 1, (32, 64, 64))
    out["einsum_bij_bjk"] = best_of(10, lambda: np.einsum("bij,bjk->bik", ea, eb))
    m = rng.uniform(-1, 1, (1000, 1000))
    idx = rng.integers(0, 1000, 1000)
    out["index_select_dim0"] = best_of(20, lambda: np.take(m, idx, axis=0))
    out["index_select_dim1"] = best_of(20, lambda: np.take(m, idx, axis=1))
    gidx = rng.integers(0, 1000, (1000, 1000))
    out["gather_dim1"] = best_of(20, lambda: np.take_along_axis(m, gidx, axis=1))
    out["gather_dim0"] = best_of(20, lambda: np.take_along_axis(m, gidx, axis=0))
    return out


def main():
    binary = sys.argv[1]
    ours = {}
    for line in subprocess.run([binary], check=True, capture_output=True, text=True).stdout.splitlines():
        name, secs = line.split()
        ours[name] = float(secs)
    theirs = numpy_times()
    print(f"{'workload':<20}{'ours ms':>10}{'numpy ms':>10}{'numpy/ours':>12}")
    for name, t in ours.items():
        print(f"{name:<20}{t * 1e3:>10.3f}{theirs[name] * 1e3:>10.3f}{theirs[name] / t:>12.2f}")


if __name__ == "__main__":
    main()
