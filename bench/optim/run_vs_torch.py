"""Optimiser steps, checkpoint files and a training step against numpy and torch (float64, CPU), in one run.

Run from the repository root after a build, with the benchmark environment's interpreter (it has torch):
    PYTHONPATH=build/<dir>/python <a Python with torch> bench/optim/run_vs_torch.py [repeats] [folder] [only]
`only` picks workloads (comma-separated: adam, files, train); all of them by default.

Workloads:
  adam        one Adam step over 10^7 parameters (one tensor of 10^7, and 100 tensors of 10^5): pyorlix Adam.step
              against numpy (the same update with in-place ufuncs) and torch.optim.Adam(foreach=True), torch
              with all threads and with one
  save/load   a 512 MiB tensor: StateDict.save / StateDict.load against numpy.save / numpy.load and torch.save /
              torch.load. The pyorlix save flushes the file to the device (fsync) before it renames it over the
              target; the "+fsync" column times numpy.save followed by os.fsync for a like-for-like comparison. Every save
              starts from a clean page cache (os.sync, untimed), so no side pays for another's unflushed writes
  train step  one training step of the example network (examples/train_mlp.py: 2-64-64-3, tanh, batch 100;
              and a wider 2-512-512-3 on batch 1000): zero_grad, forward, cross-entropy, backward, clip_grad_norm,
              AdamW step under the scheduler, against the same network in torch with all threads and with one
              (a small network gains little from threads, and on a busy machine torch's thread pool can lose
              much more than it gains)
Files go to `folder` (default: the system's temporary folder; give a folder on a disk where that is a memory
file system). The tables show
the best time of each side and the ratios pyorlix / reference (below 1 means pyorlix is faster). The sides take
turns within every repeat; run it several times on a busy machine and report the ranges.
"""
import math
import os
import sys
import tempfile

import numpy as np

import pyorlix as px

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples"))
from timing import best_interleaved  # noqa: E402
from train_mlp import MLP  # noqa: E402

import torch  # noqa: E402

RNG = np.random.default_rng(11)


def row(name, times, unit=1e3):
    ref = times[1:]
    ratios = "  ".join(f"{times[0] / t:6.2f}" if t != float("inf") else "     -" for t in ref)
    cells = "  ".join(f"{t * unit:9.2f}" if t != float("inf") else "        -" for t in times)
    print(f"{name:34s} {cells}   {ratios}")


# ---- Adam ------------------------------------------------------------------------------------------------------

def adam_sides(count, size):
    values = [RNG.standard_normal(size) for _ in range(count)]
    grads = [RNG.standard_normal(size) for _ in range(count)]
    # pyorlix: gradients accumulated once through a product with the gradient values.
    px_params = []
    for v, g in zip(values, grads):
        t = px.Tensor(v)
        t.requires_grad_()
        px.sum(t * px.Tensor(g)).backward()
        px_params.append(t)
    px_opt = px.Adam([(f"p{i}", t) for i, t in enumerate(px_params)], lr=1e-3)
    # numpy: the same formulas with in-place ufuncs and two scratch buffers per parameter.
    np_p = [v.copy() for v in values]
    np_m = [np.zeros(size) for _ in range(count)]
    np_v = [np.zeros(size) for _ in range(count)]
    scratch = [np.empty(size) for _ in range(2)]
    state = {"t": 0}
    b1, b2, lr, eps = 0.9, 0.999, 1e-3, 1e-8

    def run_np():
        state["t"] += 1
        c1, c2 = 1.0 - b1 ** state["t"], 1.0 - b2 ** state["t"]
        a, b = scratch
        for p, g, m, v in zip(np_p, grads, np_m, np_v):
            m *= b1
            np.multiply(g, 1.0 - b1, out=a)
            m += a
            v *= b2
            np.multiply(g, 1.0 - b2, out=a)
            a *= g
            v += a
            np.divide(v, c2, out=b)
            np.sqrt(b, out=b)
            b += eps
            np.divide(m, c1, out=a)
            a *= lr
            a /= b
            p -= a

    th_params = [torch.tensor(v, dtype=torch.float64, requires_grad=True) for v in values]
    for t, g in zip(th_params, grads):
        t.grad = torch.tensor(g, dtype=torch.float64)
    th_opt = torch.optim.Adam(th_params, lr=1e-3, foreach=True)
    return px_opt.step, run_np, th_opt.step


# ---- save / load -------------------------------------------------------------------------------------------------

