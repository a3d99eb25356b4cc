"""Matrix products through the Python surface of pyorlix beside numpy and torch (float64), in one process.

Run from the repository root after a build (torch is optional):
    PYTHONPATH=build/<dir>/python <a Python with torch> bench/matrix/run_vs_references.py [--quick]

Sections:
  quiet      square products 32 .. 2048, matrix x vector 4096 and 1024 (A @ v, and A.T @ v with the transpose a
             view of a row-major A), vector x matrix 4096 and 1024 (a one-row A), products of a few rows
             (2 x 400 x 500, 4 x 512 x 512, 7 x 1024 x 1024: a small batch through a layer, on one thread),
             x @ W.T (W's transpose a view, as a linear layer's forward reads it) at a transformer layer's
             shapes, at 128 and 256 and with a few rows (2 x 400 x 500, 4 x 512 x 512), batched [64,128,128],
             [16,256,256], [512,16,16], narrow outputs (x @ W.T with W of 1 .. 16 rows, a classifier
             head, and x @ W of a few columns): best and median of rounds
             in which pyorlix, numpy and torch take turns; the ratio is reference time / pyorlix time (above 1:
             pyorlix is faster).
  blocks     the same workloads, each library's rounds in a block of their own after a 0.25 s pause (the
             previous library's threads have gone back to sleep), two blocks per library: best and median
             ratios as above, free of the other libraries' threads still spinning on the cores after their
             calls (which the quiet section's taking turns does not avoid).
  load       1024 and 2048 while 8 busy processes compete: median under load / median quiet, for each library.
  interleave 60 products of 1024 taking turns, the libraries in every order in turn: median, p90, best and
             median/best of each library, and its median following each other library.
The load average is printed before and after: on a shared machine, compare only numbers of the same run.

With --references-park, numpy's and torch's thread pools go to sleep right after each call, as pyorlix's workers
do (OPENBLAS_THREAD_TIMEOUT=4, OMP_WAIT_POLICY=passive, set before they load): by default both keep their threads
spinning on every core for a while after a call, which slows whichever library runs next in the quiet and
interleave sections.
"""
import argparse
import itertools
import os
import statistics
import subprocess
import sys
import time

# Read by the references' thread pools when they load, so set before the imports below.
REFERENCES_PARK = {"OPENBLAS_THREAD_TIMEOUT": "4", "OMP_WAIT_POLICY": "passive"}
if "--references-park" in sys.argv[1:]:
    os.environ.update(REFERENCES_PARK)

import numpy as np

import pyorlix as px

try:
    import torch
except ImportError:  # optional reference
    torch = None


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


class Workload:
    """One product in the three libraries, built from the same numbers."""

    def __init__(self, name, a, b, transposed=False, transposed_b=False):
        """With `transposed`, the product is A.T @ B, A's transpose taken as a view of the row-major A in each
        library (a column-major left operand, as a layer's backward meets it in W.T @ g); with `transposed_b`, it
        is A @ B.T (a column-major right operand, as a layer's forward meets it in x @ W.T)."""
        self.name = name
        self.calls = {"pyorlix": None, "numpy": None}
        pa, pb = px.Tensor(a.tolist()), px.Tensor(b.tolist())
        self.calls["pyorlix"] = ((lambda: pa.T @ pb) if transposed else
                                 (lambda: pa @ pb.T) if transposed_b else (lambda: pa @ pb))
        # numpy and torch take a vector operand as it is (their matrix x vector form); pyorlix takes a column.
        na, nb = a, (b[:, 0].copy() if b.ndim == 2 and b.shape[1] == 1 else b)
        self.calls["numpy"] = ((lambda: na.T @ nb) if transposed else
                               (lambda: na @ nb.T) if transposed_b else (lambda: na @ nb))
        if torch is not None:
            ta, tb = torch.from_numpy(na), torch.from_numpy(nb)
            self.calls["torch"] = ((lambda: ta.T @ tb) if transposed else
                                   (lambda: ta @ tb.T) if transposed_b else (lambda: ta @ tb))
        self.check(a.T if transposed else a, b.T if transposed_b else b)

    def check(self, a, b):
        ours = np.array(self.calls["pyorlix"]().tolist())
        want = a @ b
        if not np.allclose(ours, want, rtol=1e-9, atol=1e-9):
            raise SystemExit(f"{self.name}: pyorlix result differs from numpy")


