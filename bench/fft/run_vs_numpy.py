"""pyorlix.fft / ifft against numpy.fft in one session, and the C++ program against FFTW; prints ratios.

usage: PYTHONPATH=<build>/python run_vs_numpy.py [--bench BENCH_FFT_BINARY] [--rounds R]

For each length the two libraries take turns for R rounds and keep their best times (so load from other processes
hits both alike). Ratio = numpy time / pyorlix time: above 1 means pyorlix is faster. Lengths: the powers of two
2^6 .. 2^20, every length of the codelet table and lengths of the other routes (360, 1000, 10007, 65537, 3^8*5,
2*3*5*7*11*13, 3*2^17). With --bench, the binary's "n ostrel fftw" lines are printed as
ostrel / FFTW ratios (below 1.5 is the goal).
"""
import argparse
import os
import subprocess
import sys

import numpy as np

import pyorlix as px

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
from timing import best_of  # noqa: E402

CODELET_LENGTHS = list(range(3, 57)) + [58, 60, 62, 63, 72, 81, 96, 99, 108, 112, 120, 121, 126, 144, 154, 168, 180,
                                         189, 222, 242, 246, 259, 275, 280, 296, 363, 400, 484]
POWERS = [1 << k for k in range(6, 21)]
# Lengths of the other routes: mixed radix, primes (Rader), prime-factor splits, large composites.
OTHERS = [360, 1000, 10007, 65537, 3 ** 8 * 5, 2 * 3 * 5 * 7 * 11 * 13, 3 * 2 ** 17]


def reps_for(n):
    return 2000 if n <= 4096 else (200 if n <= 65536 else 20)


def time_pair(n, rounds):
    x = np.random.default_rng(n).uniform(-1, 1, n)
    t = px.Tensor(x.tolist())
    c = px.fft(t)
    spec = np.fft.fft(x)
    best = {"ours_fft": np.inf, "np_fft": np.inf, "ours_ifft": np.inf, "np_ifft": np.inf}
    r = reps_for(n)
    for _ in range(rounds):
        best["ours_fft"] = min(best["ours_fft"], best_of(r, lambda: px.fft(t)))
        best["np_fft"] = min(best["np_fft"], best_of(r, lambda: np.fft.fft(x)))
        best["ours_ifft"] = min(best["ours_ifft"], best_of(r, lambda: px.ifft(c)))
        best["np_ifft"] = min(best["np_ifft"], best_of(r, lambda: np.fft.ifft(spec).real))
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print(f"{'n':>8} {'fft us':>10} {'numpy us':>10} {'ratio':>7} {'ifft us':>10} {'numpy us':>10} {'ratio':>7}")
    worst = np.inf
    for n in POWERS + CODELET_LENGTHS + OTHERS:
        b = time_pair(n, args.rounds)
        rf = b["np_fft"] / b["ours_fft"]
        ri = b["np_ifft"] / b["ours_ifft"]
        worst = min(worst, rf, ri)
        print(f"{n:>8} {b['ours_fft'] * 1e6:>10.2f} {b['np_fft'] * 1e6:>10.2f} {rf:>7.2f} "
              f"{b['ours_ifft'] * 1e6:>10.2f} {b['np_ifft'] * 1e6:>10.2f} {ri:>7.2f}")
    print(f"lowest numpy/pyorlix ratio: {worst:.2f}")
    if args.bench:
        print(f"\n{'n':>8} {'ostrel us':>10} {'fftw us':>10} {'ostrel/fftw':>12}")
        lengths = [str(n) for n in POWERS + OTHERS]
        out = subprocess.run([args.bench, "-n"] + lengths, check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            n, ours, fftw = line.split()
            print(f"{int(n):>8} {float(ours) * 1e6:>10.3f} {float(fftw) * 1e6:>10.3f} {float(ours) / float(fftw):>12.2f}")
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
