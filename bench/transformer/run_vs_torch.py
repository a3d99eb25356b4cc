"""Transformer layers against torch (float64, CPU), measured in one run.

Run from the repository root after a build, with the benchmark environment's interpreter (it has torch):
    PYTHONPATH=build/<dir>/python <a Python with torch> bench/transformer/run_vs_torch.py [repeats] [--cpus N]

Workloads (d_model 512, 8 heads, d_ff 2048, batch 16, sequence 128, dropout 0, Pre-LayerNorm, exact GELU):
  encoder_layer  one TransformerEncoderLayer, forward and backward (every parameter and the input), seed ones
  encoder_6      a TransformerEncoder of 6 layers, forward only, without recording (no_grad on both sides)
With --products, the layer's product nodes instead (y = x Wᵀ of each projection shape, forward alone and forward
with backward), one line each.
Both sides hold the same parameter values (torch's layer: norm_first, batch_first, gelu), and the first run
checks that their outputs agree. The table shows the best time of each and the ratio pyorlix / torch (below 1
means pyorlix is faster). Run it several times on a busy machine and report the ranges.

torch's OpenMP pool collapses when the machine is oversubscribed (a layer that takes 0.9 s on one thread can take
a minute on eight), which would flatter the ratio. So torch runs with the thread count that serves it best at
the moment: 1, 2, 4, ... up to the processor count, probed once per workload with one call each, stopping when a
count is more than twice as slow as the best so far. The chosen count is shown.

pyorlix sizes its worker pool from the processors the process may run on, once, when it first computes. On an
oversubscribed machine a product split over eight workers waits for the slowest of them, so `--cpus N` confines
the whole process (both libraries alike) to processors 0 .. N-1 before either starts its threads.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
from timing import best_of, confine_from_argv, fastest_thread_count  # noqa: E402

confine_from_argv(sys.argv)

import numpy as np  # noqa: E402

import pyorlix as px  # noqa: E402

import torch  # noqa: E402

D, H, F, B, S = 512, 8, 2048, 16, 128
RNG = np.random.default_rng(23)


def px_tensor(a, requires_grad=False):
    return px.Tensor(a.tolist(), requires_grad=requires_grad)


def th_tensor(a):
    return torch.tensor(a, dtype=torch.float64)


def torch_layer():
    return torch.nn.TransformerEncoderLayer(D, H, F, dropout=0.0, activation="gelu", batch_first=True,
                                            norm_first=True, dtype=torch.float64)


def share_parameters(ours, theirs):
    """Random values given to both layers (torch packs the q, k and v projections into one matrix)."""
    def r(*shape, scale=0.05):
        return RNG.uniform(-scale, scale, shape)

    a = ours.self_attn
    w = {n: r(D, D) for n in ("w_q", "w_k", "w_v", "w_o")}
    b = {n: r(D) for n in ("b_q", "b_k", "b_v", "b_o")}
    n1w, n1b, n2w, n2b = 1 + r(D), r(D), 1 + r(D), r(D)
    l1w, l1b, l2w, l2b = r(F, D), r(F), r(D, F), r(D)
    for name, value in list(w.items()) + list(b.items()):
        getattr(a, name).data = px_tensor(value)
    for t, value in ((ours.norm1.weight, n1w), (ours.norm1.bias, n1b), (ours.norm2.weight, n2w),
                     (ours.norm2.bias, n2b), (ours.ffn.linear1.weight, l1w), (ours.ffn.linear1.bias, l1b),
                     (ours.ffn.linear2.weight, l2w), (ours.ffn.linear2.bias, l2b)):
        t.data = px_tensor(value)
    with torch.no_grad():
        theirs.self_attn.in_proj_weight.copy_(th_tensor(np.concatenate([w["w_q"], w["w_k"], w["w_v"]])))
        theirs.self_attn.in_proj_bias.copy_(th_tensor(np.concatenate([b["b_q"], b["b_k"], b["b_v"]])))
        theirs.self_attn.out_proj.weight.copy_(th_tensor(w["w_o"]))
        theirs.self_attn.out_proj.bias.copy_(th_tensor(b["b_o"]))
        for t, value in ((theirs.norm1.weight, n1w), (theirs.norm1.bias, n1b), (theirs.norm2.weight, n2w),
                         (theirs.norm2.bias, n2b), (theirs.linear1.weight, l1w), (theirs.linear1.bias, l1b),
                         (theirs.linear2.weight, l2w), (theirs.linear2.bias, l2b)):
            t.copy_(th_tensor(value))


def check(ours, theirs):
    got, want = np.array(ours.tolist()), theirs.detach().numpy()
    err = np.abs(got - want).max()
    if not err < 1e-9:
        raise SystemExit(f"outputs differ by {err}")


def encoder_layer():
    ours, theirs = px.TransformerEncoderLayer(D, F, H), torch_layer()
    share_parameters(ours, theirs)
    x = RNG.uniform(-1, 1, (B, S, D))
    px_x = px_tensor(x, True)
    th_x = th_tensor(x).requires_grad_(True)
    seed = torch.ones(B, S, D, dtype=torch.float64)
    check(ours.forward(px_x), theirs(th_x))

    def run_px():
        ours.forward(px_x).backward()

    def run_th():
        theirs(th_x).backward(seed)

    return run_px, run_th


def encoder_6():
    ours = px.TransformerEncoder(D, F, H, 6)
    theirs = torch.nn.TransformerEncoder(torch_layer(), 6, enable_nested_tensor=False)
    for a, b in zip(ours.layers, theirs.layers):
        share_parameters(a, b)
    theirs.eval()
    x = RNG.uniform(-1, 1, (B, S, D))
    px_x, th_x = px_tensor(x), th_tensor(x)
    with px.no_grad(), torch.no_grad():
        check(ours.forward(px_x), theirs(th_x))

    def run_px():
        with px.no_grad():
            ours.forward(px_x)

    def run_th():
        with torch.no_grad():
            theirs(th_x)

    return run_px, run_th


def product_node(rows, inputs, outputs, backward):
    """One product node of the layer's projections, y = x Wᵀ with x [B·S, inputs] and W [outputs, inputs] (no
    bias), forward alone or forward and backward (gradients of x and W, the output gradient all ones)."""
    def make():
        x = RNG.uniform(-1, 1, (rows, inputs))
        w = RNG.uniform(-0.05, 0.05, (outputs, inputs))
        ours = px.Linear(inputs, outputs, bias=False)
        ours.weight.data = px_tensor(w)
        px_x = px_tensor(x, True)
        th_w = th_tensor(w).requires_grad_(True)
        th_x = th_tensor(x).requires_grad_(True)
        seed = torch.ones(rows, outputs, dtype=torch.float64)
        if backward:
            def run_px():
                ours.forward(px_x).backward()

            def run_th():
                torch.nn.functional.linear(th_x, th_w).backward(seed)
        else:
            def run_px():
                ours.forward(px_x)

            def run_th():
                torch.nn.functional.linear(th_x, th_w)
        return run_px, run_th
    return make


WORKLOADS = [
    ("encoder layer fwd+bwd d512 h8 ff2048 b16 s128", encoder_layer),
    ("6-layer encoder fwd (no_grad)", encoder_6),
]
# The layer's product nodes (B·S = 2048 rows): the attention projections (512 -> 512, four per layer) and the
# feed-forward block's two (512 -> 2048, 2048 -> 512); with --products only these run.
PRODUCTS = [
    (f"product {i}->{o} {'fwd+bwd' if bwd else 'fwd'}", product_node(B * S, i, o, bwd))
    for i, o in ((D, D), (D, F), (F, D)) for bwd in (False, True)
]


def main():
    products = "--products" in sys.argv
    if products:
        sys.argv.remove("--products")
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    torch.set_num_threads(1)  # for the set-up and the agreement check
    print(f"processors: {len(os.sched_getaffinity(0))}")
    print(f"{'workload':48s} {'pyorlix ms':>11s} {'torch ms':>9s} {'threads':>7s} {'px/torch':>9s}")
    for name, make in PRODUCTS if products else WORKLOADS:
        run_px, run_th = make()
        threads = fastest_thread_count(torch.set_num_threads, run_th)
        # Alternating single timings, so both sides meet the same load on a shared machine.
        t_px, t_th = float("inf"), float("inf")
        for _ in range(reps):
            t_th = min(t_th, best_of(1, run_th))
            t_px = min(t_px, best_of(1, run_px))
        print(f"{name:48s} {t_px * 1e3:11.2f} {t_th * 1e3:9.2f} {threads:7d} {t_px / t_th:9.2f}", flush=True)


if __name__ == "__main__":
    main()
