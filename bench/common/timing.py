"""Timing shared by the numpy sides of the benchmark runners."""
import os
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


def fastest_thread_count(set_threads, f, tries=1):
    """Tries `f` on 1, 2, 4, ... threads and on every core (`set_threads(n)` before each), stopping once a count
    is twice as slow as the best; leaves the fastest count set and returns it. Each count is timed as the best
    of `tries` calls."""
    cores = os.cpu_count() or 1
    counts, n = [], 1
    while n < cores:
        counts.append(n)
        n *= 2
    counts.append(cores)
    best_count, best = 1, float("inf")
    for n in counts:
        set_threads(n)
        t = min(best_of(1, f, warmup=False) for _ in range(tries))
        if t < best:
            best_count, best = n, t
        elif t > 2 * best:
            break
    set_threads(best_count)
    return best_count


def confine_from_argv(argv):
    """Takes `--cpus N` out of `argv` and confines the process to processors 0 .. N-1. Call it before numpy,
    pyorlix or torch start threads: pyorlix sizes its worker pool from the processors it may run on, once."""
    if "--cpus" in argv:
        at = argv.index("--cpus")
        os.sched_setaffinity(0, set(range(int(argv[at + 1]))))
        del argv[at:at + 2]
    return len(os.sched_getaffinity(0))
