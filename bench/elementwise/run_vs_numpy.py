#!/usr/bin/env python3
"""Runs bench_elementwise and the same workloads through numpy in one session and prints the ratios.

Usage: run_vs_numpy.py <path to bench_elementwise>
numpy time / pyorlix time > 1 means pyorlix is faster. Add traffic is 24 bytes per element, a copy 16.
"""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
from timing import best_of  # noqa: E402  (the shared bench helpers sit beside this directory)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    load_before = load()
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    ours = {k: float(v) for k, v in (line.split() for line in out.strip().splitlines())}

    n, rows, cols, reps = 10_000_000, 4096, 2048, 7
    i = np.arange(n, dtype=np.float64)
    a = np.sin(0.001 * i) * 3.0
    b = np.cos(0.002 * i)
    o = np.empty(n)
    j = np.arange(rows * cols, dtype=np.float64)
    big = np.sin(0.003 * j) * 3.0
    trans = big.reshape(cols, rows).T  # a 4096 x 2048 view with strides (1, 4096) elements
    big_out = np.empty((rows, cols))
    big_b = np.full((rows, cols), 0.5)

    theirs = {
        "exp_contiguous": best_of(reps, lambda: np.exp(a, out=o)),
        "tanh_contiguous": best_of(reps, lambda: np.tanh(a, out=o)),
        "relu_contiguous": best_of(reps, lambda: np.maximum(a, 0.0, out=o)),
        "exp_transposed": best_of(reps, lambda: np.exp(trans, out=big_out)),
        "tanh_transposed": best_of(reps, lambda: np.tanh(trans, out=big_out)),
        "relu_transposed": best_of(reps, lambda: np.maximum(trans, 0.0, out=big_out)),
        "add_contiguous": best_of(reps, lambda: np.add(a, b, out=o)),
        "add_transposed": best_of(reps, lambda: np.add(trans, big_b, out=big_out)),
    }
    print(f"cores: {os.cpu_count()}, numpy {np.__version__}, load average before {load_before}, after {load()}")
    print(f"{'workload':18} {'pyorlix ms':>11} {'numpy ms':>9} {'numpy/pyorlix':>14}")
    for k, t in theirs.items():
        print(f"{k:18} {ours[k] * 1e3:11.2f} {t * 1e3:9.2f} {t / ours[k]:14.2f}")
    copy_bw = 16 * n / ours["copy_parallel"]
    add_bw = 24 * n / ours["add_contiguous"]
    relu_bw = 16 * n / ours["relu_contiguous"]
    print(f"copy bandwidth (all cores): {copy_bw / 1e9:.1f} GB/s")
    for k in ("relu_contiguous", "add_contiguous"):
        print(f"{k}: vector members {ours[k + '_baseline'] / ours[k]:.2f}x the two-lane baseline loops")
    print(f"add: {add_bw / 1e9:.1f} GB/s = {add_bw / copy_bw:.2f} of copy; relu: {relu_bw / 1e9:.1f} GB/s = {relu_bw / copy_bw:.2f} of copy")

    # The parallel ceiling of the library-call operations: an OpenMP static loop over the same glibc calls.
    print(f"OpenMP reference on {int(ours['openmp_threads'])} threads (OpenMP time / pyorlix time, >= 1: pyorlix at the ceiling):")
    print(f"{'workload':18} {'pyorlix ms':>11} {'OpenMP ms':>10} {'numpy ms':>9} {'OpenMP/pyorlix':>15} {'numpy/pyorlix':>14}")
    for k in ("exp_contiguous", "tanh_contiguous"):
        omp = ours[k + "_openmp"]
        print(f"{k:18} {ours[k] * 1e3:11.2f} {omp * 1e3:10.2f} {theirs[k] * 1e3:9.2f} {omp / ours[k]:15.2f} {theirs[k] / ours[k]:14.2f}")

    # An add beyond the cache budget (parallel by the 24 bytes per element rule) against a parallel copy of
    # the same length, and numpy's add of that length.
    nb = int(ours["beyond_l3_elements"])
    ba = np.sin(0.001 * np.arange(nb, dtype=np.float64)) * 3.0
    bb = np.cos(0.002 * np.arange(nb, dtype=np.float64))
    bo = np.empty(nb)
    np_big = best_of(reps, lambda: np.add(ba, bb, out=bo))
    big_add_bw = 24 * nb / ours["add_beyond_l3"]
    big_copy_bw = 16 * nb / ours["copy_parallel_beyond_l3"]
    print(f"add of {nb} elements ({24 * nb / 2**20:.0f} MiB of traffic, l3 {ours['l3_bytes'] / 2**20:.0f} MiB): "
          f"{ours['add_beyond_l3'] * 1e3:.2f} ms = {big_add_bw / 1e9:.1f} GB/s, parallel copy {big_copy_bw / 1e9:.1f} GB/s "
          f"-> {big_add_bw / big_copy_bw:.2f} of copy; numpy {np_big * 1e3:.2f} ms, numpy/pyorlix {np_big / ours['add_beyond_l3']:.2f}")


if __name__ == "__main__":
    main()
