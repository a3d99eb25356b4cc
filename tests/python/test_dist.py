"""Collectives from Python: the loopback TCP cluster, TcpMesh objects built by threads, the in-process cluster and
gradient averaging. Every rank runs on its own Python thread; threads are joined with a limit of their own."""
import os
import queue
import re
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import pyorlix as px

JOIN_TIMEOUT = 60.0  # seconds; far above the time the work takes

# Rank k's contribution: values whose sums depend on the order of addition.
CONTRIB = [
    [1e16, 1.0, 0.1],
    [1.0, 1e16, 0.2],
    [-1e16, -1e16, 0.3],
    [1.0, 1.0, 1e-17],
]


def fold(order):
    acc = list(CONTRIB[order[0]])
    for k in order[1:]:
        acc = [a + c for a, c in zip(acc, CONTRIB[k])]
    return acc


def bits(values):
    return [struct.pack("<d", v) for v in values]


def run_ranks(n, target):
    """target(rank) on one thread per rank; returns each rank's exception (None when it returned)."""
    errors = [None] * n

    def guarded(r):
        try:
            target(r)
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            errors[r] = e

    threads = [threading.Thread(target=guarded, args=(r,), daemon=True) for r in range(n)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(JOIN_TIMEOUT)
    assert not any(th.is_alive() for th in threads), "a rank did not finish"
    return errors


def run_ok(n, target):
    errors = run_ranks(n, target)
    for e in errors:
        if e is not None:
            raise e


def cluster(kind, n):
    return px.create_tcp_loopback_cluster(n) if kind == "tcp" else px.create_local_cluster(n)


def reduce_order(kind, n, root):
    if kind == "tcp":
        return [root] + [k for k in range(n) if k != root]
    return list(range(n))


BACKENDS = ["tcp", "local"]


# ---- the collectives ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", BACKENDS)
@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_every_collective_gives_the_fixed_bits(kind, n):
    comms = cluster(kind, n)
    assert [(c.rank(), c.size()) for c in comms] == [(r, n) for r in range(n)]
    got = [None] * n

    run_ok(n, lambda r: comms[r].barrier())

    def all_reduce(r):
        t = px.Tensor(CONTRIB[r])
        comms[r].all_reduce(t)
        got[r] = t.tolist()

    run_ok(n, all_reduce)
    assert all(bits(g) == bits(fold(list(range(n)))) for g in got)

    for root in range(n):
        def reduce(r):
            t = px.Tensor(CONTRIB[r])
            comms[r].reduce(t, root)
            got[r] = t.tolist()

        run_ok(n, reduce)
        for r in range(n):
            expected = fold(reduce_order(kind, n, root)) if r == root else CONTRIB[r]
            assert bits(got[r]) == bits(expected), (kind, n, root, r)

        def broadcast(r):
            t = px.Tensor(CONTRIB[r])
            comms[r].broadcast(t, root=root)
            got[r] = t.tolist()

        run_ok(n, broadcast)
        assert got == [CONTRIB[root]] * n

        def gather(r):
            out = [px.zeros([3]) for _ in range(n)]
            comms[r].gather(px.Tensor(CONTRIB[r]), out, root)
            got[r] = [o.tolist() for o in out]

        run_ok(n, gather)
        for r in range(n):
            assert got[r] == (CONTRIB[:n] if r == root else [[0.0] * 3] * n)

        def scatter(r):
            t = px.zeros([3])
            comms[r].scatter(t, [px.Tensor(c) for c in CONTRIB[:n]], root)
            got[r] = t.tolist()

        run_ok(n, scatter)
        assert got == CONTRIB[:n]

    def all_gather(r):
        out = [px.zeros([3]) for _ in range(n)]
        comms[r].all_gather(tensor=px.Tensor(CONTRIB[r]), output=out)
        got[r] = [o.tolist() for o in out]

    run_ok(n, all_gather)
    assert got == [CONTRIB[:n]] * n


def test_the_two_backends_add_in_different_orders():
    # reduce with root 2 of 3: (x2 + x0) + x1 over TCP, (x0 + x1) + x2 in process.
    assert bits(fold(reduce_order("tcp", 3, 2))) != bits(fold(reduce_order("local", 3, 2)))


@pytest.mark.parametrize("kind", BACKENDS)
def test_values_pair_up_in_each_ranks_own_logical_order(kind):
    comms = cluster(kind, 2)
    a = px.Tensor([[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]).T  # [2, 3], not contiguous: 0 2 4 / 1 3 5
    b = px.zeros([6])

    def go(r):
        comms[r].all_reduce(a if r == 0 else b)

    run_ok(2, go)
    assert b.tolist() == [0.0, 2.0, 4.0, 1.0, 3.0, 5.0]
    assert a.tolist() == [[0.0, 2.0, 4.0], [1.0, 3.0, 5.0]]
    assert a.shape == [2, 3]


@pytest.mark.parametrize("kind", BACKENDS)
def test_written_tensors_get_buffers_of_their_own_and_keep_their_grad_slots(kind):
    comms = cluster(kind, 2)
    ts = [px.Tensor([1.0, 2.0], requires_grad=True), px.Tensor([3.0, 4.0], requires_grad=True)]
    ys = [(t * t).sum() for t in ts]
    for y in ys:
        y.backward()
    views = [t.detach() for t in ts]  # share the old buffers

    run_ok(2, lambda r: comms[r].broadcast(ts[r], 0))
    assert ts[1].tolist() == [1.0, 2.0]
    assert views[1].tolist() == [3.0, 4.0]  # the old buffer kept its values
    assert all(t.requires_grad for t in ts)
    assert ts[1].grad.tolist() == [6.0, 8.0]

    run_ok(2, lambda r: comms[r].reduce(ts[r], 0))
    assert ts[0].tolist() == [2.0, 4.0]
    assert ts[1].tolist() == [1.0, 2.0]


@pytest.mark.parametrize("kind", BACKENDS)
def test_output_lists_are_written_in_order_under_their_borrows(kind):
    comms = cluster(kind, 2)
    # The same object twice: it ends with its later block.
    outs = [None, None]

    def twice(r):
        o = px.zeros([1])
        comms[r].all_gather(px.Tensor([float(r + 1)]), [o, o])
        outs[r] = o.tolist()

    run_ok(2, twice)
    assert outs == [[2.0], [2.0]]

    # The tensor itself in the output list: the exchange completes, then the write-back stops at it.
    ts = [px.Tensor([1.0]), px.Tensor([2.0])]
    us = [px.Tensor([9.0]), px.Tensor([9.0])]
    errors = run_ranks(2, lambda r: comms[r].all_gather(ts[r], [ts[r], us[r]]))
    for e in errors:
        assert isinstance(e, px.PanicException) and str(e).startswith("Already borrowed")
    assert [t.tolist() for t in ts] == [[1.0], [2.0]]
    assert [u.tolist() for u in us] == [[9.0], [9.0]]

    # An input list holding the tensor: refused while cloning, before anything moves, on every rank.
    errors = run_ranks(2, lambda r: comms[r].scatter(ts[r], [ts[r], us[r]], 0))
    for e in errors:
        assert isinstance(e, px.PanicException) and str(e).startswith("Already mutably borrowed")
    # The cluster is still in step.
    run_ok(2, lambda r: comms[r].all_reduce(ts[r]))
    assert [t.tolist() for t in ts] == [[3.0], [3.0]]


@pytest.mark.parametrize("kind", BACKENDS)
def test_argument_and_list_errors(kind):
    comms = cluster(kind, 3)
    c = comms[0]
    t = px.Tensor([1.0])
    name = "TcpCommunicator" if kind == "tcp" else "LocalCommunicator"
    with pytest.raises(TypeError, match=r"^argument 'tensor': 'list' object cannot be converted to 'Tensor'$"):
        c.all_reduce([1.0])
    with pytest.raises(TypeError, match="argument 'output'"):
        c.all_gather(t, "abc")
    with pytest.raises(TypeError, match=r"argument 'input': 'float' object cannot be converted to 'Tensor'"):
        c.scatter(t, [1.0], 0)
    with pytest.raises(OverflowError):
        c.reduce(t, root=-1)
    with pytest.raises(TypeError, match=rf"^{name}\.reduce\(\) missing 1 required positional argument: 'root'$"):
        c.reduce(t)
    with pytest.raises(ValueError, match=r"^Output list length \(2\) must equal communicator size \(3\)$"):
        c.all_gather(t, [t, t])
    with pytest.raises(ValueError, match=r"^Input list length \(1\) must equal communicator size \(3\) on root$"):
        c.scatter(t, [t], 0)
    # A root out of bounds is found natively on every rank, before anything moves; t is unchanged.
    message = "collective root out of bounds" if kind == "tcp" else "LocalCommunicator reduce root out of bounds"
    errors = run_ranks(3, lambda r: comms[r].reduce(t if r == 0 else px.Tensor([1.0]), 3))
    assert all(isinstance(e, px.PanicException) and str(e) == message for e in errors)
    assert t.tolist() == [1.0]

    # gather(t, [], root): accepted on the other ranks; on the root a ValueError before anything is sent. The root
    # then calls again with a proper list, and the others' call completes.
    outs = [px.zeros([1]) for _ in range(3)]

    def gather(r):
        if r == 0:
            with pytest.raises(ValueError, match=r"^Output list length \(0\) must equal communicator size \(3\) "
                                                 r"on root$"):
                comms[0].gather(px.Tensor([0.5]), [], 0)
            comms[0].gather(px.Tensor([0.5]), outs, 0)
        else:
            comms[r].gather(px.Tensor([float(r)]), [], 0)

    run_ok(3, gather)
    assert [o.tolist() for o in outs] == [[0.5], [1.0], [2.0]]


@pytest.mark.parametrize("kind", BACKENDS)
def test_a_failing_rank_makes_every_other_rank_fail(kind):
    comms = cluster(kind, 3)

    # The root's outputs have the wrong size: it fails, and the others fail instead of waiting for it.
    def gather(r):
        out = [px.zeros([2 if r == 0 else 1]) for _ in range(3)]
        comms[r].gather(px.Tensor([1.0]), out, 0)

    errors = run_ranks(3, gather)
    assert all(isinstance(e, px.PanicException) for e in errors)
    if kind == "tcp":
        assert "gather output numel mismatch at rank index 0: expected 1, got 2" in str(errors[0])
        assert all(str(e) == "failed to receive bytes over TCP: failed to fill whole buffer" for e in errors[1:])
    else:
        assert "LocalCommunicator gather output numel mismatch on root at rank 0" in str(errors[0])
        assert all(str(e).startswith("LocalCommunicator cluster aborted: rank 0 failed") for e in errors[1:])


def test_large_tcp_payloads_keep_the_bits_and_the_views_of_old_buffers():
    # 100,000 elements (800 kB) take the path where the root's peers move side by side; a written tensor's old
    # buffer may be reused for the next result, but never while a view still refers to it.
    n, numel = 3, 100_000
    comms = px.create_tcp_loopback_cluster(n)
    base = [np.arange(numel, dtype=np.float64) * (r + 1) * 0.1 + (1e16 if r == 0 else (-1e16 if r == 2 else 1.0))
            for r in range(n)]
    ts = [px.Tensor(b.tolist()) for b in base]
    views = [t.detach() for t in ts]
    for _ in range(2):
        run_ok(n, lambda r: comms[r].all_reduce(ts[r]))
    once = (base[0] + base[1]) + base[2]
    twice = (once + once) + once
    for t in ts:
        assert bits(t.tolist()) == bits(twice.tolist())
    for v, b in zip(views, base):
        assert v.tolist() == b.tolist()


def test_a_size_disagreement_over_tcp_fails_every_rank_and_keeps_the_mesh():
    comms = px.create_tcp_loopback_cluster(4)
    errors = run_ranks(4, lambda r: comms[r].reduce(px.Tensor([1.0, 2.0] if r >= 2 else [1.0, 2.0, 3.0]), 0))
    assert "reduce input numel mismatch at rank index 2: expected 3, got 2" in str(errors[0])
    assert [str(e) for e in errors[1:]] == [f"reduce input numel handshake failed on rank {r}" for r in (1, 2, 3)]
    ts = [px.Tensor([float(r)]) for r in range(4)]
    run_ok(4, lambda r: comms[r].all_reduce(ts[r]))
    assert [t.tolist() for t in ts] == [[6.0]] * 4


# ---- building meshes ------------------------------------------------------------------------------------------

def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def test_loopback_cluster_sizes():
    [c] = px.create_tcp_loopback_cluster(1)
    assert (c.rank(), c.size()) == (0, 1)
    t = px.Tensor([5.0])
    c.all_reduce(t)
    c.barrier()
    assert t.tolist() == [5.0]
    with pytest.raises(ValueError, match="^world_size must be greater than zero$"):
        px.create_tcp_loopback_cluster(0)
    with pytest.raises(OverflowError):
        px.create_tcp_loopback_cluster(-1)
    assert px.create_tcp_loopback_cluster.__doc__ == "Create an in-process cluster backed by real loopback TCP sockets."


def test_tcp_mesh_objects_built_by_threads_form_one_job():
    ports = free_ports(3)
    addresses = tuple(f"127.0.0.1:{p}" for p in ports)  # a tuple works like a list
    comms = [None] * 3

    def build(r):
        comms[r] = px.TcpCommunicator(mesh=px.TcpMesh(rank=r, size=3, addresses=addresses))

    run_ok(3, build)
    ts = [px.Tensor([float(r), 1.0]) for r in range(3)]
    run_ok(3, lambda r: comms[r].all_reduce(ts[r]))
    assert [t.tolist() for t in ts] == [[3.0, 3.0]] * 3


def test_tcp_mesh_arguments():
    m = px.TcpMesh(0, 1, ["127.0.0.1:0"])  # binds, then closes its listener: no connection needed
    c = px.TcpCommunicator(m)
    assert (c.rank(), c.size()) == (0, 1)
    with pytest.raises(ValueError, match="^TcpMesh has already been used to construct a Communicator$"):
        px.TcpCommunicator(m)
    with pytest.raises(TypeError, match="^argument 'mesh': "):
        px.TcpCommunicator("127.0.0.1:0")
    with pytest.raises(TypeError, match="^argument 'addresses': "):
        px.TcpMesh(0, 1, "127.0.0.1:0")
    with pytest.raises(TypeError, match="^argument 'addresses': "):
        px.TcpMesh(0, 1, [1])
    with pytest.raises(ValueError, match="^Invalid SocketAddr: invalid socket address syntax$"):
        px.TcpMesh(0, 1, ["localhost:80"])
    with pytest.raises(OverflowError):
        px.TcpMesh(-1, 1, ["127.0.0.1:0"])
    two = ["127.0.0.1:1", "127.0.0.1:2"]
    for args, message in [((2, 2, two), "rank must be less than world size"),
                          ((0, 3, two), "addresses list length must match world size"),
                          ((0, 0, []), "world size must be > 0")]:
        with pytest.raises(px.PanicException, match=message):
            px.TcpMesh(*args)
    assert px.TcpMesh.__doc__ == "Python-exposed TcpMesh."
    assert px.TcpMesh.__text_signature__ == "(rank, size, addresses)"


def connect_when_listening(port, source=None):
    """A raw connection to 127.0.0.1:port (from `source` when given), once something listens there."""
    for _ in range(2000):
        s = socket.socket()
        if source:
            s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", port))
            return s
        except ConnectionRefusedError:
            s.close()
            threading.Event().wait(0.005)
    raise AssertionError(f"nothing listened at port {port}")


def closed_by_peer(s):
    """Whether the other side closed the connection (an end of stream, or a reset when our bytes were unread)."""
    s.settimeout(JOIN_TIMEOUT)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def test_a_fake_peer_speaks_the_announcement_and_an_impostor_is_refused():
    # Rank 1 of 2 (a TcpMesh built on a thread) accepts one connection; the test plays rank 0 with a raw socket.
    port0, port1 = free_ports(2)
    impostor_possible = True
    try:
        probe = socket.socket()
        probe.bind(("127.0.0.2", 0))
        probe.close()
    except OSError:
        impostor_possible = False
    addresses = [f"127.0.0.1:{port0}", f"127.0.0.1:{port1}"]
    built = []

    def rank1():
        built.append(px.TcpCommunicator(px.TcpMesh(1, 2, addresses)))

    th = threading.Thread(target=rank1, daemon=True)
    th.start()

    if impostor_possible:
        stranger = connect_when_listening(port1, "127.0.0.2")  # rank 0 is listed at 127.0.0.1, not 127.0.0.2
        stranger.sendall(struct.pack("<Q", 0))
        assert closed_by_peer(stranger)  # not counted
        stranger.close()
    genuine = connect_when_listening(port1)
    genuine.sendall(bytes([0, 0, 0, 0, 0, 0, 0, 0]))
    th.join(JOIN_TIMEOUT)
    assert not th.is_alive()
    [comm] = built
    # The mesh now speaks the collective protocol to the raw peer: a barrier from rank 1 sends its token to 0.
    done = threading.Thread(target=comm.barrier, daemon=True)
    done.start()
    genuine.settimeout(JOIN_TIMEOUT)
    assert genuine.recv(1) == b"\x01"
    genuine.sendall(b"\x01")
    done.join(JOIN_TIMEOUT)
    assert not done.is_alive()
    genuine.close()


# ---- running out of descriptors, and Ctrl-C: each in an interpreter of its own --------------------------------

# A runner that starts its jobs with SIGINT ignored (nohup, a background job of a non-interactive shell) passes the
# ignored signal on to every child, and an interpreter started so installs no KeyboardInterrupt handler: the child
# puts the default handler back first, since the tests send it Ctrl-C.
CHILD_PRELUDE = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


def start_child(code, *args, **popen):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(code), *map(str, args)], env=env,
                            text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)


