#!/usr/bin/env python3
"""Runs bench_autograd and the same forward and backward passes with hand-written numpy gradients in one session.

Usage: run_vs_numpy.py <path to bench_autograd>
Prints numpy time / pyorlix time per workload (> 1 means pyorlix is faster). For a fair comparison run it with
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset in that command only.
"""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
from timing import best_of  # noqa: E402  (the shared bench helpers sit beside this directory)


def main():
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    ours = {k: float(v) for k, v in (line.split() for line in out.strip().splitlines())}

    n = 1_000_000
    i = np.arange(n, dtype=np.float64)
    a, b, c = np.sin(0.001 * i), 2.0 * np.sin(0.002 * i), 0.5 * np.sin(0.003 * i)
    ga, gb, gc = np.zeros(n), np.zeros(n), np.zeros(n)

    def chain():
        y = np.tanh(a * b + c)
        y.sum()
        gy = np.ones(n)
        gq = gy * (1.0 - y * y)
        ga.__iadd__(gq * b)
        gb.__iadd__(gq * a)
        gc.__iadd__(gq)

    j = np.arange(512 * 512, dtype=np.float64).reshape(512, 512)
    ma, mb, seed = np.sin(0.001 * j), np.sin(0.002 * j), np.sin(0.003 * j)
    gma, gmb = np.zeros((512, 512)), np.zeros((512, 512))

    def matmul():
        ma @ mb
        gma.__iadd__(seed @ mb.T)
        gmb.__iadd__(ma.T @ seed)

    theirs = {"chain_1e6": best_of(20, chain), "matmul_512": best_of(20, matmul)}
    print(f"{'workload':<14}{'ours ms':>10}{'numpy ms':>10}{'numpy/ours':>12}")
    for name, t in ours.items():
        print(f"{name:<14}{t * 1e3:>10.3f}{theirs[name] * 1e3:>10.3f}{theirs[name] / t:>12.2f}")


if __name__ == "__main__":
    main()
