"""Memory soak: many training steps of a small network, with resident memory flat after warm-up.

Each step runs a forward pass of two layers, a loss, a backward pass, an optimiser step and a scheduler step; every
`--checkpoint-every` steps the layers' state is saved to an archive, read back and loaded into the layers. The
resident memory is read at the first checkpoint (the end of warm-up) and at the end; it may grow by at most
`--max-growth` (a fraction) between the two. Everything the loop makes is dropped each step, so growth is a leak.

    PYTHONPATH=<build>/python python3 tests/soak/soak.py [--steps 100000] [--checkpoint-every N] [--max-growth 0.05]

The exit status is 1 when the growth is above the limit or the loss stops being finite.
"""
import argparse
import math
import os
import sys
import tempfile
import time

import pyorlix as px


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def build():
    """Two layers with random weights, their parameters, an optimiser and a scheduler."""
    first, second = px.Linear(8, 16), px.Linear(16, 4)
    px.init.xavier_uniform_(first.weight, 8, 16)
    px.init.xavier_uniform_(second.weight, 16, 4)
    params = [(f"l{i}.{name}", t) for i, layer in enumerate((first, second))
              for name, t in zip(("weight", "bias"), layer.parameters())]
    opt = px.Adam(params, 1e-3)
    sched = px.LrScheduler.cosine_anneal(opt, 1e-3, 1000, 1e-5)
    return first, second, opt, sched


def batches(count):
    """A fixed set of small batches, reused in turn: a fixed target function of the inputs."""
    out = []
    for b in range(count):
        x = [[math.sin(0.37 * (b * 8 + i) + 0.11 * j) for j in range(8)] for i in range(4)]
        y = [[math.tanh(sum(row) * 0.25 + 0.5 * k) for k in range(4)] for row in x]
        out.append((px.Tensor(x), px.Tensor(y)))
    return out


def checkpoint(first, second, path):
    """Saves both layers' state to one archive, reads it back and loads it into the layers."""
    archive = px.StateDict()
    for prefix, layer in (("first", first), ("second", second)):
        state = layer.state_dict()
        for name in ("weight", "bias"):
            archive.insert(f"{prefix}.{name}", state.get(name))
    archive.save(path)
    loaded = px.StateDict.load(path)
    for prefix, layer in (("first", first), ("second", second)):
        state = px.StateDict()
        for name in ("weight", "bias"):
            state.insert(name, loaded.get(f"{prefix}.{name}"))
        layer.load_state_dict(state)


def step(first, second, opt, sched, x, y):
    opt.zero_grad()
    h = px.tanh(first.forward(x))
    loss = px.mse_loss(second.forward(h), y)
    loss.backward()
    opt.step()
    sched.step()
    return loss.item()


def soak(steps, every, max_growth, seed=1, quiet=False):
    """Runs the loop; returns (rss at warm-up, rss at the end, last loss)."""
    first, second, opt, sched = build()
    data = batches(16)
    warm = None
    loss = float("nan")
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="orlix-soak-") as tmp:
        path = os.path.join(tmp, "state.ckpt")
        for i in range(1, steps + 1):
            x, y = data[i % len(data)]
            loss = step(first, second, opt, sched, x, y)
            if i % every == 0:
                checkpoint(first, second, path)
                rss = rss_bytes()
                if warm is None:
                    warm = rss
                if not quiet:
                    print(f"  step {i:>7}: loss {loss:.6f}, resident {rss / 2 ** 20:.1f} MiB, "
                          f"{time.monotonic() - started:.0f} s", flush=True)
    end = rss_bytes()
    return warm if warm is not None else end, end, loss


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=100000)
    parser.add_argument("--checkpoint-every", type=int, default=None, help="default: a tenth of the steps")
    parser.add_argument("--max-growth", type=float, default=0.05)
    parser.add_argument("--seed", type=int, default=1)
    opts = parser.parse_args(argv)
    every = opts.checkpoint_every or max(1, opts.steps // 10)
    warm, end, loss = soak(opts.steps, every, opts.max_growth, opts.seed)
    growth = (end - warm) / warm
    print(f"{opts.steps} steps: resident {warm / 2 ** 20:.1f} MiB after warm-up, {end / 2 ** 20:.1f} MiB at the end "
          f"({growth * 100:+.2f}%, limit {opts.max_growth * 100:.0f}%); last loss {loss:.6f}")
    if not math.isfinite(loss):
        print("the loss is not finite")
        return 1
    return 1 if growth > opts.max_growth else 0


if __name__ == "__main__":
    sys.exit(main())