def assert_clean_exit(proc, stderr):
    assert proc.returncode == 0, stderr[-3000:]
    assert "runtime error:" not in stderr and "Sanitizer" not in stderr, stderr[-3000:]


def test_a_loopback_cluster_beyond_the_descriptor_limit_fails_before_opening_any():
    # Under a limit of 200 the 30 listeners fit, but not the 870 ends of the streams: the call names the cause
    # instead of running the process out of descriptors, and the process builds a smaller cluster afterwards.
    proc = start_child("""
        import resource
        import pyorlix as px
        resource.setrlimit(resource.RLIMIT_NOFILE, (200, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        try:
            px.create_tcp_loopback_cluster(30)
        except px.PanicException as e:
            print(e)
        print([c.rank() for c in px.create_tcp_loopback_cluster(3)])
    """)
    out, err = proc.communicate(timeout=300)
    assert_clean_exit(proc, err)
    lines = out.splitlines()
    assert re.fullmatch(r"loopback TCP cluster of 30 ranks needs 902 file descriptors but \d+ are free: "
                        r"Too many open files \(os error 24\)", lines[0]), out
    assert lines[1:] == ["[0, 1, 2]"]


def test_ctrl_c_stops_a_loopback_cluster_build():
    # 96 ranks take a few tenths of a second to connect (9,216 streams); Ctrl-C a few milliseconds in raises
    # KeyboardInterrupt from the call once its rank threads are cancelled and ended (the C++ tests pin that the
    # build stops); every descriptor they opened is closed again, and the process builds a cluster afterwards.
    proc = start_child("""
        import os, resource, signal, threading
        import pyorlix as px
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 12000:
            print("skip: descriptor limit", hard)
            raise SystemExit
        resource.setrlimit(resource.RLIMIT_NOFILE, (12000, hard))
        px.create_tcp_loopback_cluster(2)  # the runtime's own descriptors
        before = len(os.listdir("/proc/self/fd"))
        threading.Timer(0.005, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        cluster = None
        try:
            cluster = px.create_tcp_loopback_cluster(96)
            print("built")
        except KeyboardInterrupt:
            print("interrupted", "during the call" if cluster is None else "after the call")
        print(len(os.listdir("/proc/self/fd")) - before)
        print([c.rank() for c in px.create_tcp_loopback_cluster(3)])
    """)
    out, err = proc.communicate(timeout=300)
    assert_clean_exit(proc, err)
    if out.startswith("skip:"):
        pytest.skip(out.strip())
    assert out.splitlines() == ["interrupted during the call", "0", "[0, 1, 2]"], out


