"""Loss forward + backward against numpy and torch (float64, CPU), measured in one run.

Run from the repository root after a build, with the benchmark environment's interpreter (it has torch):
    PYTHONPATH=build/<dir>/python <a Python with torch> bench/losses/run_vs_references.py [repeats]

Workloads:
  mse            10^7 elements (a [10^4, 10^3] prediction and target)
  cross_entropy  [10^5, 100] logits with one class label per row
  ctc            T=200, N=32, C=50, target length 30 per sample
Each side computes the mean loss and the gradient of every input that requires one: pyorlix and torch through
their reverse passes, numpy by the closed-form gradients (CTC in numpy is the same log-space recursion written
with vectorised states). The table shows the best time of each and the ratios pyorlix / numpy and pyorlix /
torch (below 1 means pyorlix is faster). Run it several times on a busy machine and report the ranges.
"""
import os
import sys

import numpy as np

import pyorlix as px

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
from timing import best_interleaved  # noqa: E402

try:
    import torch
    import torch.nn.functional as F
except ImportError:  # optional reference
    torch = None


# ---- numpy sides --------------------------------------------------------------------------------------------

def np_mse(p, t):
    d = p - t
    loss = np.mean(d * d)
    g = d * (2.0 / d.size)
    return loss, g, -g


def np_cross_entropy(x, y):
    m = x.max(axis=1, keepdims=True)
    e = np.exp(x - m)
    s = e.sum(axis=1, keepdims=True)
    rows = np.arange(x.shape[0])
    loss = np.mean(np.log(s[:, 0]) + m[:, 0] - x[rows, y])
    g = e / s
    g[rows, y] -= 1.0
    g /= x.shape[0]
    return loss, g


def np_logsumexp2(a, b):
    m = np.maximum(a, b)
    m = np.where(np.isfinite(m), m, 0.0)
    return m + np.log(np.exp(a - m) + np.exp(b - m))


def np_ctc(lp, targets, lengths):
    """Per sample: alpha/beta over the extended labels with the states as a vector; gradient -posterior / (L N)."""
    t_len, n, c = lp.shape
    grad = np.zeros_like(lp)
    total = 0.0
    o = 0
    neg = -np.inf
    for b in range(n):
        ln = lengths[b]
        labels = targets[o:o + ln]
        o += ln
        ext = np.zeros(2 * ln + 1, dtype=np.int64)
        ext[1::2] = labels
        s_len = ext.size
        skip = np.zeros(s_len, dtype=bool)
        skip[2:] = ext[2:] != ext[:-2]
        em = lp[:, b, :][:, ext]
        alpha = np.full((t_len, s_len), neg)
        alpha[0, :2] = em[0, :2]
        for t in range(1, t_len):
            prev = alpha[t - 1]
            a = prev.copy()
            a[1:] = np_logsumexp2(a[1:], prev[:-1])
            a[2:] = np.where(skip[2:], np_logsumexp2(a[2:], prev[:-2]), a[2:])
            alpha[t] = a + em[t]
        beta = np.full((t_len, s_len), neg)
        beta[-1, -2:] = 0.0
        for t in range(t_len - 2, -1, -1):
            nxt = beta[t + 1] + em[t + 1]
            v = nxt.copy()
            v[:-1] = np_logsumexp2(v[:-1], nxt[1:])
            v[:-2] = np.where(skip[2:], np_logsumexp2(v[:-2], nxt[2:]), v[:-2])
            beta[t] = v
        log_p = np_logsumexp2(alpha[-1, -1], alpha[-1, -2])
        total += -log_p / ln
        post = np.exp(alpha + beta - log_p)
        g = np.zeros((t_len, c))
        np.add.at(g, (slice(None), ext), post)
        grad[:, b, :] = -g / (ln * n)
    return total / n, grad


# ---- workloads ------------------------------------------------------------------------------------------------
# The leaves are made once, outside the timed calls, on every side; their gradients accumulate across repeats
# alike.

def leaf(values):
    return torch.from_numpy(values.copy()).requires_grad_() if torch is not None else None


def torch_labels(y):
    return torch.from_numpy(y) if torch is not None else None


