"""Convolution and pooling layers, forward + backward, against torch float64 and numpy im2col + BLAS (CPU),
measured in one run.

Run from the repository root after a build, with the benchmark environment's interpreter (it has torch):
    PYTHONPATH=build/<dir>/python <a Python with torch> bench/conv_layers/run_vs_references.py [repeats] [name...]

Workloads (every side computes the output and the gradients of the input and of every parameter, seed ones):
  conv2d      Conv2d(64, 64, 3, padding=1) on [8, 64, 56, 56]
  convt2d     ConvTranspose2d(64, 64, 3, padding=1) on [8, 64, 56, 56] (output [8, 64, 56, 56])
  maxpool2d   MaxPool2d(3, stride=2, padding=1) on [32, 64, 112, 112] (overlapping windows)
numpy sides: the convolutions as im2col (sliding-window copies) and matrix products through numpy's BLAS, their
backward as the transposed products and col2im sums (the weight gradient as cols^T @ g, transposed: OpenBLAS
runs the equal g^T @ cols, 64 rows against a 25,088-long inner axis, 20 to 50 times slower); the max pool as an
argmax over a window copy with the gradient scattered tap by tap. The three sides take turns within every repeat; the table shows the best time of
each and the ratios pyorlix / torch and pyorlix / numpy (below 1 means pyorlix is faster). Run it several times on
a busy machine and report the ranges.
"""
import os
import sys

import numpy as np

import pyorlix as px

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
from timing import best_interleaved  # noqa: E402

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

RNG = np.random.default_rng(22)


def r(*shape):
    return RNG.uniform(-1.0, 1.0, size=shape)


def to_px(a, requires_grad=False):
    return px.Tensor(a.tolist(), requires_grad=requires_grad)


def to_th(a, requires_grad=False):
    return torch.tensor(a, dtype=torch.float64, requires_grad=requires_grad)


# ---- numpy im2col helpers ----------------------------------------------------------------------------------------

def im2col(xp, k, out_h, out_w):
    """[N, C, H+2p, W+2p] -> [N*out_h*out_w, C*k*k] (stride 1)."""
    n, c = xp.shape[:2]
    cols = np.lib.stride_tricks.sliding_window_view(xp, (k, k), axis=(2, 3))[:, :, :out_h, :out_w]
    return np.ascontiguousarray(cols.transpose(0, 2, 3, 1, 4, 5)).reshape(n * out_h * out_w, c * k * k)


def col2im(cols, n, c, h, w, k, pad):
    """Sums [N*h*w, C*k*k] windows back into [N, C, h, w] (stride 1, the windows of a padding-`pad` input)."""
    d = cols.reshape(n, h, w, c, k, k)
    out = np.zeros((n, c, h + 2 * pad, w + 2 * pad))
    for i in range(k):
        for j in range(k):
            out[:, :, i:i + h, j:j + w] += d[..., i, j].transpose(0, 3, 1, 2)
    return out[:, :, pad:pad + h, pad:pad + w]


# ---- workloads: each returns (pyorlix, torch, numpy) callables ----------------------------------------------------

def conv2d():
    n, c, hw, k = 8, 64, 56, 3
    x, w, b = r(n, c, hw, hw), r(c, c, k, k) * 0.05, r(c)
    layer = px.Conv2d(c, c, k, padding=1)
    layer.weight.data, layer.bias.data = to_px(w), to_px(b)
    px_x = to_px(x, True)
    th_x, th_w, th_b = to_th(x, True), to_th(w, True), to_th(b, True)
    seed = torch.ones(n, c, hw, hw, dtype=torch.float64)
    w2 = w.reshape(c, c * k * k)

    def run_px():
        layer.forward(px_x).backward()

    def run_th():
        F.conv2d(th_x, th_w, th_b, padding=1).backward(seed)

    def run_np():
        cols = im2col(np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1))), k, hw, hw)
        y = (cols @ w2.T + b).reshape(n, hw, hw, c).transpose(0, 3, 1, 2)
        g = np.ones((n * hw * hw, c))
        gw, gb = (cols.T @ g).T.reshape(c, c, k, k), g.sum(axis=0)
        gx = col2im(g @ w2, n, c, hw, hw, k, 1)
        return np.ascontiguousarray(y), gx, gw, gb

    return run_px, run_th, run_np


