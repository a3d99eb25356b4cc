"""Layer forward + backward against torch (float64, CPU), measured in one run.

Run from the repository root after a build, with the benchmark environment's interpreter (it has torch):
    PYTHONPATH=build/<dir>/python <a Python with torch> bench/layers/run_vs_torch.py [repeats]

Workloads:
  linear     Linear(1024, 1024) on a [256, 1024] batch, forward and backward (weight, bias and input gradients)
  lstm_cell  one LSTMCell step, batch 64, input and hidden 512, forward and backward of h' + c'
  embedding  an Embedding(100000, 16) lookup of 10^6 indices ([1000, 1000]), forward alone and forward +
             backward
Both sides start from the same values; the backward seeds ones. The table shows the best time of each and the
ratio pyorlix / torch (below 1 means pyorlix is faster). Run it several times on a busy machine and report the
ranges.
"""
import os
import sys

import numpy as np

import pyorlix as px

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
from timing import best_of  # noqa: E402

import torch  # noqa: E402

RNG = np.random.default_rng(7)


def px_tensor(a, requires_grad=False):
    return px.Tensor(a.tolist(), requires_grad=requires_grad)


def th_tensor(a, requires_grad=False):
    return torch.tensor(a, dtype=torch.float64, requires_grad=requires_grad)


def set_param(p, a):
    p.data = px_tensor(a)


# ---- workloads: each returns (pyorlix callable, torch callable) ------------------------------------------------

def linear():
    w, b = RNG.uniform(-0.05, 0.05, (1024, 1024)), RNG.uniform(-0.05, 0.05, 1024)
    x = RNG.uniform(-1, 1, (256, 1024))
    layer = px.Linear(1024, 1024)
    set_param(layer.weight, w)
    set_param(layer.bias, b)
    px_x = px_tensor(x, True)
    tl = torch.nn.Linear(1024, 1024, dtype=torch.float64)
    with torch.no_grad():
        tl.weight.copy_(th_tensor(w))
        tl.bias.copy_(th_tensor(b))
    th_x = th_tensor(x, True)
    seed = torch.ones(256, 1024, dtype=torch.float64)

    def run_px():
        layer.forward(px_x).backward()

    def run_th():
        tl(th_x).backward(seed)

    return run_px, run_th


def lstm_cell():
    n, d, h = 64, 512, 512
    w_ih, w_hh = RNG.uniform(-0.05, 0.05, (4 * h, d)), RNG.uniform(-0.05, 0.05, (4 * h, h))
    b_ih, b_hh = RNG.uniform(-0.05, 0.05, 4 * h), RNG.uniform(-0.05, 0.05, 4 * h)
    x, h0, c0 = RNG.uniform(-1, 1, (n, d)), RNG.uniform(-1, 1, (n, h)), RNG.uniform(-1, 1, (n, h))
    cell = px.LSTMCell(d, h)
    for p, a in zip(cell.parameters(), (w_ih, w_hh, b_ih, b_hh)):
        set_param(p, a)
    px_in = [px_tensor(a, True) for a in (x, h0, c0)]
    tc = torch.nn.LSTMCell(d, h, dtype=torch.float64)
    with torch.no_grad():
        for p, a in zip((tc.weight_ih, tc.weight_hh, tc.bias_ih, tc.bias_hh), (w_ih, w_hh, b_ih, b_hh)):
            p.copy_(th_tensor(a))
    th_in = [th_tensor(a, True) for a in (x, h0, c0)]
    seed = torch.ones(n, h, dtype=torch.float64)

    def run_px():
        h1, c1 = cell.step(*px_in)
        (h1 + c1).backward()

    def run_th():
        h1, c1 = tc(th_in[0], (th_in[1], th_in[2]))
        (h1 + c1).backward(seed)

    return run_px, run_th


def embedding_pair():
    v, e = 100_000, 16
    table = RNG.uniform(-1, 1, (v, e))
    idx = RNG.integers(0, v, (1000, 1000))
    layer = px.Embedding(v, e)
    set_param(layer.weight, table)
    px_idx = px_tensor(idx.astype(np.float64))
    te = torch.nn.Embedding(v, e, dtype=torch.float64)
    with torch.no_grad():
        te.weight.copy_(th_tensor(table))
    th_idx = torch.tensor(idx, dtype=torch.int64)
    seed = torch.ones(1000, 1000, e, dtype=torch.float64)
    return layer, px_idx, te, th_idx, seed


def embedding_forward():
    layer, px_idx, te, th_idx, _ = embedding_pair()

    def run_px():
        with px.no_grad():
            layer.forward(px_idx)

    def run_th():
        with torch.no_grad():
            te(th_idx)

    return run_px, run_th


def embedding_backward():
    layer, px_idx, te, th_idx, seed = embedding_pair()

    def run_px():
        layer.forward(px_idx).backward()

    def run_th():
        te(th_idx).backward(seed)

    return run_px, run_th


WORKLOADS = [
    ("linear fwd+bwd [256,1024]x[1024,1024]", linear),
    ("lstm_cell step fwd+bwd b64 h512", lstm_cell),
    ("embedding lookup 1e6 idx (fwd)", embedding_forward),
    ("embedding lookup 1e6 idx (fwd+bwd)", embedding_backward),
]


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    torch.set_num_threads(os.cpu_count() or 1)
    print(f"{'workload':42s} {'pyorlix ms':>11s} {'torch ms':>9s} {'px/torch':>9s}")
    for name, make in WORKLOADS:
        run_px, run_th = make()
        # Alternating single timings, so both sides meet the same load on a shared machine.
        t_px, t_th = float("inf"), float("inf")
        for _ in range(reps):
            t_th = min(t_th, best_of(1, run_th))
            t_px = min(t_px, best_of(1, run_px))
        print(f"{name:42s} {t_px * 1e3:11.2f} {t_th * 1e3:9.2f} {t_px / t_th:9.2f}")


if __name__ == "__main__":
    main()
