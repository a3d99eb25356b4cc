#!/usr/bin/env python3
"""Shape, selection and structure workloads: pyorlix, numpy and torch (CPU, float64) in one process.

Usage: PYTHONPATH=<build>/python <a Python with torch> run.py [bench_shape binary] [--reps N]
Prints each library's best time and the ratios reference / pyorlix (> 1 means pyorlix is faster). torch is
optional (the column reads n/a without it); it is timed with its default thread count and with one thread, and
the faster of the two is reported (some of its kernels, cat among them, run far slower threaded on this VM). einsum runs through pyorlix.einsum when the module has it, otherwise
through the native program given as the first argument (orlix_autograd::einsum3, the path the function takes).
"""
import argparse
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
from timing import best_of  # noqa: E402

import pyorlix as px  # noqa: E402

try:
    import torch  # noqa: E402
except ImportError:  # pragma: no cover - torch lives only in the benchmark environment
    torch = None


def workloads(rng):
    """name -> (pyorlix callable, numpy callable, torch callable or None)."""
    out = {}
    n = 4096
    base = rng.standard_normal((n, n))
    pb, tb = px.Tensor(base.tolist()), None
    if torch is not None:
        tb = torch.from_numpy(base.copy())
    # A view costs a fraction of a microsecond: 1,000 calls per timing, the shape argument built once.
    flat = [n * n]

    def thousand(f):
        def run():
            for _ in range(1000):
                f()
        return run

    out["reshape 4096x4096 (x1000)"] = (thousand(lambda: px.reshape(pb, flat)), thousand(lambda: base.reshape(flat)),
                                        thousand(lambda: tb.reshape(flat)) if tb is not None else None)
    out["permute+contiguous 4096x4096"] = (
        lambda: px.reshape(px.permute(pb, [1, 0]), [n * n]),
        lambda: np.ascontiguousarray(base.T),
        (lambda: tb.permute(1, 0).contiguous()) if tb is not None else None)
    out["tril 4096x4096"] = (lambda: px.tril(pb), lambda: np.tril(base),
                             (lambda: torch.tril(tb)) if tb is not None else None)

    parts = [rng.standard_normal((100, 1000)) for _ in range(100)]
    pp = [px.Tensor(p.tolist()) for p in parts]
    tp = [torch.from_numpy(p.copy()) for p in parts] if torch is not None else None
    out["cat of 100 [100,1000]"] = (lambda: px.cat(pp, 0), lambda: np.concatenate(parts, 0),
                                    (lambda: torch.cat(tp, 0)) if tp is not None else None)

    src = rng.standard_normal((1000, 100))
    idx = rng.integers(0, 1000, size=10**6)
    ps, pi = px.Tensor(src.tolist()), px.Tensor(idx.astype(np.float64).tolist())
    ts, ti = (torch.from_numpy(src.copy()), torch.from_numpy(idx.copy())) if torch is not None else (None, None)
    out["index_select 1e6 rows of [1000]"] = (
        lambda: px.index_select(px.reshape(ps, [100000]), 0, pi), lambda: src.reshape(-1)[idx],
        (lambda: torch.index_select(ts.reshape(-1), 0, ti)) if ts is not None else None)
    gsrc = rng.standard_normal((1000, 1000))
    gidx = rng.integers(0, 1000, size=(1000, 1000))
    pg, pgi = px.Tensor(gsrc.tolist()), px.Tensor(gidx.astype(np.float64).tolist())
    tg, tgi = (torch.from_numpy(gsrc.copy()), torch.from_numpy(gidx.copy())) if torch is not None else (None, None)
    out["gather 1e6 along dim 1"] = (lambda: px.gather(pg, 1, pgi), lambda: np.take_along_axis(gsrc, gidx, 1),
                                     (lambda: torch.gather(tg, 1, tgi)) if tg is not None else None)

    out["randn 1e7"] = (lambda: px.randn([10**7]), lambda: rng.standard_normal(10**7),
                        (lambda: torch.randn(10**7, dtype=torch.float64)) if torch is not None else None)

    a, b = rng.standard_normal((64, 128, 128)), rng.standard_normal((64, 128, 128))
    pa, pbb = px.Tensor(a.tolist()), px.Tensor(b.tolist())
    ta, tbb = (torch.from_numpy(a.copy()), torch.from_numpy(b.copy())) if torch is not None else (None, None)
    ours = (lambda: px.einsum("bij,bjk->bik", [pa, pbb])) if hasattr(px, "einsum") else None
    out["einsum bij,bjk->bik 64x128x128"] = (ours, lambda: np.einsum("bij,bjk->bik", a, b),
                                             (lambda: torch.einsum("bij,bjk->bik", ta, tbb)) if ta is not None else None)
    return out


def torch_best(reps, f):
    threads = torch.get_num_threads()
    try:
        best = best_of(reps, f)
        torch.set_num_threads(1)
        return min(best, best_of(reps, f))
    finally:
        torch.set_num_threads(threads)


def native_times(program):
    if not program:
        return {}
    lines = subprocess.run([program], check=True, capture_output=True, text=True).stdout.strip().splitlines()
    return {name.replace("_", " "): float(t) for name, t in (line.rsplit(" ", 1) for line in lines)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("native", nargs="?", default=None)
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    native = native_times(args.native)
    rng = np.random.default_rng(1)
    print(f"{'workload':<36}{'pyorlix ms':>12}{'numpy ms':>10}{'torch ms':>10}{'np/ours':>9}{'torch/ours':>11}")
    for name, (ours, ref_np, ref_torch) in workloads(rng).items():
        t_ours = best_of(args.reps, ours) if ours is not None else native.get(name)
        t_np = best_of(args.reps, ref_np)
        t_torch = torch_best(args.reps, ref_torch) if ref_torch is not None else None
        fmt = lambda t: f"{t * 1e3:.3f}" if t is not None else "n/a"  # noqa: E731
        ratio = lambda ref: f"{ref / t_ours:.2f}" if ref is not None and t_ours else "n/a"  # noqa: E731
        print(f"{name:<36}{fmt(t_ours):>12}{fmt(t_np):>10}{fmt(t_torch):>10}{ratio(t_np):>9}{ratio(t_torch):>11}")


if __name__ == "__main__":
    main()