LARGE = 4_000_000  # 32 MB: more than the socket buffers of a connection take in

# The child builds one rank's mesh (the test plays the other ranks with raw sockets), runs `op` on its main thread
# and waits there until Ctrl-C; then it tries `op` once more, and holds its objects until the test lets it end.
INTERRUPTED_CHILD = f"""
    import sys
    import pyorlix as px
    rank, size, addresses, op = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].split(","), sys.argv[4]
    calls = {{
        "build": None,
        "reduce": lambda c: c.reduce(px.Tensor([1.0, 2.0, 3.0]), 1),
        "broadcast": lambda c: c.broadcast(px.zeros([{LARGE}]), 0),
        "all_reduce": lambda c: c.all_reduce(px.zeros([{LARGE}])),
    }}
    call = calls[op]
    try:
        comm = px.TcpCommunicator(px.TcpMesh(rank, size, addresses))
        print("built", flush=True)
        call(comm)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    if call is not None:
        try:
            call(comm)
        except px.PanicException as e:
            print(e, flush=True)
    sys.stdin.readline()
"""


def recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        assert chunk, "the child closed the connection early"
        data += chunk
    return data


def closed_after_draining(s):
    """Whether the other side closes the connection, once what it sent before is read."""
    s.settimeout(JOIN_TIMEOUT)
    try:
        while s.recv(1 << 20):
            pass
    except ConnectionResetError:
        pass
    return True