def workloads(quick):
    rng = np.random.default_rng(1)

    def u(*shape):
        return rng.uniform(-1, 1, shape)

    out = []
    for n in (32, 64, 128, 256, 512, 1024) + (() if quick else (2048,)):
        out.append(Workload(f"square {n}", u(n, n), u(n, n)))
    for n in (4096, 1024):
        out.append(Workload(f"matvec {n}", u(n, n), u(n, 1)))
    for n in (4096, 1024):
        out.append(Workload(f"matvec T {n}", u(n, n), u(n, 1), transposed=True))
    for n in (4096, 1024):
        out.append(Workload(f"vecmat {n}", u(1, n), u(n, n)))
    for m, k, n in ((2, 400, 500), (4, 512, 512), (7, 1024, 1024)):
        out.append(Workload(f"few rows {m}x{k}x{n}", u(m, k), u(k, n)))
    for m, k, n in ((2048, 512, 512), (2048, 512, 2048), (2048, 2048, 512), (256, 256, 256), (128, 128, 128),
                    (2, 400, 500), (4, 512, 512)):
        out.append(Workload(f"x W.T {m}x{k}x{n}", u(m, k), u(n, k), transposed_b=True))
    for b, n in ((64, 128), (16, 256), (512, 16)):
        out.append(Workload(f"batched [{b},{n},{n}]", u(b, n, n), u(b, n, n)))
    # Narrow outputs: a classifier head (x @ W.T with W [10, 256]), and x @ W of a few columns.
    for m, k, n in ((100, 256, 10), (100, 256, 3), (100, 256, 15), (8, 256, 10), (1, 256, 10), (100, 1024, 10),
                    (100, 256, 8), (100, 256, 16), (64, 256, 8), (512, 256, 8)):
        out.append(Workload(f"narrow x W.T {m}x{k}x{n}", u(m, k), u(n, k), transposed_b=True))
    for m, k, n in ((64, 64, 10), (100, 256, 7), (100, 16, 5), (100, 256, 8), (100, 256, 16), (64, 256, 8),
                    (512, 256, 8)):
        out.append(Workload(f"narrow x W {m}x{k}x{n}", u(m, k), u(k, n)))
    return out


def rounds_for(name):
    if name.startswith("square 2048"):
        return 5
    if name.startswith(("square 1024", "matvec 4096", "matvec T 4096", "vecmat 4096", "batched [16", "x W.T 2048")):
        return 15
    return 60


def print_header(title):
    print(f"\n{title}")
    print(f"{'workload':22}{'pyorlix ms':>11}{'numpy ms':>10}{'torch ms':>10}{'np/ours':>9}{'torch/ours':>11}"
          f"{'np/ours med':>12}{'torch/ours med':>15}")


def print_ratios(name, times):
    """Best times, and the ratios reference / pyorlix of the best and of the median times, of one workload."""
    best = {lib: min(t) for lib, t in times.items()}
    med = {lib: statistics.median(t) for lib, t in times.items()}
    tb = best.get("torch")
    line = f"{name:22}{best['pyorlix'] * 1e3:11.3f}{best['numpy'] * 1e3:10.3f}"
    line += f"{tb * 1e3:10.3f}" if tb else f"{'-':>10}"
    line += f"{best['numpy'] / best['pyorlix']:9.2f}"
    line += f"{tb / best['pyorlix']:11.2f}" if tb else f"{'-':>11}"
    line += f"{med['numpy'] / med['pyorlix']:12.2f}"
    line += f"{med['torch'] / med['pyorlix']:15.2f}" if tb else f"{'-':>15}"
    print(line, flush=True)


def quiet_section(ws):
    print_header("taking turns: the libraries alternate call by call")
    for w in ws:
        libs = list(w.calls)
        times = {lib: [] for lib in libs}
        for f in w.calls.values():
            f()  # warm-up
        for r in range(rounds_for(w.name)):
            for lib in libs[r % len(libs):] + libs[:r % len(libs)]:
                times[lib].append(timed(w.calls[lib]))
        print_ratios(w.name, times)


