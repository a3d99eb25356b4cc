"""Normalisation layers against torch (float64, CPU), measured in one run.

Run from the repository root after a build, with the benchmark environment's interpreter (it has torch):
    PYTHONPATH=build/<dir>/python <a Python with torch> bench/norm/run_vs_torch.py [repeats] [workload...]

Workloads (the names select a subset):
  bn2d      BatchNorm2d(256) in training mode on [64, 256, 56, 56], forward and backward (input, weight and bias
            gradients, running statistics updated)
  ln        LayerNorm(1024) on [4096, 1024]: forward without recording (no_grad on both sides), forward of an input
            that requires gradients, and forward + backward
  gn        GroupNorm(32, 256) on [32, 256, 28, 28]: the same three
Inputs are standard-normal draws on each side; the backward seeds a tensor of ones made once. The table shows
the best time of each side and the ratio pyorlix / torch (below 1 means pyorlix is faster). Run it several times
on a busy machine and report the ranges.
"""
import os
import sys

import pyorlix as px

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
from timing import best_of  # noqa: E402

import torch  # noqa: E402


def pair(shape, requires_grad=True):
    return px.randn(list(shape), requires_grad=requires_grad), torch.randn(*shape, dtype=torch.float64,
                                                                           requires_grad=requires_grad)


def make_runs(px_layer, th_layer, shape, mode):
    px_x, th_x = pair(shape)
    if mode == "quiet":
        def quiet_px():
            with px.no_grad():
                px_layer.forward(px_x)

        def quiet_th():
            with torch.no_grad():
                th_layer(th_x)

        return quiet_px, quiet_th
    if mode == "fwd":
        return (lambda: px_layer.forward(px_x)), (lambda: th_layer(th_x))
    px_seed, th_seed = px.ones(list(shape)), torch.ones(*shape, dtype=torch.float64)

    def run_px():
        px_layer.forward(px_x).backward(px_seed)

    def run_th():
        th_layer(th_x).backward(th_seed)

    return run_px, run_th


def bn2d():
    return make_runs(px.BatchNorm2d(256), torch.nn.BatchNorm2d(256, dtype=torch.float64), (64, 256, 56, 56), "bwd")


def ln(mode):
    return lambda: make_runs(px.LayerNorm(1024), torch.nn.LayerNorm(1024, dtype=torch.float64), (4096, 1024), mode)


def gn(mode):
    return lambda: make_runs(px.GroupNorm(32, 256), torch.nn.GroupNorm(32, 256, dtype=torch.float64),
                             (32, 256, 28, 28), mode)


WORKLOADS = [
    ("bn2d", "batchnorm2d train fwd+bwd [64,256,56,56]", bn2d),
    ("ln", "layernorm fwd no_grad [4096,1024]", ln("quiet")),
    ("ln", "layernorm fwd [4096,1024]", ln("fwd")),
    ("ln", "layernorm fwd+bwd [4096,1024]", ln("bwd")),
    ("gn", "groupnorm(32) fwd no_grad [32,256,28,28]", gn("quiet")),
    ("gn", "groupnorm(32) fwd [32,256,28,28]", gn("fwd")),
    ("gn", "groupnorm(32) fwd+bwd [32,256,28,28]", gn("bwd")),
]


def main():
    args = sys.argv[1:]
    reps = int(args.pop(0)) if args and args[0].isdigit() else 5
    chosen = set(args)
    torch.set_num_threads(os.cpu_count() or 1)
    print(f"{'workload':42s} {'pyorlix ms':>11s} {'torch ms':>9s} {'px/torch':>9s}")
    for key, name, make in WORKLOADS:
        if chosen and key not in chosen:
            continue
        run_px, run_th = make()
        # Alternating single timings, so both sides meet the same load on a shared machine.
        t_px, t_th = float("inf"), float("inf")
        run_px(), run_th()
        for _ in range(reps):
            t_th = min(t_th, best_of(1, run_th, warmup=False))
            t_px = min(t_px, best_of(1, run_px, warmup=False))
        print(f"{name:42s} {t_px * 1e3:11.2f} {t_th * 1e3:9.2f} {t_px / t_th:9.2f}", flush=True)
        del run_px, run_th


if __name__ == "__main__":
    main()