def connected_rank(listener, rank):
    """The test as a rank that accepts: the child's connection, its announcement read."""
    listener.settimeout(JOIN_TIMEOUT)
    conn, _ = listener.accept()
    conn.settimeout(JOIN_TIMEOUT)
    assert recv_exactly(conn, 8) == struct.pack("<Q", rank)
    return conn


def count_sent(conn):
    # The child, a non-root, sent its count (3) to the root (the test) and waits for the status.
    assert recv_exactly(conn, 8) == struct.pack("<Q", 3)
    return conn


def exchange_counts(conn, count):
    # The size handshake as the root's peer: the count out, the status back; the root then moves the payload.
    conn.sendall(struct.pack("<Q", count))
    assert recv_exactly(conn, 1) == b"\x01"
    return conn


# (op, the child's rank and job size, the test's part up to the child's wait: listener, ports -> socket to the child)
INTERRUPTED_WAITS = {
    # Rank 0 of 3 reached rank 1 (the test) and retries rank 2, which never listens.
    "build, connecting": ("build", 0, 3, lambda listener, ports: connected_rank(listener, 0)),
    # Rank 1 of 2 waits for the announcement of rank 0 (the test), which never comes.
    "build, accepting": ("build", 1, 2, lambda listener, ports: connect_when_listening(ports[1])),
    # Rank 0 of 2 waits for the root, rank 1 (the test), to answer its count.
    "reduce": ("reduce", 0, 2, lambda listener, ports: count_sent(connected_rank(listener, 0))),
    # Rank 0 of 2, the root, sends a payload the test never reads.
    "broadcast": ("broadcast", 0, 2, lambda listener, ports: exchange_counts(connected_rank(listener, 0), LARGE)),
    # Rank 0 of 2, the root, waits for a payload the test never sends.
    "all_reduce": ("all_reduce", 0, 2, lambda listener, ports: exchange_counts(connected_rank(listener, 0), LARGE)),
}