def blocks_section(ws, pause=0.25, blocks=2):
    print_header(f"in blocks: each library's rounds on their own after a {pause:.2f} s pause, {blocks} blocks each")
    for w in ws:
        libs = list(w.calls)
        times = {lib: [] for lib in libs}
        for _ in range(blocks):
            for lib in libs:
                f = w.calls[lib]
                time.sleep(pause)
                f()  # warm-up of the block
                times[lib].extend(timed(f) for _ in range(rounds_for(w.name)))
        print_ratios(w.name, times)


def medians(w, rounds):
    libs = list(w.calls)
    times = {lib: [] for lib in libs}
    for r in range(rounds):
        for lib in libs[r % len(libs):] + libs[:r % len(libs)]:
            times[lib].append(timed(w.calls[lib]))
    return {lib: statistics.median(t) for lib, t in times.items()}


def load_section(ws):
    chosen = [w for w in ws if w.name in ("square 1024", "square 2048")]
    if not chosen:
        return
    quiet = {w.name: medians(w, 9 if w.name == "square 1024" else 5) for w in chosen}
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(8)]
    try:
        time.sleep(0.5)
        loaded = {w.name: medians(w, 9 if w.name == "square 1024" else 5) for w in chosen}
    finally:
        for p in busy:
            p.kill()
        for p in busy:
            p.wait()
    print("\nwith 8 busy processes: median under load / median quiet (lower is better)")
    for w in chosen:
        cells = "  ".join(f"{lib} x{loaded[w.name][lib] / quiet[w.name][lib]:.2f}" for lib in w.calls)
        print(f"  {w.name:14}{cells}")


def interleave_section(ws):
    w = next((w for w in ws if w.name == "square 1024"), None)
    if w is None:
        return
    libs = list(w.calls)
    # A library's call right after another's meets that library's threads still spinning on the cores, and
    # how long they spin differs from library to library; so the rounds run the libraries in every order in
    # turn, each following each other library equally often, and each call is also filed by its predecessor.
    orders = list(itertools.permutations(libs))
    times = {lib: [] for lib in libs}
    after = {lib: {other: [] for other in libs if other != lib} for lib in libs}
    previous = None
    for r in range(60):
        for lib in orders[r % len(orders)]:
            t = timed(w.calls[lib])
            times[lib].append(t)
            if previous is not None and previous != lib:
                after[lib][previous].append(t)
            previous = lib
    print("\n60 interleaved 1024 products, every order in turn (ms): median, p90, best, median/best,"
          " and the median following each other library")
    for lib in libs:
        t = sorted(times[lib])
        med, p90, best = statistics.median(t), t[int(0.9 * (len(t) - 1))], t[0]
        cells = "".join(f"  after {other} {statistics.median(v) * 1e3:.2f}" for other, v in after[lib].items() if v)
        print(f"  {lib:8}{med * 1e3:9.2f}{p90 * 1e3:9.2f}{best * 1e3:9.2f}{med / best:9.2f}{cells}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="leave out 2048 and the load sections")
    ap.add_argument("--only", choices=["quiet", "blocks", "load", "interleave"])
    ap.add_argument("--match", action="append", help="only workloads whose name contains this text (repeatable)")
    ap.add_argument("--references-park", action="store_true",
                    help="numpy's and torch's threads sleep right after each call instead of spinning")
    args = ap.parse_args()
    if args.references_park:
        print("references park after each call: " + ", ".join(f"{k}={v}" for k, v in REFERENCES_PARK.items()))
    print(f"cores {os.cpu_count()}, numpy {np.__version__}, torch {torch.__version__ if torch else 'absent'}"
          f"{', torch threads %d' % torch.get_num_threads() if torch else ''}")
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    ws = workloads(args.quick)
    if args.match:
        ws = [w for w in ws if any(m in w.name for m in args.match)]
    if args.only in (None, "quiet"):
        quiet_section(ws)
    if args.only in (None, "blocks"):
        blocks_section(ws)
    if not args.quick and args.only in (None, "load"):
        load_section(ws)
    if args.only in (None, "interleave"):
        interleave_section(ws)
    print("\nload average after:  %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