def convt2d():
    n, c, hw, k = 8, 64, 56, 3
    x, w, b = r(n, c, hw, hw), r(c, c, k, k) * 0.05, r(c)
    layer = px.ConvTranspose2d(c, c, k, padding=1)
    layer.weight.data, layer.bias.data = to_px(w), to_px(b)
    px_x = to_px(x, True)
    th_x, th_w, th_b = to_th(x, True), to_th(w, True), to_th(b, True)
    seed = torch.ones(n, c, hw, hw, dtype=torch.float64)
    w2 = w.reshape(c, c * k * k)  # [C_in, C_out * k * k]

    def run_px():
        layer.forward(px_x).backward()

    def run_th():
        F.conv_transpose2d(th_x, th_w, th_b, padding=1).backward(seed)

    def run_np():
        # Forward: every input pixel's C_out x k x k contribution (one product), summed back into place.
        x2 = np.ascontiguousarray(x.transpose(0, 2, 3, 1)).reshape(n * hw * hw, c)
        y = col2im(x2 @ w2, n, c, hw, hw, k, 1) + b.reshape(1, c, 1, 1)
        g = np.ones((n, c, hw, hw))
        gcols = im2col(np.pad(g, ((0, 0), (0, 0), (1, 1), (1, 1))), k, hw, hw)  # [N*h*w, C_out*k*k]
        gx = (gcols @ w2.T).reshape(n, hw, hw, c).transpose(0, 3, 1, 2)
        gw = (gcols.T @ x2).T.reshape(c, c, k, k)
        return y, np.ascontiguousarray(gx), gw, g.sum(axis=(0, 2, 3))

    return run_px, run_th, run_np


def maxpool2d():
    n, c, hw = 32, 64, 112
    x = r(n, c, hw, hw)
    layer = px.MaxPool2d(3, 2, 1)
    px_x = px.randn([n, c, hw, hw], requires_grad=True)
    px_x.data = to_px(x)
    th_x = to_th(x, True)
    out = hw // 2
    seed = torch.ones(n, c, out, out, dtype=torch.float64)

    def run_px():
        layer.forward(px_x).backward()

    def run_th():
        F.max_pool2d(th_x, 3, 2, 1).backward(seed)

    def run_np():
        xp = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)), constant_values=-np.inf)
        win = np.lib.stride_tricks.sliding_window_view(xp, (3, 3), axis=(2, 3))[:, :, ::2, ::2]
        win = win.reshape(n, c, out, out, 9)
        arg = win.argmax(axis=-1)
        y = np.take_along_axis(win, arg[..., None], -1)[..., 0]
        g = np.ones((n, c, out, out))
        gxp = np.zeros_like(xp)
        for t in range(9):
            i, j = divmod(t, 3)
            gxp[:, :, i:i + 2 * out:2, j:j + 2 * out:2] += np.where(arg == t, g, 0.0)
        return y, gxp[:, :, 1:-1, 1:-1]

    return run_px, run_th, run_np


WORKLOADS = {
    "conv2d": ("Conv2d 8x64x56x56 3x3 p1 fwd+bwd", conv2d),
    "convt2d": ("ConvTranspose2d 8x64x56x56 3x3 p1 fwd+bwd", convt2d),
    "maxpool2d": ("MaxPool2d k3 s2 p1 32x64x112x112 fwd+bwd", maxpool2d),
}


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    names = sys.argv[2:] or list(WORKLOADS)
    torch.set_num_threads(os.cpu_count() or 1)
    print(f"{'workload':44s} {'pyorlix ms':>11s} {'torch ms':>9s} {'numpy ms':>9s} {'/torch':>7s} {'/numpy':>7s}")
    for name in names:
        label, make = WORKLOADS[name]
        sides = make()
        for f in sides:  # one untimed call each
            f()
        t_px, t_th, t_np = best_interleaved(reps, sides)
        print(f"{label:44s} {t_px * 1e3:11.1f} {t_th * 1e3:9.1f} {t_np * 1e3:9.1f} {t_px / t_th:7.2f} "
              f"{t_px / t_np:7.2f}")


if __name__ == "__main__":
    main()