def mse_workload(rng):
    p = rng.standard_normal((10_000, 1_000))
    t = rng.standard_normal((10_000, 1_000))

    a, b = px.Tensor(p, requires_grad=True), px.Tensor(t, requires_grad=True)
    ta, tb = leaf(p), leaf(t)

    def ours():
        px.mse_loss(a, b).backward()

    def ref_torch():
        F.mse_loss(ta, tb).backward()

    return "mse 10^7", ours, lambda: np_mse(p, t), ref_torch


def cross_entropy_workload(rng):
    x = rng.standard_normal((100_000, 100)) * 3.0
    y = rng.integers(0, 100, size=100_000)
    labels = y.tolist()

    a, ta, ty = px.Tensor(x, requires_grad=True), leaf(x), torch_labels(y)

    def ours():
        px.cross_entropy_loss(a, labels).backward()

    def ref_torch():
        F.cross_entropy(ta, ty).backward()

    return "cross_entropy [1e5,100]", ours, lambda: np_cross_entropy(x, y), ref_torch


def ctc_workload(rng):
    t_len, n, c, ln = 200, 32, 50, 30
    logits = rng.standard_normal((t_len, n, c))
    lp = logits - np.log(np.exp(logits).sum(axis=2, keepdims=True))
    targets = rng.integers(1, c, size=n * ln)
    flat = targets.tolist()
    in_lens, tg_lens = [t_len] * n, [ln] * n

    a, ta = px.Tensor(lp, requires_grad=True), leaf(lp)
    if torch is not None:
        tt, ti, tl = torch.from_numpy(targets).view(n, ln), torch.tensor(in_lens), torch.tensor(tg_lens)

    def ours():
        px.ctc_loss(a, flat, in_lens, tg_lens).backward()

    def ref_torch():
        # torch divides each sample's loss by its target length and averages, as pyorlix does.
        F.ctc_loss(ta, tt, ti, tl, blank=0, reduction="mean", zero_infinity=False).backward()

    return "ctc T200 N32 C50 L30", ours, lambda: np_ctc(lp, targets, tg_lens), ref_torch


def check_agreement():
    """The three sides compute the same values (small sizes)."""
    rng = np.random.default_rng(1)
    x = rng.standard_normal((7, 5))
    y = rng.integers(0, 5, size=7)
    a = px.Tensor(x, requires_grad=True)
    loss = px.cross_entropy_loss(a, y.tolist())
    loss.backward()
    ref_loss, ref_grad = np_cross_entropy(x, y)
    assert abs(loss.tolist()[0] - ref_loss) < 1e-12
    assert np.allclose(np.array(a.grad.tolist()), ref_grad, atol=1e-14)
    lp = np.log(rng.dirichlet(np.ones(4), size=(9, 2)))
    tg = [1, 2, 3, 3, 1]
    a = px.Tensor(lp, requires_grad=True)
    loss = px.ctc_loss(a, tg, [9, 9], [3, 2])
    loss.backward()
    ref_loss, ref_grad = np_ctc(lp, np.array(tg), [3, 2])
    assert abs(loss.tolist()[0] - ref_loss) < 1e-10
    assert np.allclose(np.array(a.grad.tolist()), ref_grad, atol=1e-12)


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    check_agreement()
    rng = np.random.default_rng(0)
    print(f"{'workload':26s} {'pyorlix ms':>11s} {'numpy ms':>9s} {'torch ms':>9s} {'/numpy':>7s} {'/torch':>7s}")
    for make in (mse_workload, cross_entropy_workload, ctc_workload):
        name, ours, ref_np, ref_torch = make(rng)
        try:
            ours()
        except AttributeError:
            print(f"{name:26s} (not in pyorlix yet)")
            continue
        best = best_interleaved(reps, [ours, ref_np, ref_torch if torch is not None else None])
        t_ours, t_np, t_torch = (b * 1e3 for b in best)
        r_torch = f"{t_ours / t_torch:7.2f}" if torch is not None else "    n/a"
        print(f"{name:26s} {t_ours:11.2f} {t_np:9.2f} {t_torch:9.2f} {t_ours / t_np:7.2f} {r_torch}")


if __name__ == "__main__":
    main()
