#!/usr/bin/env python3
"""Times the backend's neural-network kernels beside numpy references in one run and prints the ratios.

Usage: run.py <path to bench_backend2> [workload]
A ratio is numpy's time divided by ours: above 1 means faster than numpy.
The workload conv2d_forward_members times conv2d forward on each vector member (default, AVX2, baseline)
beside the same numpy reference.
"""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
from timing import best_of  # noqa: E402  (the shared bench helpers sit beside this directory)


rng = np.random.default_rng(0)


def conv_refs():
    x = rng.random((8, 64, 56, 56)) - 0.5
    w = rng.random((64, 64, 3, 3)) - 0.5
    b = rng.random(64) - 0.5
    g = rng.random((8, 64, 56, 56)) - 0.5
    w2 = w.reshape(64, 576)

    def im2col(xp):
        cols = np.lib.stride_tricks.sliding_window_view(xp, (3, 3), axis=(2, 3))  # [8, 64, 56, 56, 3, 3]
        return np.ascontiguousarray(cols.transpose(0, 2, 3, 1, 4, 5)).reshape(8 * 56 * 56, 576)

    def forward():
        xp = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
        y = im2col(xp) @ w2.T + b
        return np.ascontiguousarray(y.reshape(8, 56, 56, 64).transpose(0, 3, 1, 2))

    def backward():
        xp = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
        g2 = g.transpose(0, 2, 3, 1).reshape(-1, 64)
        gw = (g2.T @ im2col(xp)).reshape(64, 64, 3, 3)
        gb = g2.sum(axis=0)
        dcols = (g2 @ w2).reshape(8, 56, 56, 64, 3, 3)
        gxp = np.zeros_like(xp)
        for i in range(3):
            for j in range(3):
                gxp[:, :, i:i + 56, j:j + 56] += dcols[..., i, j].transpose(0, 3, 1, 2)
        return gxp[:, :, 1:-1, 1:-1], gw, gb

    return {"conv2d_forward": best_of(3, forward, warmup=False), "conv2d_backward": best_of(3, backward, warmup=False)}


def pool_ref():
    x = rng.random((8, 64, 112, 112))
    return {"maxpool2d": best_of(5, lambda: x.reshape(8, 64, 56, 2, 56, 2).max(axis=(3, 5)), warmup=False)}


def attention_ref():
    q, k, v = (rng.random((32, 512, 64)) - 0.5 for _ in range(3))

    def run():
        s = (q @ k.transpose(0, 2, 1)) * 0.125
        s -= s.max(axis=-1, keepdims=True)
        p = np.exp(s)
        p /= p.sum(axis=-1, keepdims=True)
        return p @ v, p

    return {"attention": best_of(3, run, warmup=False)}


def adam_ref():
    n = 10_000_000
    p, g = rng.random(n), rng.random(n)
    m, v = np.zeros(n), np.zeros(n)
    state = {"t": 0}

    def step():
        state["t"] += 1
        t = state["t"]
        bc1, bc2 = 1 - 0.9 ** t, 1 - 0.999 ** t
        m[:] = 0.9 * m + (1 - 0.9) * g
        v[:] = 0.999 * v + (1 - 0.999) * g * g
        p[:] -= 1e-3 * (m / bc1) / (np.sqrt(v / bc2) + 1e-8)

    return {"adam": best_of(5, step, warmup=False)}


def main():
    binary = sys.argv[1]
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    ref = {}
    for f in (conv_refs, pool_ref, attention_ref, adam_ref):
        ref.update(f())
    args = ["conv2d_forward", "conv2d_forward_members"] if only == "conv2d_forward_members" else [only] if only else []
    out = "".join(subprocess.run([binary, a] if a else [binary], check=True, capture_output=True, text=True).stdout
                  for a in (args or [""]))
    ours = {name: float(t) for name, t in (line.split() for line in out.splitlines() if line.strip())}
    print(f"{'workload':<24}{'numpy s':>10}{'ours s':>10}{'ratio':>8}")
    for name, t in ours.items():
        r = ref[name] if name in ref else ref["conv2d_forward"]  # the forced-member variants
        print(f"{name:<24}{r:>10.4f}{t:>10.4f}{r / t:>8.2f}")


if __name__ == "__main__":
    main()