@pytest.mark.parametrize("case", list(INTERRUPTED_WAITS))
def test_ctrl_c_stops_a_wait_for_a_peer_that_never_comes(case):
    op, rank, size, reach_the_wait = INTERRUPTED_WAITS[case]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    ports = free_ports(size)
    if rank == 0:
        ports[1] = listener.getsockname()[1]  # the test is rank 1
    addresses = ",".join(f"127.0.0.1:{p}" for p in ports)
    proc = start_child(INTERRUPTED_CHILD, rank, size, addresses, op, stdin=subprocess.PIPE)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line.rstrip("\n")) for line in proc.stdout], daemon=True).start()
    try:
        peer = reach_the_wait(listener, ports)
        os.kill(proc.pid, signal.SIGINT)
        # Without Ctrl-C the child would wait for minutes.
        out = [lines.get(timeout=JOIN_TIMEOUT) for _ in range(1 if op == "build" else 3)]
        # The interrupted call has let its peer go: the connection ends (the child still runs).
        assert closed_after_draining(peer)
        proc.stdin.write("\n")
        proc.stdin.close()
        proc.wait(JOIN_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        listener.close()
    assert_clean_exit(proc, proc.stderr.read())
    if op == "build":
        assert out == ["interrupted"]
    else:
        assert out == ["built", "interrupted", "TCP mesh is closed: a call on it was interrupted"]


# ---- the in-process cluster -----------------------------------------------------------------------------------

# Ranks 0 and 1 of 3 wait in `op` (rank 0 on the child's main thread); rank 2 never comes. After Ctrl-C the child
# reports how rank 1's call ended and what a second call on rank 0 says.
LOCAL_INTERRUPTED_CHILD = """
    import sys, threading
    import pyorlix as px
    op = sys.argv[1]
    calls = {
        "barrier": lambda c: c.barrier(),
        "all_reduce": lambda c: c.all_reduce(px.Tensor([1.0, 2.0])),
        "synchronize_gradients": lambda c: px.synchronize_gradients([px.Tensor([1.0], requires_grad=True)], c),
    }
    comms = px.create_local_cluster(3)
    ended = []
    def rank1():
        try:
            calls[op](comms[1])
        except px.PanicException as e:
            ended.append(str(e))
    other = threading.Thread(target=rank1)
    other.start()
    try:
        print("waiting", flush=True)
        calls[op](comms[0])
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    other.join()
    print(ended[0], flush=True)
    try:
        calls[op](comms[0])
    except px.PanicException as e:
        print(e, flush=True)
"""


def blocked_in_futex(pid):
    """Whether the process's main thread sleeps in a futex wait, as a collective's wait does."""
    with open(f"/proc/{pid}/syscall") as f:
        return f.read().split()[0] == "202"


@pytest.mark.parametrize("op", ["barrier", "all_reduce", "synchronize_gradients"])
def test_ctrl_c_stops_a_local_collective_that_a_rank_never_joins(op):
    proc = start_child(LOCAL_INTERRUPTED_CHILD, op)
    try:
        assert proc.stdout.readline() == "waiting\n"
        # Ctrl-C once the main thread is inside the wait (several readings in a row, so not a passing lock wait).
        deadline, streak = time.monotonic() + JOIN_TIMEOUT, 0
        while streak < 5 and time.monotonic() < deadline:
            streak = streak + 1 if blocked_in_futex(proc.pid) else 0
            time.sleep(0.02)
        os.kill(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=JOIN_TIMEOUT)  # without Ctrl-C: 30 minutes
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert_clean_exit(proc, err)
    aborted = "LocalCommunicator cluster aborted: rank 0 was interrupted"
    assert out.splitlines() == ["interrupted", aborted, aborted]


def test_local_cluster_creation():
    comms = px.create_local_cluster(world_size=3)
    assert [(c.rank(), c.size()) for c in comms] == [(0, 3), (1, 3), (2, 3)]
    with pytest.raises(px.PanicException, match="^LocalCommunicator world_size must be > 0$"):
        px.create_local_cluster(0)
    with pytest.raises(TypeError, match="^No constructor defined for LocalCommunicator$"):
        px.LocalCommunicator()
    assert px.LocalCommunicator.__doc__ == "Python-exposed LocalCommunicator."
    [one] = px.create_local_cluster(1)
    t = px.Tensor([1.0, 2.0])
    one.all_reduce(t)
    one.barrier()
    assert t.tolist() == [1.0, 2.0]


def test_local_gather_with_a_root_out_of_bounds_fails_every_rank_without_waiting():
    comms = px.create_local_cluster(2)
    errors = run_ranks(2, lambda r: comms[r].gather(px.Tensor([1.0]), [px.zeros([1])] * 2, 5))
    assert [str(e) for e in errors] == ["LocalCommunicator gather root out of bounds"] * 2


def test_local_ranks_that_disagree_on_sizes_all_fail():
    comms = px.create_local_cluster(3)
    errors = run_ranks(3, lambda r: comms[r].all_reduce(px.Tensor([1.0, 2.0] if r == 1 else [1.0, 2.0, 3.0])))
    assert "all_reduce: payload numel mismatch for rank 1; expected 3, got 2" in str(errors[0])
    assert all(str(e).startswith("LocalCommunicator cluster aborted: rank 0 failed") for e in errors[1:])
    with pytest.raises(px.PanicException, match="LocalCommunicator cluster aborted"):
        comms[2].barrier()


# ---- gradient averaging ---------------------------------------------------------------------------------------

def with_grad(values):
    t = px.Tensor(values, requires_grad=True)
    (t * px.Tensor(values)).sum().backward()  # grad = values
    return t


def test_synchronize_gradients_averages_with_the_rounded_reciprocal():
    comms = px.create_local_cluster(2)
    params = [[with_grad([1.0, 2.0])], [with_grad([3.0, 4.0])]]
    run_ok(2, lambda r: px.synchronize_gradients(params[r], comms[r]))
    assert [p[0].grad.tolist() for p in params] == [[2.0, 3.0], [2.0, 3.0]]

    comms = px.create_local_cluster(3)
    g = [[0.1, 0.7], [0.7, 1.3], [1.3, 0.1]]
    params = [[with_grad(v), px.Tensor([5.0])] for v in g]  # the second has no grad slot: skipped
    old = [p[0].grad for p in params]
    run_ok(3, lambda r: px.synchronize_gradients(params=params[r], comm=comms[r]))
    expected = [((g[0][j] + g[1][j]) + g[2][j]) * (1.0 / 3.0) for j in range(2)]
    for p in params:
        assert bits(p[0].grad.tolist()) == bits(expected)
    assert [o.tolist() for o in old] == g  # gradients read before keep their values

    [one] = px.create_local_cluster(1)
    t = with_grad([3.0])
    px.synchronize_gradients([t], one)
    assert t.grad.tolist() == [3.0]


def test_synchronize_gradients_of_a_layers_parameters():
    comms = px.create_local_cluster(2)
    layers = [px.Linear(2, 1), px.Linear(2, 1)]
    for r, layer in enumerate(layers):
        layer.forward(px.Tensor([[float(r + 1), 1.0]])).sum().backward()
    run_ok(2, lambda r: px.synchronize_gradients(layers[r].parameters(), comms[r]))
    for layer in layers:
        weight, bias = layer.parameters()
        assert weight.grad.tolist() == [[1.5, 1.0]]
        assert bias.grad.tolist() == [1.0]


def test_synchronize_gradients_arguments():
    [tcp] = px.create_tcp_loopback_cluster(1)
    [local] = px.create_local_cluster(1)
    with pytest.raises(TypeError, match=r"^argument 'comm': 'TcpCommunicator' object cannot be converted to "
                                        r"'LocalCommunicator'$"):
        px.synchronize_gradients([], tcp)
    with pytest.raises(TypeError, match="^argument 'params': "):
        px.synchronize_gradients("abc", local)
    with pytest.raises(TypeError, match="^argument 'params': 'int' object cannot be converted to 'Tensor'$"):
        px.synchronize_gradients([1], local)
    assert px.synchronize_gradients.__doc__ == (
        "Synchronize and average gradients across all ranks in a process group (releasing GIL).")
