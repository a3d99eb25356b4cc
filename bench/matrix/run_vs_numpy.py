"""Runs the matrix benchmark binary and the same workloads in numpy in one session; prints numpy time / ours."""
import subprocess
import sys
import time

import numpy as np


def best_of(reps, f):
    f()
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def numpy_times():
    rng = np.random.default_rng(1)
    out = {}
    for n in (64, 256, 1024, 2048):
        a = rng.uniform(-1, 1, (n, n))
        b = rng.uniform(-1, 1, (n, n))
        out[f"matmul_{n}"] = best_of(50 if n <= 256 else (10 if n == 1024 else 4), lambda: a @ b)
    x = rng.uniform(-1, 1, (4096, 4096))
    for axis in (0, 1):
        out[f"sum_axis{axis}"] = best_of(5, lambda: x.sum(axis=axis, keepdims=True))
        out[f"max_axis{axis}"] = best_of(5, lambda: x.max(axis=axis, keepdims=True))
        out[f"cumsum_axis{axis}"] = best_of(3, lambda: np.cumsum(x, axis=axis))
        out[f"argmax_axis{axis}"] = best_of(5, lambda: x.argmax(axis=axis))
    return out


def main():
    binary = sys.argv[1]
    ours = {}
    for line in subprocess.run([binary], check=True, capture_output=True, text=True).stdout.splitlines():
        name, secs = line.split()
        ours[name] = float(secs)
    theirs = numpy_times()
    print(f"{'workload':<16}{'ours ms':>10}{'numpy ms':>10}{'numpy/ours':>12}")
    for name, t in ours.items():
        print(f"{name:<16}{t * 1e3:>10.3f}{theirs[name] * 1e3:>10.3f}{theirs[name] / t:>12.2f}")


if __name__ == "__main__":
    main()
