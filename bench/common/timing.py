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


def best_interleaved(reps, sides, before=None):
    """Best wall time of each callable of `sides` (None stays inf), the sides taking turns within every repeat so
    that a busy machine slows all of them alike. `before`, when given, runs untimed before every timed call."""
    best = [float("inf")] * len(sides)
    for _ in range(reps):
        for i, f in enumerate(sides):
            if f is not None:
                if before is not None:
                    before()
                best[i] = min(best[i], best_of(1, f, warmup=False))
    return best
