"""all_reduce of 64 MiB on a 4-rank loopback cluster against the raw loopback socket bandwidth of this machine and
against torch.distributed's gloo all_reduce, measured in one run.

Run from the repository root after a build, with the benchmark environment's interpreter (it has torch):
    PYTHONPATH=build/<dir>/python <a Python with torch> bench/dist/run_vs_references.py [rounds] [MiB]
Without torch the gloo column is left out.

Measurements, interleaved round by round so that a busy machine affects all of them alike (after one untimed
warm-up round of each):
  raw        one loopback TCP stream moving the payload (sendall on one thread, recv_into on another, TCP_NODELAY);
             its bandwidth is payload / time
  pyorlix    create_tcp_loopback_cluster(4): every rank's thread calls all_reduce on a float64 tensor of the
             payload size; the time of a round is the slowest rank's, from a common start
  local      the same over create_local_cluster(4) (no sockets), for reference
  gloo       torch.distributed all_reduce, backend gloo, 4 processes on 127.0.0.1, float64 tensor of the payload
             size, timed the same way
Reported per round and as ranges: algbw = payload / time, pyorlix algbw / raw bandwidth, and gloo time / pyorlix
time (above 1 means pyorlix is faster).
"""
import os
import socket
import sys
import threading
import time

import pyorlix as px

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
MIB = int(sys.argv[2]) if len(sys.argv) > 2 else 64
NBYTES = MIB << 20
NUMEL = NBYTES // 8
RANKS = 4
REPS = 3  # timed calls per measurement and round; the best counts


def raw_bandwidth():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    a = socket.create_connection(listener.getsockname())
    b, _ = listener.accept()
    for s in (a, b):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    src = bytearray(NBYTES)
    dst = memoryview(bytearray(NBYTES))
    best = float("inf")
    for _ in range(REPS + 1):
        t0 = time.perf_counter()
        sender = threading.Thread(target=a.sendall, args=(src,))
        sender.start()
        got = 0
        while got < NBYTES:
            got += b.recv_into(dst[got:], NBYTES - got)
        sender.join()
        best = min(best, time.perf_counter() - t0)
    for s in (a, b, listener):
        s.close()
    return NBYTES / best


def px_all_reduce(comms):
    tensors = [px.zeros([NUMEL]) for _ in comms]
    start = threading.Barrier(len(comms))
    times = [[] for _ in comms]

    def rank(r):
        for _ in range(REPS + 1):
            start.wait()
            t0 = time.perf_counter()
            comms[r].all_reduce(tensors[r])
            start.wait()
            times[r].append(time.perf_counter() - t0)

    threads = [threading.Thread(target=rank, args=(r,)) for r in range(len(comms))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return min(max(t[i] for t in times) for i in range(1, REPS + 1))


# ---- gloo, in worker processes started once --------------------------------------------------------------------

def gloo_worker(rank, port, requests, replies):
    import torch
    import torch.distributed as dist
    os.environ["MASTER_ADDR"] = "127.0.0.1"
    os.environ["MASTER_PORT"] = str(port)
    dist.init_process_group("gloo", rank=rank, world_size=RANKS)
    t = torch.zeros(NUMEL, dtype=torch.float64)
    while requests.get() == "round":
        times = []
        for _ in range(REPS + 1):
            dist.barrier()
            t0 = time.perf_counter()
            dist.all_reduce(t)
            times.append(time.perf_counter() - t0)
        replies.put(times)
    dist.destroy_process_group()


class Gloo:
    def __init__(self):
        import torch.multiprocessing as mp
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        ctx = mp.get_context("spawn")
        self.requests = [ctx.Queue() for _ in range(RANKS)]
        self.replies = ctx.Queue()
        self.procs = [ctx.Process(target=gloo_worker, args=(r, port, self.requests[r], self.replies))
                      for r in range(RANKS)]
        for p in self.procs:
            p.start()

    def round(self):
        for q in self.requests:
            q.put("round")
        all_times = [self.replies.get() for _ in range(RANKS)]
        return min(max(t[i] for t in all_times) for i in range(1, REPS + 1))

    def close(self):
        for q in self.requests:
            q.put("stop")
        for p in self.procs:
            p.join()


def main():
    try:
        gloo = Gloo()
    except ImportError:
        gloo = None
    tcp = px.create_tcp_loopback_cluster(RANKS)
    local = px.create_local_cluster(RANKS)
    # One untimed round first: the first payload-sized buffers of each side come fresh from the system (page
    # faults on every page), which later rounds no longer pay.
    raw_bandwidth()
    px_all_reduce(tcp)
    px_all_reduce(local)
    if gloo:
        gloo.round()
    print(f"all_reduce of {MIB} MiB (float64) on {RANKS} ranks over loopback; {ROUNDS} rounds after a warm-up "
          f"round, best of {REPS} each")
    print(f"{'round':>5} {'raw GB/s':>9} {'pyorlix ms':>11} {'algbw GB/s':>11} {'/raw':>6} {'local ms':>9} "
          f"{'gloo ms':>8} {'gloo/pyorlix':>13}")
    ratios_raw, ratios_gloo = [], []
    for i in range(ROUNDS):
        raw = raw_bandwidth()
        t_px = px_all_reduce(tcp)
        t_local = px_all_reduce(local)
        t_gloo = gloo.round() if gloo else None
        algbw = NBYTES / t_px
        ratios_raw.append(algbw / raw)
        line = (f"{i:>5} {raw / 1e9:>9.2f} {t_px * 1e3:>11.1f} {algbw / 1e9:>11.2f} {algbw / raw:>6.2f} "
                f"{t_local * 1e3:>9.1f}")
        if t_gloo is not None:
            ratios_gloo.append(t_gloo / t_px)
            line += f" {t_gloo * 1e3:>8.1f} {t_gloo / t_px:>13.2f}"
        print(line, flush=True)
    print(f"pyorlix algbw / raw bandwidth: {min(ratios_raw):.2f} .. {max(ratios_raw):.2f}")
    if ratios_gloo:
        print(f"gloo time / pyorlix time:      {min(ratios_gloo):.2f} .. {max(ratios_gloo):.2f}")
        gloo.close()


if __name__ == "__main__":
    main()
