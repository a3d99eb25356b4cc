"""Reductions, scans, sorting and top-k against numpy and torch (float64, CPU), measured in one run.

Run from the repository root after a build, with the benchmark environment's interpreter (it has torch):
    PYTHONPATH=build/<dir>/python <a Python with torch> bench/reductions/run_vs_references.py [repeats]

Workloads (X is a 4096 x 4096 matrix of standard normal values):
  sum/mean/max axis a   the reduction of X along axis a (the axis removed; max_axis keeps it, which costs nothing)
  var axis 1            the unbiased variance along the last axis
  cumsum axis a         the prefix sums of X along axis a
  sort 1e6              values and positions of one row of 10^6 (numpy: argsort, stable, then the values)
  sort 1000x1000        the same for 1,000 rows of 1,000 along the last axis
  topk 10 of 1000x1e4   the 10 largest of each of 1,000 rows of 10^4, in order, with their positions
                        (numpy: argpartition, then the order of the 10)
  sum backward          the reverse pass of sum(X) into the gradient of X (numpy: adding the broadcast 1 into a
                        zero gradient)
Every side returns what the pyorlix call returns (values and positions where pyorlix returns both). The table shows
the best time of each and the ratios pyorlix / numpy and pyorlix / torch (below 1 means pyorlix is faster). Run it
several times on a busy machine and report the ranges.
"""
import os
import sys

import numpy as np

import pyorlix as px

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
from timing import best_interleaved  # noqa: E402

try:
    import torch
except ImportError:  # optional reference
    torch = None


def workloads(rng):
    x = rng.standard_normal((4096, 4096))
    t = px.Tensor(x)
    tt = torch.from_numpy(x) if torch is not None else None
    out = []
    for axis in (0, 1):
        out.append((f"sum axis {axis}", lambda a=axis: px.sum_axis(t, a), lambda a=axis: x.sum(axis=a),
                    lambda a=axis: tt.sum(dim=a)))
        out.append((f"mean axis {axis}", lambda a=axis: px.mean_axis(t, a), lambda a=axis: x.mean(axis=a),
                    lambda a=axis: tt.mean(dim=a)))
        out.append((f"max axis {axis}", lambda a=axis: px.max_axis(t, a), lambda a=axis: x.max(axis=a),
                    lambda a=axis: tt.amax(dim=a)))
    out.append(("var axis 1", lambda: px.var(t, axis=1), lambda: x.var(axis=1, ddof=1), lambda: tt.var(dim=1)))
    for axis in (1, 0):
        out.append((f"cumsum axis {axis}", lambda a=axis: px.cumsum(t, a), lambda a=axis: np.cumsum(x, axis=a),
                    lambda a=axis: torch.cumsum(tt, dim=a)))

    def np_sort(v):
        i = np.argsort(v, axis=-1, kind="stable")
        return np.take_along_axis(v, i, -1), i

    s1 = rng.standard_normal(1_000_000)
    ts1, tts1 = px.Tensor(s1), torch.from_numpy(s1) if torch is not None else None
    out.append(("sort 1e6", lambda: px.sort(ts1), lambda: np_sort(s1), lambda: torch.sort(tts1, stable=True)))
    s2 = rng.standard_normal((1000, 1000))
    ts2, tts2 = px.Tensor(s2), torch.from_numpy(s2) if torch is not None else None
    out.append(("sort 1000x1000", lambda: px.sort(ts2, 1), lambda: np_sort(s2),
                lambda: torch.sort(tts2, dim=1, stable=True)))

    k = 10
    s3 = rng.standard_normal((1000, 10_000))
    ts3, tts3 = px.Tensor(s3), torch.from_numpy(s3) if torch is not None else None

    def np_topk():
        part = np.argpartition(-s3, k, axis=1)[:, :k]
        vals = np.take_along_axis(s3, part, 1)
        order = np.argsort(-vals, axis=1, kind="stable")
        return np.take_along_axis(vals, order, 1), np.take_along_axis(part, order, 1)

    out.append(("topk 10 of 1000x1e4", lambda: px.topk(ts3, k, 1), np_topk, lambda: torch.topk(tts3, k, dim=1)))

    g = np.zeros_like(x)
    leaf = px.Tensor(x, requires_grad=True)
    tleaf = torch.from_numpy(x.copy()).requires_grad_(True) if torch is not None else None
    y = px.sum(leaf)

    def np_sum_backward():
        np.add(g, 1.0, out=g)

    def torch_sum_backward():
        tleaf.grad = None
        tleaf.sum().backward()

    out.append(("sum backward", lambda: y.backward(), np_sum_backward, torch_sum_backward))
    return out


def check_agreement():
    """The three sides compute the same values (small sizes)."""
    rng = np.random.default_rng(1)
    x = np.round(rng.standard_normal((7, 9)) * 2)
    t = px.Tensor(x)
    v, i = px.sort(t, 1)
    ref = np.argsort(x, axis=1, kind="stable")
    assert (np.array(i.tolist()) == ref).all()
    assert np.allclose(np.array(px.var(t, axis=1).tolist()), x.var(axis=1, ddof=1), rtol=1e-13)
    assert np.array(px.cumsum(t, 0).tolist()).tolist() == np.cumsum(x, axis=0).tolist()
    if torch is not None:
        tv, ti = torch.topk(torch.from_numpy(x), 3, dim=1)
        assert np.array(px.topk(t, 3, 1)[0].tolist()).tolist() == tv.numpy().tolist()


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    check_agreement()
    rng = np.random.default_rng(0)
    print(f"{'workload':22s} {'pyorlix ms':>11s} {'numpy ms':>9s} {'torch ms':>9s} {'/numpy':>7s} {'/torch':>7s}")
    for name, ours, ref_np, ref_torch in workloads(rng):
        sides = [ours, ref_np, ref_torch if torch is not None else None]
        for f in sides:
            if f is not None:
                f()  # warm-up
        best = best_interleaved(reps, sides)
        t_ours, t_np, t_torch = (b * 1e3 for b in best)
        r_torch = f"{t_ours / t_torch:7.2f}" if torch is not None else "    n/a"
        print(f"{name:22s} {t_ours:11.2f} {t_np:9.2f} {t_torch:9.2f} {t_ours / t_np:7.2f} {r_torch}", flush=True)


if __name__ == "__main__":
    main()
