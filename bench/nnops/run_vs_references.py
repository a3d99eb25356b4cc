"""Forward + backward of the neural-network nodes against numpy and torch (float64, CPU), measured in one run.

Run from the repository root after a build with -DORLIX_BUILD_BENCH=ON, with the benchmark interpreter (it has
torch):
    <a Python with torch> bench/nnops/run_vs_references.py build/<dir>/bench/nnops/bench_nnops [workload]

Workloads (the same on every side; each side computes the output and the gradient of every input):
  softmax    [4096, 1024] along the last axis
  layernorm  [4096, 1024], weight and bias [1024], eps 1e-5
  conv2d     N=8, 64 -> 64 channels, 32x32, 3x3, padding 1, bias; numpy side: im2col + BLAS
  maxpool2d  [32, 64, 112, 112], kernel 2, stride 2
  attention  B=32, L=512, D=64, scale 1/8
The table shows the best time of each side and the ratios pyorlix / numpy and pyorlix / torch (below 1 means
pyorlix is faster). Run it several times on a busy machine and report the ranges.
"""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
from timing import best_of  # noqa: E402

try:
    import torch
    import torch.nn.functional as F
    torch.set_num_threads(os.cpu_count())
except ImportError:  # optional reference
    torch = None

rng = np.random.default_rng(0)


def r(*shape):
    return rng.random(shape) - 0.5


# ---- numpy sides: forward and closed-form backward ------------------------------------------------------------

def np_softmax():
    x, g = r(4096, 1024), r(4096, 1024)

    def run():
        e = np.exp(x - x.max(axis=1, keepdims=True))
        y = e / e.sum(axis=1, keepdims=True)
        return y * (g - (g * y).sum(axis=1, keepdims=True))
    return run


def np_layernorm():
    x, w, b, g = r(4096, 1024), r(1024), r(1024), r(4096, 1024)

    def run():
        mu = x.mean(axis=1, keepdims=True)
        xc = x - mu
        inv = 1.0 / np.sqrt((xc * xc).mean(axis=1, keepdims=True) + 1e-5)
        xh = xc * inv
        y = xh * w + b
        gw = g * w
        dx = inv * (gw - gw.mean(axis=1, keepdims=True) - xh * (gw * xh).mean(axis=1, keepdims=True))
        return y, dx, (g * xh).sum(axis=0), g.sum(axis=0)
    return run


def np_conv2d():
    x, w, b, g = r(8, 64, 32, 32), r(64, 64, 3, 3), r(64), r(8, 64, 32, 32)
    w2 = w.reshape(64, 576)

    def im2col(xp):
        cols = np.lib.stride_tricks.sliding_window_view(xp, (3, 3), axis=(2, 3))
        return np.ascontiguousarray(cols.transpose(0, 2, 3, 1, 4, 5)).reshape(8 * 32 * 32, 576)

    def run():
        xp = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
        cols = im2col(xp)
        y = (cols @ w2.T + b).reshape(8, 32, 32, 64).transpose(0, 3, 1, 2)
        g2 = g.transpose(0, 2, 3, 1).reshape(-1, 64)
        gw = (g2.T @ cols).reshape(64, 64, 3, 3)
        gb = g2.sum(axis=0)
        dcols = (g2 @ w2).reshape(8, 32, 32, 64, 3, 3)
        gxp = np.zeros_like(xp)
        for i in range(3):
            for j in range(3):
                gxp[:, :, i:i + 32, j:j + 32] += dcols[..., i, j].transpose(0, 3, 1, 2)
        return np.ascontiguousarray(y), gxp[:, :, 1:-1, 1:-1], gw, gb
    return run


def np_maxpool2d():
    x, g = r(32, 64, 112, 112), r(32, 64, 56, 56)

    def run():
        win = x.reshape(32, 64, 56, 2, 56, 2).transpose(0, 1, 2, 4, 3, 5).reshape(32, 64, 56, 56, 4)
        arg = win.argmax(axis=-1)
        y = np.take_along_axis(win, arg[..., None], -1)[..., 0]
        dx = np.zeros_like(win)
        np.put_along_axis(dx, arg[..., None], g[..., None], -1)
        return y, dx.reshape(32, 64, 56, 56, 2, 2).transpose(0, 1, 2, 4, 3, 5).reshape(32, 64, 112, 112)
    return run


def np_attention():
    q, k, v, g = r(32, 512, 64), r(32, 512, 64), r(32, 512, 64), r(32, 512, 64)

    def run():
        s = (q @ k.transpose(0, 2, 1)) * 0.125
        s -= s.max(axis=-1, keepdims=True)
        p = np.exp(s)
        p /= p.sum(axis=-1, keepdims=True)
        out = p @ v
        dp = g @ v.transpose(0, 2, 1)
        ds = p * (dp - (p * dp).sum(axis=-1, keepdims=True))
        return out, (ds @ k) * 0.125, (ds.transpose(0, 2, 1) @ q) * 0.125, p.transpose(0, 2, 1) @ g
    return run


# ---- torch sides ------------------------------------------------------------------------------------------

def t(*shape):
    return torch.tensor(r(*shape), dtype=torch.float64, requires_grad=True)


def torch_run(make):
    inputs, fwd, gshape = make()
    g = torch.tensor(r(*gshape), dtype=torch.float64)

    def run():
        for a in inputs:
            a.grad = None
        fwd(*inputs).backward(g)
    return run


TORCH = {
    "softmax": lambda: ([t(4096, 1024)], lambda x: torch.softmax(x, -1), (4096, 1024)),
    "layernorm": lambda: ([t(4096, 1024), t(1024), t(1024)],
                          lambda x, w, b: F.layer_norm(x, (1024,), w, b, 1e-5), (4096, 1024)),
    "conv2d": lambda: ([t(8, 64, 32, 32), t(64, 64, 3, 3), t(64)],
                       lambda x, w, b: F.conv2d(x, w, b, padding=1), (8, 64, 32, 32)),
    "maxpool2d": lambda: ([t(32, 64, 112, 112)], lambda x: F.max_pool2d(x, 2, 2), (32, 64, 56, 56)),
    "attention": lambda: ([t(32, 512, 64), t(32, 512, 64), t(32, 512, 64)],
                          lambda q, k, v: F.scaled_dot_product_attention(q, k, v, scale=0.125), (32, 512, 64)),
}
NUMPY = {"softmax": np_softmax, "layernorm": np_layernorm, "conv2d": np_conv2d, "maxpool2d": np_maxpool2d,
         "attention": np_attention}


def main():
    binary = sys.argv[1]
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    out = subprocess.run([binary] + ([only] if only else []), check=True, capture_output=True, text=True).stdout
    ours = {name: float(s) for name, s in (line.split() for line in out.splitlines() if line.strip())}
    print(f"{'workload':<12}{'pyorlix s':>11}{'numpy s':>10}{'torch s':>10}{'/numpy':>8}{'/torch':>8}")
    for name, mine in ours.items():
        n = best_of(3, NUMPY[name]())
        tt = best_of(3, torch_run(TORCH[name])) if torch is not None else float("nan")
        print(f"{name:<12}{mine:>11.4f}{n:>10.4f}{tt:>10.4f}{mine / n:>8.2f}{mine / tt:>8.2f}")


if __name__ == "__main__":
    main()
