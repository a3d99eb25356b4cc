"""Thread stress: several Python threads on shared layers, tensors, optimisers and archives at once.

Two phases, each for a share of the time:

- readers: every thread runs forwards and backwards through one shared layer (with inputs of its own), reads its
  state_dict and saves archives; every result must equal the one-thread reference to the bit.
- writers among readers: threads also load state into the shared layer, step a shared optimiser, zero its
  gradients, change shared tensors in place and save one archive file over and over while others load it. A call
  may be refused while another thread holds what it needs ("Already borrowed", "Already mutably borrowed"), but
  whatever is read must be whole: a tensor written only by whole-tensor updates has all its elements equal, an
  archive read back holds one complete save, and nothing crashes.

    PYTHONPATH=<build>/python python3 tests/stress/threads.py [--duration SECONDS] [--threads N]

`run(duration, threads)` is also called by the test suite with a short duration. Under ThreadSanitizer (scripts/
sanitize.sh pytsan) a data race in the native code ends the run with a report.
"""
import argparse
import os
import sys
import tempfile
import threading
import time

import pyorlix as px

JOIN_MARGIN = 120.0  # seconds past the planned end before a thread counts as stuck


def refused(error):
    """A clear refusal because another thread holds an object: the borrow errors, raised or internal."""
    text = str(error)
    return isinstance(error, (RuntimeError, px.PanicException)) and text.startswith(("Already borrowed",
                                                                                   "Already mutably borrowed"))


class Shared:
    def __init__(self, tmp):
        self.layer = px.Linear(6, 5)
        px.init.xavier_uniform_(self.layer.weight, 6, 5)
        self.inputs = [px.Tensor([[0.1 * (i + j + k) - 0.7 for j in range(6)] for k in range(3)])
                       for i in range(4)]
        self.state = self.layer.state_dict()
        # Written only by whole-tensor in-place updates: every element stays equal to the others.
        self.uniform = px.full([64, 64], 1.0)
        self.path = os.path.join(tmp, "shared.ckpt")
        archive = px.StateDict()
        archive.insert("uniform", px.full([32], 0.0))
        archive.save(self.path)
        self.params = [("w", self.layer.weight), ("b", self.layer.bias)]
        self.opt = px.SGD(self.params, 1e-3)


def forward_backward(layer, x):
    """Forward, a loss and a backward pass into a leaf of the caller's own; returns the loss and the leaf's
    gradient."""
    leaf = px.Tensor(x.tolist(), requires_grad=True)
    loss = px.sum(px.tanh(layer.forward(leaf)))
    loss.backward()
    return loss.tolist(), leaf.grad.tolist()


def reader_work(shared, reference, rng_state, tmp, ident, stop, problems, counts):
    i = rng_state
    own_path = os.path.join(tmp, f"reader{ident}.ckpt")
    while not stop.is_set():
        i += 1
        k = i % 4
        which = i % 3
        if which == 0:
            got = forward_backward(shared.layer, shared.inputs[k])
            if got != reference[k]:
                problems.append(f"reader {ident}: forward/backward {k} differs from the one-thread result")
        elif which == 1:
            state = shared.layer.state_dict()
            if state.get("weight").tolist() != reference["weight"]:
                problems.append(f"reader {ident}: state_dict weight differs")
        else:
            archive = px.StateDict()
            archive.insert("weight", shared.layer.weight)
            archive.save(own_path)
            if px.StateDict.load(own_path).get("weight").tolist() != reference["weight"]:
                problems.append(f"reader {ident}: archive round trip differs")
        counts[ident] += 1


def mixed_work(shared, tmp, ident, stop, problems, counts, refusals):
    i = ident
    while not stop.is_set():
        i += 1
        action = i % 8
        try:
            if action == 0:
                shared.layer.load_state_dict(shared.state)
            elif action == 1:
                forward_backward(shared.layer, shared.inputs[i % 4])
                shared.opt.step()
            elif action == 2:
                shared.opt.zero_grad()
            elif action == 3:
                shared.uniform += 1.0
            elif action == 4:
                values = px.sum_axis(shared.uniform, 0).tolist()
                if len(set(values)) != 1:
                    problems.append(f"thread {ident}: a torn read of a whole-tensor update: {sorted(set(values))[:4]}")
            elif action == 5:
                archive = px.StateDict()
                archive.insert("uniform", px.full([32], float(i)))
                archive.save(shared.path)
            elif action == 6:
                values = px.StateDict.load(shared.path).get("uniform").tolist()
                if len(values) != 32 or len(set(values)) != 1:
                    problems.append(f"thread {ident}: an archive read back mixes saves")
            else:
                shared.uniform *= 1.0
                shared.layer.state_dict()
        except BaseException as e:  # noqa: BLE001 - sorted into refusals and faults
            if refused(e):
                refusals[ident] += 1
            else:
                problems.append(f"thread {ident}: action {action}: {type(e).__name__}: {e}")
        counts[ident] += 1


def start_threads(count, target, args_of):
    threads = [threading.Thread(target=target, args=args_of(i), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    return threads


def run(duration=10.0, threads=6, quiet=True):
    """Runs both phases; returns the list of problems found (empty when all is well)."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="orlix-threads-") as tmp:
        shared = Shared(tmp)
        reference = {k: forward_backward(shared.layer, shared.inputs[k]) for k in range(4)}
        reference["weight"] = shared.layer.weight.tolist()

        for phase, target, args_of in (
                ("readers", reader_work,
                 lambda i: (shared, reference, i * 7, tmp, i, stop, problems, counts)),
                ("writers among readers", mixed_work,
                 lambda i: (shared, tmp, i, stop, problems, counts, refusals))):
            stop = threading.Event()
            counts = [0] * threads
            refusals = [0] * threads
            started = time.monotonic()
            running = start_threads(threads, target, args_of)
            time.sleep(duration / 2)
            stop.set()
            for t in running:
                t.join(JOIN_MARGIN)
            if any(t.is_alive() for t in running):
                problems.append(f"{phase}: a thread did not finish")
            if not quiet:
                print(f"  {phase}: {sum(counts)} operations on {threads} threads in "
                      f"{time.monotonic() - started:.1f} s, {sum(refusals)} refused as borrowed", flush=True)
            if phase == "readers" and min(counts) == 0:
                problems.append(f"{phase}: a thread made no progress")
    return problems


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=float, default=60.0)
    parser.add_argument("--threads", type=int, default=6)
    opts = parser.parse_args(argv)
    problems = run(opts.duration, opts.threads, quiet=False)
    for p in problems[:20]:
        print("PROBLEM:", p)
    print(f"{'clean' if not problems else f'{len(problems)} problems'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
