"""Whole training steps against torch (float64, CPU), measured in one run.

Run from the repository root after a build, with the benchmark environment's interpreter (it has torch):
    PYTHONPATH=build/<dir>/python <a Python with torch> bench/train/run_vs_torch.py [repeats] [network...]
                                                                                    [--cpus N]

Networks (the names select a subset):
  mlp          Linear(64, 64), tanh, Linear(64, 10); cross-entropy over 10 classes; batch 100; Adam
  conv         Conv2d(1, 16, 3x3, padding 1) on 8x8 inputs, relu, MaxPool2d(2), flatten, Linear(256, 10);
               cross-entropy over 10 classes; batch 100; Adam
  transformer  one TransformerEncoderLayer (pre-norm, d_model 128, 4 heads, d_ff 512, gelu, no dropout) on
               [16, 32, 128]; mean squared error against a fixed target; AdamW
A step is zero_grad, forward, loss, backward and the optimiser step. Both sides start from the same weights (ours,
copied into torch) and see the same data; after the timed steps the script checks that both losses still agree.
torch runs on the thread count (1, 2, 4, ..., every core) that is fastest for the step, chosen by a few trial steps
first, and on one thread beside it; its better time counts. The table shows the best step time of each side, torch's thread count and the ratio pyorlix / torch (below 1
means pyorlix is faster); the sides take turns within every repeat. Run it several times on a busy machine and report the ranges.

pyorlix sizes its worker pool from the processors the process may run on; `--cpus N` confines the whole process
(both libraries alike) to processors 0 .. N-1 first, for a comparison on the same processor budget.

For a profile of our side alone (e.g. under perf record), run
    PYTHONPATH=... python3 bench/train/run_vs_torch.py --profile NETWORK STEPS
which needs no torch and runs only our step, STEPS times.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
from timing import best_interleaved, confine_from_argv, fastest_thread_count  # noqa: E402

PROCESSORS = confine_from_argv(sys.argv)
# numpy only makes the data here; its BLAS threads would otherwise poll for work beside both sides' steps.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import pyorlix as px  # noqa: E402

RNG = np.random.default_rng(31)


def values(t):
    return np.array(t.tolist(), dtype=np.float64)


def training_step(opt, loss_of):
    """One whole step: zero the gradients, forward and loss, backward, the optimiser's update."""
    def step():
        opt.zero_grad()
        loss = loss_of()
        loss.backward()
        opt.step()
        return loss

    return step


def set_values(p, a):
    p.data = px.Tensor(np.ascontiguousarray(a, dtype=np.float64))


# ---- networks: each builds our side and, given torch, the same network there -----------------------------------
# Our side is (step, loss_of_last_step); torch's side likewise.

class Mlp:
    batch, sizes = 100, (64, 64, 10)

    def __init__(self):
        self.x = RNG.standard_normal((self.batch, self.sizes[0]))
        self.y = RNG.integers(0, self.sizes[-1], self.batch)
        self.layers = [px.Linear(a, b) for a, b in zip(self.sizes, self.sizes[1:])]
        for layer in self.layers:
            bound = 1.0 / np.sqrt(layer.weight.shape[1])
            set_values(layer.weight, RNG.uniform(-bound, bound, layer.weight.shape))
            set_values(layer.bias, RNG.uniform(-bound, bound, layer.bias.shape))

    def ours(self):
        named = [(f"l{k}.{n}", getattr(layer, n)) for k, layer in enumerate(self.layers) for n in ("weight", "bias")]
        opt = px.Adam(named, lr=1e-3)
        x, y = px.Tensor(self.x), [int(v) for v in self.y]
        first, second = self.layers

        return training_step(opt, lambda: px.cross_entropy_loss(second.forward(px.tanh(first.forward(x))), y))

    def torch(self, torch):
        lins = []
        for layer in self.layers:
            lin = torch.nn.Linear(layer.weight.shape[1], layer.weight.shape[0], dtype=torch.float64)
            with torch.no_grad():
                lin.weight.copy_(torch.from_numpy(values(layer.weight)))
                lin.bias.copy_(torch.from_numpy(values(layer.bias)))
            lins.append(lin)
        net = torch.nn.Sequential(lins[0], torch.nn.Tanh(), lins[1])
        opt = torch.optim.Adam(net.parameters(), lr=1e-3)
        x, y = torch.from_numpy(self.x), torch.from_numpy(self.y)

        return training_step(opt, lambda: torch.nn.functional.cross_entropy(net(x), y))


