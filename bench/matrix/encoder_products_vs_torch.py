"""The matrix products of an encoder layer's training step (d_model 128, d_ff 512, 512 tokens) against torch, in
one run: each product in the layouts the step uses (x @ W.T with W as stored, dY @ W, dY.T @ X with dY as stored).

    PYTHONPATH=build/<dir>/python python3 bench/matrix/encoder_products_vs_torch.py [repeats] [--cpus N]

torch runs on as many threads as pyorlix may use processors (`--cpus N` confines both to processors 0 .. N-1).
Each line shows the best time per call of both sides (the sides take turns within every repeat) and the ratio
pyorlix / torch; the last line sums the step's calls (the counts are those of one step).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "common"))
from timing import best_interleaved, confine_from_argv  # noqa: E402

PROCESSORS = confine_from_argv(sys.argv)
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

import pyorlix as px  # noqa: E402

# (rows, depth, columns, form, calls per step): "xwt" x[m,k] @ W.T with W [n,k]; "xw" dY[m,k] @ W[k,n];
# "gtx" G.T @ X with G [k,m] and X [k,n].
CASES = [
    (512, 128, 128, "xwt", 4), (512, 128, 512, "xwt", 1), (512, 512, 128, "xwt", 1),
    (512, 128, 128, "xw", 4), (512, 128, 512, "xw", 1), (512, 512, 128, "xw", 1),
    (128, 512, 128, "gtx", 4), (128, 512, 512, "gtx", 1), (512, 512, 128, "gtx", 1),
]


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    torch.set_num_threads(PROCESSORS)
    rng = np.random.default_rng(5)
    print(f"processors: {PROCESSORS}")
    print(f"{'product':28s} {'pyorlix us':>10s} {'torch us':>9s} {'px/torch':>9s}")
    total = [0.0, 0.0]
    for m, k, n, form, calls in CASES:
        if form == "xwt":
            a, b = rng.standard_normal((m, k)), rng.standard_normal((n, k))
            pa, pb = px.Tensor(a), px.Tensor(b)
            ta, tb = torch.tensor(a), torch.tensor(b)
            ours, theirs = (lambda: px.matmul(pa, pb.T)), (lambda: ta @ tb.T)
        elif form == "xw":
            a, b = rng.standard_normal((m, k)), rng.standard_normal((k, n))
            pa, pb = px.Tensor(a), px.Tensor(b)
            ta, tb = torch.tensor(a), torch.tensor(b)
            ours, theirs = (lambda: px.matmul(pa, pb)), (lambda: ta @ tb)
        else:
            a, b = rng.standard_normal((k, m)), rng.standard_normal((k, n))
            pa, pb = px.Tensor(a), px.Tensor(b)
            ta, tb = torch.tensor(a), torch.tensor(b)
            ours, theirs = (lambda: px.matmul(pa.T, pb)), (lambda: ta.T @ tb)
        for _ in range(20):
            ours(), theirs()
        t_px, t_th = best_interleaved(reps, [ours, theirs])
        total[0] += calls * t_px
        total[1] += calls * t_th
        name = f"{m}x{k}x{n} {form} (x{calls})"
        print(f"{name:28s} {t_px * 1e6:10.1f} {t_th * 1e6:9.1f} {t_px / t_th:9.2f}")
    print(f"{'one step':28s} {total[0] * 1e6:10.1f} {total[1] * 1e6:9.1f} {total[0] / total[1]:9.2f}")


if __name__ == "__main__":
    main()
