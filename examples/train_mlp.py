"""Train a small network end to end: three interleaved spirals, classified by a two-hidden-layer perceptron.

The data is generated here (no download). The script builds the network from `Linear` layers, trains it with
`AdamW` under a warm-up-then-cosine learning-rate schedule and a clipped gradient norm, prints the loss, the
accuracy and the time of every epoch, saves a checkpoint halfway, loads it into a fresh network and checks that
both networks agree, then finishes training from the checkpoint.

    python examples/train_mlp.py [--epochs 12] [--points 3000] [--seed 0]
"""
import argparse
import math
import os
import random
import tempfile
import time

import pyorlix as px


def spirals(points, classes, seed):
    """`points` 2-D points on `classes` noisy spiral arms, and each point's arm."""
    rng = random.Random(seed)
    xs, ys = [], []
    per_class = points // classes
    for c in range(classes):
        for i in range(per_class):
            r = i / per_class
            angle = c * 2.0 * math.pi / classes + 4.0 * r + rng.gauss(0.0, 0.2)
            xs.append([r * math.cos(angle), r * math.sin(angle)])
            ys.append(c)
    order = list(range(len(xs)))
    rng.shuffle(order)
    return [xs[i] for i in order], [ys[i] for i in order]


class MLP:
    """Linear -> tanh -> Linear -> tanh -> Linear; the layers' tensors are the parameters."""

    def __init__(self, sizes):
        self.layers = [px.Linear(a, b) for a, b in zip(sizes, sizes[1:])]
        for k, layer in enumerate(self.layers):
            bound = 1.0 / math.sqrt(layer.weight.shape[1])
            px.init.uniform_(layer.weight, -bound, bound)

    def forward(self, x):
        for k, layer in enumerate(self.layers):
            x = layer.forward(x)
            if k + 1 < len(self.layers):
                x = px.tanh(x)
        return x

    def named_parameters(self):
        return [(f"layer{k}.{name}", getattr(layer, name))
                for k, layer in enumerate(self.layers) for name in ("weight", "bias")]

    def checkpoint(self):
        state = px.StateDict()
        for name, tensor in self.named_parameters():
            state.insert(name, tensor)
        return state

    def restore(self, state):
        for k, layer in enumerate(self.layers):
            part = px.StateDict()
            for name in ("weight", "bias"):
                part.insert(name, state.get(f"layer{k}.{name}"))
            layer.load_state_dict(part)


def evaluate(model, x, y):
    with px.no_grad():
        logits = model.forward(x)
        loss = px.cross_entropy_loss(logits, y).item()
        rows = logits.tolist()
    correct = sum(1 for row, label in zip(rows, y) if max(range(len(row)), key=row.__getitem__) == label)
    return loss, correct / len(y)


def train(model, optimizer, scheduler, x, y, batch, epochs, first_epoch=1):
    n = len(y)
    for epoch in range(first_epoch, first_epoch + epochs):
        start = time.perf_counter()
        total = 0.0
        for lo in range(0, n, batch):
            xb, yb = x[lo:lo + batch], y[lo:lo + batch]
            optimizer.zero_grad()
            loss = px.cross_entropy_loss(model.forward(xb), yb)
            loss.backward()
            optimizer.clip_grad_norm(5.0)
            scheduler.step()
            total += loss.item() * len(yb)
        seconds = time.perf_counter() - start
        eval_loss, accuracy = evaluate(model, x, y)
        print(f"epoch {epoch:3d}  train loss {total / n:.4f}  eval loss {eval_loss:.4f}  "
              f"accuracy {accuracy:6.1%}  lr {scheduler.current_lr():.5f}  {seconds * 1000:7.1f} ms/epoch")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=int, default=12)
    parser.add_argument("--points", type=int, default=3000)
    parser.add_argument("--batch", type=int, default=100)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    points, labels = spirals(args.points, 3, args.seed)
    x = px.Tensor(points)
    steps_per_epoch = math.ceil(len(labels) / args.batch)
    total_steps = steps_per_epoch * args.epochs

    model = MLP([2, 64, 64, 3])
    optimizer = px.AdamW(model.named_parameters(), lr=0.01, weight_decay=1e-4)
    warmup = steps_per_epoch
    scheduler = px.LrScheduler.warmup_cosine(optimizer, 0.02, warmup, total_steps - warmup, 1e-4)

    first = args.epochs // 2
    initial_loss, _ = evaluate(model, x, labels)
    print(f"{len(labels)} points, 3 classes, network 2-64-64-3, {steps_per_epoch} steps per epoch")
    print(f"epoch   0  eval loss {initial_loss:.4f}")
    train(model, optimizer, scheduler, x, labels, args.batch, first)

    # Checkpoint: save the weights, load them into a fresh network, check that it computes the same loss.
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "spirals.orli")
        model.checkpoint().save(path)
        size = os.path.getsize(path)
        restored = MLP([2, 64, 64, 3])
        restored.restore(px.StateDict.load(path))
    before, _ = evaluate(model, x, labels)
    after, _ = evaluate(restored, x, labels)
    print(f"checkpoint: {size} bytes; loss before save {before:.6f}, after load {after:.6f}")
    assert before == after, "the restored network must compute the same loss"

    # The optimiser and the scheduler continue on the restored network's tensors: the optimiser reads the
    # parameters' current values at every step, so the loaded weights are what training resumes from.
    for (_, mine), (_, theirs) in zip(model.named_parameters(), restored.named_parameters()):
        mine.data = theirs
    train(model, optimizer, scheduler, x, labels, args.batch, args.epochs - first, first_epoch=first + 1)
    final_loss, accuracy = evaluate(model, x, labels)
    print(f"final: loss {initial_loss:.4f} -> {final_loss:.4f}, accuracy {accuracy:.1%}")


if __name__ == "__main__":
    main()