class Conv:
    batch, channels, side, classes = 100, 16, 8, 10

    def __init__(self):
        self.x = RNG.standard_normal((self.batch, 1, self.side, self.side))
        self.y = RNG.integers(0, self.classes, self.batch)
        self.conv = px.Conv2d(1, self.channels, 3, padding=1)
        self.pool = px.MaxPool2d(2)
        features = self.channels * (self.side // 2) ** 2
        self.fc = px.Linear(features, self.classes)
        for p, fan_in in ((self.conv.weight, 9), (self.conv.bias, 9), (self.fc.weight, features),
                          (self.fc.bias, features)):
            bound = 1.0 / np.sqrt(fan_in)
            set_values(p, RNG.uniform(-bound, bound, p.shape))

    def ours(self):
        named = [("conv.weight", self.conv.weight), ("conv.bias", self.conv.bias), ("fc.weight", self.fc.weight),
                 ("fc.bias", self.fc.bias)]
        opt = px.Adam(named, lr=1e-3)
        x, y = px.Tensor(self.x), [int(v) for v in self.y]
        conv, pool, fc = self.conv, self.pool, self.fc

        def loss_of():
            h = pool.forward(px.relu(conv.forward(x)))
            return px.cross_entropy_loss(fc.forward(px.flatten(h, 1)), y)

        return training_step(opt, loss_of)

    def torch(self, torch):
        conv = torch.nn.Conv2d(1, self.channels, 3, padding=1, dtype=torch.float64)
        fc = torch.nn.Linear(self.fc.weight.shape[1], self.classes, dtype=torch.float64)
        with torch.no_grad():
            for dst, src in ((conv.weight, self.conv.weight), (conv.bias, self.conv.bias), (fc.weight, self.fc.weight),
                             (fc.bias, self.fc.bias)):
                dst.copy_(torch.from_numpy(values(src)))
        net = torch.nn.Sequential(conv, torch.nn.ReLU(), torch.nn.MaxPool2d(2), torch.nn.Flatten(1), fc)
        opt = torch.optim.Adam(net.parameters(), lr=1e-3)
        x, y = torch.from_numpy(self.x), torch.from_numpy(self.y)

        return training_step(opt, lambda: torch.nn.functional.cross_entropy(net(x), y))


class Transformer:
    batch, seq, d_model, heads, d_ff = 16, 32, 128, 4, 512

    def __init__(self):
        shape = (self.batch, self.seq, self.d_model)
        self.x = RNG.standard_normal(shape)
        self.target = RNG.standard_normal(shape)
        self.layer = px.TransformerEncoderLayer(self.d_model, self.d_ff, num_heads=self.heads, dropout_p=0.0)
        self.named = [(f"p{i}", p) for i, p in enumerate(self.layer.parameters())]

    def ours(self):
        opt = px.AdamW(self.named, lr=1e-3, weight_decay=1e-2)
        x, target, layer = px.Tensor(self.x), px.Tensor(self.target), self.layer

        return training_step(opt, lambda: px.mse_loss(layer.forward(x), target))

    def torch(self, torch):
        d = self.d_model
        layer = self.layer
        net = torch.nn.TransformerEncoderLayer(d, self.heads, self.d_ff, dropout=0.0, activation="gelu",
                                               batch_first=True, norm_first=True, dtype=torch.float64)
        att = layer.self_attn

        def put(dst, src):
            dst.copy_(torch.from_numpy(values(src)).reshape(dst.shape))

        with torch.no_grad():
            put(net.norm1.weight, layer.norm1.weight)
            put(net.norm1.bias, layer.norm1.bias)
            put(net.norm2.weight, layer.norm2.weight)
            put(net.norm2.bias, layer.norm2.bias)
            w = [values(getattr(att, n)) for n in ("w_q", "w_k", "w_v")]
            b = [values(getattr(att, n)) for n in ("b_q", "b_k", "b_v")]
            net.self_attn.in_proj_weight.copy_(torch.from_numpy(np.concatenate(w)))
            net.self_attn.in_proj_bias.copy_(torch.from_numpy(np.concatenate(b)))
            put(net.self_attn.out_proj.weight, att.w_o)
            put(net.self_attn.out_proj.bias, att.b_o)
            put(net.linear1.weight, layer.ffn.linear1.weight)
            put(net.linear1.bias, layer.ffn.linear1.bias)
            put(net.linear2.weight, layer.ffn.linear2.weight)
            put(net.linear2.bias, layer.ffn.linear2.bias)
        opt = torch.optim.AdamW(net.parameters(), lr=1e-3, weight_decay=1e-2)
        x, target = torch.from_numpy(self.x), torch.from_numpy(self.target)

        return training_step(opt, lambda: torch.nn.functional.mse_loss(net(x), target))


NETWORKS = {
    "mlp": ("MLP 64-64-10 tanh, batch 100, Adam", Mlp),
    "conv": ("Conv2d 1-16 3x3 8x8, pool, fc, b100, Adam", Conv),
    "transformer": ("encoder layer d128 h4 ff512 s32 b16, AdamW", Transformer),
}


def available(name):
    return name != "transformer" or hasattr(px, "TransformerEncoderLayer")


def profile(name, steps):
    step = NETWORKS[name][1]().ours()
    step()
    t0, c0 = time.perf_counter(), time.process_time()
    for _ in range(steps):
        step()
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    print(f"{name}: {steps} steps, {wall / steps * 1e3:.3f} ms per step, {cpu / steps * 1e3:.3f} ms of processor time")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--profile":
        profile(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1000)
        return
    import torch
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    names = sys.argv[2:] or list(NETWORKS)
    print(f"processors: {PROCESSORS}")
    print(f"{'training step':44s} {'pyorlix ms':>10s} {'torch ms':>9s} {'threads':>7s} {'px/torch':>9s} {'loss diff':>9s}")
    for name in names:
        title, network = NETWORKS[name]
        if not available(name):
            print(f"{title:44s} (not in this build)")
            continue
        net = network()
        theirs = net.torch(torch)
        ours = net.ours()
        losses, steps = {}, {"px": 0, "th": 0}

        def run_px():
            losses["px"] = ours()
            steps["px"] += 1

        def run_th():
            losses["th"] = theirs()
            steps["th"] += 1

        threads = fastest_thread_count(torch.set_num_threads, run_th, tries=3)
        # Choosing the thread count took a few torch steps: ours takes as many, so that the losses compare.
        while steps["px"] < steps["th"]:
            run_px()
        # torch also on one thread, beside the chosen count: on a loaded machine a team of threads that was fast
        # in the trial can be slow later. Ours steps as often as torch does in total, so the losses still compare.
        sides = [run_px, run_th]
        if threads != 1:
            def run_th_1():
                torch.set_num_threads(1)
                run_th()
                torch.set_num_threads(threads)

            sides += [run_px, run_th_1]
        times = best_interleaved(reps, sides)
        t_px, t_th = min(times[0::2]), min(times[1::2])
        threads = threads if times[1] == t_th else 1
        diff = abs(losses["px"].item() - losses["th"].item())
        print(f"{title:44s} {t_px * 1e3:10.3f} {t_th * 1e3:9.3f} {threads:7d} {t_px / t_th:9.2f} {diff:9.1e}")


if __name__ == "__main__":
    main()