def file_sides(folder):
    n = (512 << 20) // 8
    values = RNG.standard_normal(n)
    px_sd = px.StateDict()
    px_sd.insert("w", px.Tensor(values))
    th_t = torch.tensor(values, dtype=torch.float64)
    paths = {k: os.path.join(folder, k) for k in ("px.orli", "np.npy", "np_sync.npy", "th.pt")}

    def np_save_sync():
        with open(paths["np_sync.npy"], "wb") as f:
            np.save(f, values)
            f.flush()
            os.fsync(f.fileno())

    saves = (lambda: px_sd.save(paths["px.orli"]), lambda: np.save(paths["np.npy"], values), np_save_sync,
             lambda: torch.save({"w": th_t}, paths["th.pt"]))
    loads = (lambda: px.StateDict.load(paths["px.orli"]), lambda: np.load(paths["np.npy"]), None,
             lambda: torch.load(paths["th.pt"]))
    return saves, loads, paths


# ---- training step -----------------------------------------------------------------------------------------------

def train_sides(sizes, batch):
    x = RNG.uniform(-1, 1, (batch, sizes[0]))
    y = RNG.integers(0, sizes[-1], batch)
    model = MLP(sizes)
    px_opt = px.AdamW(model.named_parameters(), lr=0.01, weight_decay=1e-4)
    px_sched = px.LrScheduler.warmup_cosine(px_opt, 0.02, 10, 1000, 1e-4)
    px_x, px_y = px.Tensor(x), [int(v) for v in y]

    def run_px():
        px_opt.zero_grad()
        loss = px.cross_entropy_loss(model.forward(px_x), px_y)
        loss.backward()
        px_opt.clip_grad_norm(5.0)
        px_sched.step()

    layers = []
    for k, (a, b) in enumerate(zip(sizes, sizes[1:])):
        lin = torch.nn.Linear(a, b, dtype=torch.float64)
        with torch.no_grad():
            lin.weight.copy_(torch.tensor(model.layers[k].weight.tolist(), dtype=torch.float64))
            lin.bias.copy_(torch.tensor(model.layers[k].bias.tolist(), dtype=torch.float64))
        layers += [lin, torch.nn.Tanh()]
    net = torch.nn.Sequential(*layers[:-1])
    th_opt = torch.optim.AdamW(net.parameters(), lr=0.01, weight_decay=1e-4, foreach=True)
    th_sched = torch.optim.lr_scheduler.LambdaLR(th_opt, lambda s: 1.0)
    th_x, th_y = torch.tensor(x, dtype=torch.float64), torch.tensor(y, dtype=torch.int64)

    def run_th():
        th_opt.zero_grad()
        loss = torch.nn.functional.cross_entropy(net(th_x), th_y)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        th_opt.step()
        th_sched.step()

    return run_px, run_th


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    threads = os.cpu_count() or 1
    torch.set_num_threads(threads)
    base = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] != "-" else None
    only = set(sys.argv[3].split(",")) if len(sys.argv) > 3 else {"adam", "files", "train"}
    if "adam" in only:
        print(f"{'Adam step':34s} {'pyorlix ms':>9s}  {'numpy ms':>9s}  {'torch ms':>9s}   px/np  px/torch")
        for n in (threads, 1):
            torch.set_num_threads(n)
            for count, size in ((1, 10_000_000), (100, 100_000)):
                row(f"{count} x {size:,}, torch {n} thr", best_interleaved(reps, adam_sides(count, size)))
        torch.set_num_threads(threads)

    if "files" in only:
        with tempfile.TemporaryDirectory(dir=base) as folder:
            saves, loads, _ = file_sides(folder)
            print(f"\n{'512 MiB checkpoint':34s} {'pyorlix ms':>9s}  {'numpy ms':>9s}  {'+fsync ms':>9s}  "
                  f"{'torch ms':>9s}   px/np  px/np+fsync  px/torch")
            row("save", best_interleaved(reps, list(saves), before=os.sync))
            row("load", best_interleaved(reps, list(loads)))

    if "train" in only:
        print(f"\n{'training step':34s} {'pyorlix ms':>9s}  {'torch ms':>9s}   px/torch")
        for n in (threads, 1):
            torch.set_num_threads(n)
            for sizes, batch in (([2, 64, 64, 3], 100), ([2, 512, 512, 3], 1000)):
                name = "-".join(map(str, sizes)) + f", batch {batch}, torch {n} thr"
                row(name, best_interleaved(reps * 4, list(train_sides(sizes, batch))))
        torch.set_num_threads(threads)


if __name__ == "__main__":
    main()
