"""pyorlix.fft against numpy.fft on large lengths with large prime factors: time and peak memory, as ratios.

usage: PYTHONPATH=<build>/python run_large_lengths.py [--rounds R] [--calls C] [--extended] [--lengths N ...]

Every measurement runs in a fresh Python process that makes a random input of n float64 values (each library with
its own generator: pyorlix.rand, numpy's default_rng), transforms it C times (default 2) and reports the wall time
of the first call (a fresh process: tables and caches are built on it), of the fastest later call, and the peak
resident memory of the process (VmHWM; the interpreter, the module and the input included). The two libraries take
turns, length by length, for R rounds (default 3), so load from other processes hits both alike; only one process
runs at a time, since the largest lengths need several GB (numpy's up to 11 GB at 2^26).

Printed per length: best and median times of both sides, the time ratio numpy / pyorlix (above 1: pyorlix is
faster) of the first and of the later calls, and the peak-memory ratio pyorlix / numpy (below 1.5 is the goal).

Default lengths: primes just above 2^24 and 2^25 and just below 2^26 (the padded convolution of a prime p has the
power-of-two length M >= 2p - 3: 2^26, 2^27 and 2^27), composites with one large prime factor (2 p and 15 p near
2^24, 2 p near 2^26, 3^5 p), products of two large primes (near 2^24, and a coprime pair near 2^13 x 2^13 at
2^26), prime powers (4099^2 and 257^3 near 2^24, 2039^2, whose prime transforms are the longest direct sums), and
the controls 2^24 and the prime 1,000,003. numpy transforms the prime powers by passes over the prime factor, so
4099^2 takes it about 90 s a call.

--extended adds lengths near 2^26 on which numpy takes minutes a call (8191^2 about 12 minutes, 2 x 4099^2 about
2.5, 401^3 about 1) or over 11 GB (the products); best run one at a time with one round and one call, e.g.
    run_large_lengths.py --rounds 1 --calls 1 --lengths 67092481
(with one call the later-call columns print nan).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

DEFAULT_LENGTHS = [
    1_000_003,           # prime, control
    1 << 24,             # power of two, control
    16_777_259,          # prime 2^24 + 43
    2 * 8_388_617,       # 2 p, p prime just above 2^23
    15 * 1_118_483,      # 15 p
    243 * 69_031,        # 3^5 p
    4_093 * 4_099,       # two large primes near 2^24
    4_099 ** 2,          # prime square near 2^24
    257 ** 3,            # prime cube near 2^24
    2_039 ** 2,          # prime square, the longest direct sums of a prime length
    33_554_467,          # prime 2^25 + 35
    2 * 33_554_393,      # 2 p, p prime just below 2^25
    67_108_859,          # prime 2^26 - 5
    8_179 * 8_191,       # coprime pair near 2^13 x 2^13
]

EXTENDED_LENGTHS = [
    8_191 ** 2,          # prime square just below 2^26
    401 ** 3,            # prime cube near 2^26
    2 * 4_099 ** 2,      # 2 q^2 (prime-factor columns of a prime square)
    8_191 * 8_209,       # two large primes just above 2^26
    243 * 276_151,       # 3^5 p near 2^26
]


def peak_rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def child(lib, n, calls):
    if lib == "numpy":
        import numpy as np

        x = np.random.default_rng(n).uniform(-1.0, 1.0, n)
        run = lambda: np.fft.fft(x)  # noqa: E731
    else:
        import pyorlix as px

        x = px.rand([n])
        run = lambda: px.fft(x)  # noqa: E731
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        y = run()
        times.append(time.perf_counter() - t0)
        del y
    print(f"{times[0]!r} {min(times[1:]) if len(times) > 1 else float('nan')!r} {peak_rss_bytes()}")


def measure(lib, n, calls):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", lib, str(n), str(calls)],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1]), int(out[2])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--calls", type=int, default=2)
    ap.add_argument("--lengths", type=int, nargs="*", default=None)
    ap.add_argument("--extended", action="store_true", help="also the lengths of EXTENDED_LENGTHS")
    ap.add_argument("--child", nargs=3, metavar=("LIB", "N", "CALLS"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]))
        return
    lengths = args.lengths if args.lengths is not None else DEFAULT_LENGTHS
    if args.extended:
        lengths = lengths + EXTENDED_LENGTHS
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print(f"{'n':>11} | {'first call s':>25} {'ratio':>11} | {'later calls s':>25} {'ratio':>11} | "
          f"{'peak GB':>13} {'ratio':>11}")
    print(f"{'':>11} | {'ours best/med':>12} {'numpy':>12} {'best  med':>11} | {'ours best/med':>12} {'numpy':>12} "
          f"{'best  med':>11} | {'ours':>6} {'numpy':>6} {'best  med':>11}")
    for n in lengths:
        ours, ref = [], []
        for _ in range(args.rounds):
            ref.append(measure("numpy", n, args.calls))
            ours.append(measure("pyorlix", n, args.calls))

        def col(side, i):
            return [r[i] for r in side]

        def ratios(i, invert=False):
            a, b = col(ref, i), col(ours, i)
            if invert:  # memory: ours / numpy, smaller is better
                return min(b) / min(a), statistics.median(b) / statistics.median(a)
            return min(a) / min(b), statistics.median(a) / statistics.median(b)

        f_best, f_med = ratios(0)
        l_best, l_med = (ratios(1) if args.calls > 1 else (float("nan"),) * 2)
        m_best, m_med = ratios(2, invert=True)
        print(f"{n:>11} | {min(col(ours, 0)):>5.2f}/{statistics.median(col(ours, 0)):<6.2f} "
              f"{min(col(ref, 0)):>5.2f}/{statistics.median(col(ref, 0)):<6.2f} {f_best:>5.2f} {f_med:>5.2f} | "
              f"{min(col(ours, 1)):>5.2f}/{statistics.median(col(ours, 1)):<6.2f} "
              f"{min(col(ref, 1)):>5.2f}/{statistics.median(col(ref, 1)):<6.2f} {l_best:>5.2f} {l_med:>5.2f} | "
              f"{statistics.median(col(ours, 2)) / 1e9:>6.2f} {statistics.median(col(ref, 2)) / 1e9:>6.2f} "
              f"{m_best:>5.2f} {m_med:>5.2f}", flush=True)
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
