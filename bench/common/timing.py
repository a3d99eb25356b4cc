"""Timing shared by the numpy sides of the benchmark runners."""
import time


def best_of(reps, f, warmup=True):
    """Best wall time of `reps` calls of `f`, after one untimed call (unless warmup is False)."""
    if warmup:
        f()
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best
