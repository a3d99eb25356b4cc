#!/usr/bin/env python3
"""Runs the strided workloads in numpy and in bench_strided in one go and prints time ratios.

    python3 bench/strided/run_vs_numpy.py BUILD_DIR/bench/strided/bench_strided [N] [REPS]

ratio = numpy time / pyorlix time: above 1 means pyorlix is faster.
"""
import os
import statistics
import subprocess
import sys
import time

import numpy as np


def median_seconds(reps, f):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    binary = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 4096
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    a = np.random.default_rng(1).uniform(-1.0, 1.0, size=(n, n))
    ref = {
        "ascontiguousarray_T": median_seconds(reps, lambda: np.ascontiguousarray(a.T)),
        "argmax_axis0": median_seconds(reps, lambda: a.argmax(axis=0)),
        "argmax_axis1": median_seconds(reps, lambda: a.argmax(axis=1)),
    }
    out = subprocess.run([binary, str(n), str(reps)], check=True, capture_output=True, text=True).stdout
    ours = {name: float(t) for name, t in (line.split() for line in out.splitlines())}
    print(f"{'workload':22} {'numpy s':>10} {'pyorlix s':>10} {'numpy/pyorlix':>14}")
    for name, t_ref in ref.items():
        print(f"{name:22} {t_ref:10.4f} {ours[name]:10.4f} {t_ref / ours[name]:14.2f}")


if __name__ == "__main__":
    # Numpy is run without the processor-type overrides that older OpenBLAS builds need (they only slow it).
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        os.environ.pop(var, None)
    main()
