"""Tensor(a) from a numpy array against Tensor(a.tolist()) and torch.tensor(a), measured in one run.

Run from the repository root after a build, with a Python that has numpy and torch:
    PYTHONPATH=build/<dir>/python python3 bench/python/tensor_from_array.py [--cpus N]

Workloads: a [64, 1, 8, 8] batch (4,096 values) and a [1000, 1000] matrix (10^6 values), float64 and float32, in C
order, and the 10^6 matrix also in Fortran order and every other column. Each row shows microseconds per call
(best of repeats, the sides taking turns so that a busy machine slows all alike) and the ratios
pyorlix / torch. torch runs at its fastest thread count for the workload (chosen at the start of the row: its
default of one thread per processor can be many times slower on a loaded machine); pyorlix at its default.
torch.tensor(a) keeps a float32 array in float32, while pyorlix stores every element as a float64: the column
"torch f64" is torch.tensor(a, dtype=torch.float64), which writes what pyorlix writes.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
from timing import confine_from_argv, fastest_thread_count  # noqa: E402

confine_from_argv(sys.argv)

import numpy as np  # noqa: E402

import pyorlix as px  # noqa: E402

try:
    import torch
except ImportError:  # the reference is required for the ratios
    torch = None


def per_call_us(sides, reps, number):
    """Best microseconds per call of each side over `reps` repeats of `number` calls, the sides taking turns. Each
    turn starts after a pause and one untimed call: the thread pool of the side before (torch's threads spin for a
    while after a parallel copy) must not hold the processors the next side's threads need."""
    best = [float("inf")] * len(sides)
    for _ in range(reps):
        for i, f in enumerate(sides):
            time.sleep(0.02)
            f()
            t0 = time.perf_counter()
            for _ in range(number):
                f()
            best[i] = min(best[i], (time.perf_counter() - t0) / number)
    return [b * 1e6 for b in best]


def workloads():
    rng = np.random.default_rng(0)
    batch = rng.standard_normal((64, 1, 8, 8))
    matrix = rng.standard_normal((1000, 1000))
    for dtype in (np.float64, np.float32):
        yield f"[64,1,8,8] {np.dtype(dtype).name} C", batch.astype(dtype), 2000, 9
    for dtype in (np.float64, np.float32):
        yield f"[1000,1000] {np.dtype(dtype).name} C", matrix.astype(dtype), 20, 11
    yield "[1000,1000] float64 F", np.asfortranarray(matrix), 10, 5
    yield "[1000,2000][:, ::2] float64", np.repeat(matrix, 2, axis=1)[:, ::2], 10, 5


def main():
    if torch is None:
        print("torch is not installed: no reference to measure against")
        return 1
    load = os.getloadavg()
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} (other processes slow every column alike); "
          f"{len(os.sched_getaffinity(0))} processors")
    print(f"{'workload':<30}{'Tensor(a)':>11}{'Tensor(list)':>14}{'torch':>9}{'thr':>5}{'torch f64':>11}"
          f"{'ours/torch':>12}{'list/torch':>12}{'ours/f64':>10}")
    worst = 0.0
    for name, a, number, reps in workloads():
        threads = fastest_thread_count(torch.set_num_threads, lambda: torch.tensor(a), tries=3)
        # torch f64: torch.tensor(a, dtype=torch.float64), the same output as ours (for a float32 array torch.tensor(a)
        # writes half the bytes).
        sides = [lambda: px.Tensor(a), lambda: torch.tensor(a), lambda: torch.tensor(a, dtype=torch.float64)]
        ours, ref, ref64 = per_call_us(sides, reps, number)
        # The list route once per repeat: at 10^6 values one call takes a good part of a second.
        list_us = per_call_us([lambda: px.Tensor(a.tolist())], 3 if a.size > 10_000 else reps,
                              1 if a.size > 10_000 else number // 10)[0]
        worst = max(worst, ours / ref)
        print(f"{name:<30}{ours:>11.2f}{list_us:>14.1f}{ref:>9.2f}{threads:>5}{ref64:>11.2f}"
              f"{ours / ref:>12.2f}{list_us / ref:>12.1f}{ours / ref64:>10.2f}")
    torch.set_num_threads(os.cpu_count() or 1)
    print(f"largest ours/torch: {worst:.2f} (goal: at most 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
