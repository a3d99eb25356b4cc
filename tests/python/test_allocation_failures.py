"""Buffers sized by the caller's input that cannot be allocated fail the call, not the process.

Each case runs in a child process whose address space is limited (resource.setrlimit RLIMIT_AS) a little above
what its operands and the interpreter already use, so that the operands fit and the call's buffer does not. The
call must fail with PanicException (a buffer of the native layers: its size in "memory allocation of N bytes
failed", or a tensor's storage) or MemoryError (Python objects that cannot be made), and a normal call afterwards
must work on operands that are still intact. The children report on standard output; a child that aborts (the old
behaviour: "memory allocation of N bytes failed" and exit status 134) fails the test."""
import os
import re
import struct
import subprocess
import sys
import textwrap

import pytest

from isa import running_isa
from memory_limits import needs_plain_allocator

pytestmark = needs_plain_allocator

MB = 1 << 20

# Run in every child: `vm()` (bytes of address space in use), `limit(extra)` (the address-space limit `extra`
# bytes above that, once the task runtime's workers run), `soft_limit(extra)` (the same with nothing started first)
# and `unlimit()`, which lifts it, and `attempt(call)`, which prints the outcome of `call` on one line and returns it.
PRELUDE = textwrap.dedent("""
    import resource, sys
    import pyorlix as px

    def vm():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))

    def limit(extra):
        px.matmul(px.ones([64, 64]), px.ones([64, 64]))  # the workers exist before the limit
        cap = vm() + extra
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    def soft_limit(extra):
        # As `limit`, but nothing is started first, and `unlimit` lifts it.
        resource.setrlimit(resource.RLIMIT_AS, (vm() + extra, resource.RLIM_INFINITY))

    def unlimit():
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    def attempt(call):
        try:
            call()
            outcome = "NO FAILURE"
        except px.PanicException as e:
            outcome = f"PANIC {e}"
        except MemoryError:
            outcome = "MEMORY"
        print(outcome)
        sys.stdout.flush()
        return outcome
""")


def run_child(body, timeout=300, env=None):
    """Runs PRELUDE and `body` (then a line AFTER OK) in a child; returns the lines the child printed before it."""
    script = PRELUDE + textwrap.dedent(body) + 'print("AFTER OK")\n'
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout, env=env)
    assert done.returncode == 0, f"child ended with {done.returncode}: {done.stdout}{done.stderr[-2000:]}"
    lines = done.stdout.splitlines()
    assert lines[-1] == "AFTER OK", done.stdout + done.stderr[-2000:]
    return lines[:-1]


SIZED = r"memory allocation of \d+ bytes failed"
# A buffer of a part that a worker thread ran fails that part, and the parallel call reports it as its failure,
# followed by the part's own.
PART = r"palvar global executor: for_each_index_with: SpawnFailed\(Panicked\): " + SIZED
SIZED_OR_PART = SIZED + "|" + PART
STORAGE = "Dwellmire allocation failed in CpuStorage"

# name -> (child body, pattern of the failure line). Each body sets up its operands, calls limit(...), runs
# attempt(...) on the call that needs the buffer, then a normal call and a check that the operands are intact,
# and prints AFTER OK. Where the buffers differ between instruction sets, the pattern is a dict: one for the
# baseline, one for the vector sets (AVX2, AVX-512).
CASES = {
    # Transposed operands of a large product: copies and packed panels of B (the vector sets); on the baseline,
    # whose product kernels read no operand where it lies and pack nothing, the dense copies of the operands.
    "matmul_copies_and_panels": ("""
        a = px.ones([4000, 4000]); b = px.ones([4000, 4000])
        limit(4000 * 4000 * 8 + 10 * (1 << 20))
        attempt(lambda: px.matmul(a.T, b.T))
        assert px.matmul(px.ones([2, 3]), px.ones([3, 2])).tolist() == [[3.0, 3.0], [3.0, 3.0]]
        assert a.sum().item() == 16e6 and b.sum().item() == 16e6
    """, {"baseline": "PANIC " + STORAGE, "vector": "PANIC (" + SIZED_OR_PART + ")"}),
    # The same product on row-major operands: the split product's slab of packed panels (the vector sets). The
    # baseline packs nothing: its product needs no more than its output, and goes through.
    "matmul_packed_slab": ("""
        a = px.ones([3000, 3000]); b = px.ones([3000, 3000])
        limit(3000 * 3000 * 8 + 10 * (1 << 20))
        attempt(lambda: px.matmul(a, b))
        assert px.matmul(a[:2], b).sum().item() == 2 * 3000 * 3000
    """, {"baseline": "NO FAILURE", "vector": "PANIC (" + SIZED_OR_PART + ")"}),
    # A convolution's backward: the output gradient packed per block of channels for the weights' gradient, and
    # the gradients themselves.
    "conv2d_backward": ("""
        conv = px.Conv2d(64, 64, 3)
        x = px.ones([8, 64, 128, 128])
        loss = conv.forward(x).sum()
        limit(40 * (1 << 20))
        attempt(lambda: loss.backward())
        y = px.Conv2d(2, 3, 1).forward(px.ones([1, 2, 2, 2]))
        assert y.shape == [1, 3, 2, 2] and x.sum().item() == 8 * 64 * 128 * 128
    """, "PANIC (" + SIZED_OR_PART + "|Dwellmire allocation failed in CpuStorage)"),
    # Unfold columns: [1, 64*7*7, 300*300] doubles, far beyond the limit.
    "unfold2d_columns": ("""
        x = px.ones([1, 64, 306, 306])
        limit(200 * (1 << 20))
        attempt(lambda: px.Unfold2d(7).forward(x))
        assert px.Unfold2d(2).forward(px.ones([1, 1, 3, 3])).shape == [1, 4, 4] and x.sum().item() == 64 * 306 * 306
    """, "PANIC Dwellmire allocation failed in CpuStorage"),
    # The gradient of attention scores: seq_q x seq_k doubles per batch item.
    "attention_score_gradients": ("""
        q = px.ones([1, 6000, 4]).requires_grad_(True)
        kv = px.ones([1, 6000, 4])
        out = px.scaled_dot_product_attention(q, kv, kv)
        loss = out.sum()
        limit(100 * (1 << 20))
        attempt(lambda: loss.backward())
        small = px.ones([1, 3, 4]).requires_grad_(True)
        px.scaled_dot_product_attention(small, small, small).sum().backward()
        assert small.grad.shape == [1, 3, 4] and kv.sum().item() == 24000
    """, "PANIC (" + SIZED_OR_PART + "|Dwellmire allocation failed in CpuStorage)"),
    # The values of a huge tensor as Python floats: the interpreter cannot make them.
    "tolist_python_objects": ("""
        t = px.zeros([1 << 25])
        limit(600 * (1 << 20))
        attempt(lambda: t.tolist())
        assert px.ones([2, 2]).tolist() == [[1.0, 1.0], [1.0, 1.0]] and t.sum().item() == 0.0
    """, "MEMORY"),
    # ... and the native copy of its values that comes first.
    "tolist_value_copy": ("""
        t = px.zeros([1 << 26])
        limit(200 * (1 << 20))
        attempt(lambda: t.tolist())
        assert px.ones([3]).tolist() == [1.0, 1.0, 1.0] and t.sum().item() == 0.0
    """, "MEMORY"),
    # Sorting: the entries and counts of a long row (twice its size) after its two outputs.
    "sort_scratch": ("""
        t = px.ones([1 << 24])
        limit(2 * (1 << 27) + 40 * (1 << 20))
        attempt(lambda: px.sort(t))
        assert px.sort(px.Tensor([3.0, 1.0, 2.0]))[0].tolist() == [1.0, 2.0, 3.0] and t.sum().item() == 1 << 24
    """, "PANIC (" + SIZED_OR_PART + "|Dwellmire allocation failed in CpuStorage)"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_buffer_that_cannot_be_allocated_fails_only_the_call(name):
    body, pattern = CASES[name]
    if isinstance(pattern, dict):
        pattern = pattern["baseline" if running_isa() == "baseline" else "vector"]
    lines = run_child(body)
    assert len(lines) == 1 and re.fullmatch(pattern, lines[0]), lines


def sparse_archive(path, name_len, payload_bytes):
    """One entry whose name is `name_len` zero bytes (out of line) and whose payload is `payload_bytes` zero bytes,
    both holes of a sparse file: the header announces buffers far larger than the bytes written."""
    name_pos = 0
    shape_pos = (name_len + 7) // 8 * 8
    payload_pos = shape_pos + 8
    a = (payload_pos + payload_bytes + 3) // 4 * 4
    r = a + 24
    with open(path, "wb") as f:
        f.truncate(a)  # the name and the payload stay holes
        f.seek(shape_pos)
        f.write(struct.pack("<Q", payload_bytes // 8))
        f.seek(a)
        if name_len <= 8:
            field = b"\0" * name_len + b"\xff" * (8 - name_len)
        else:
            field = struct.pack("<Ii", 0x80 | (name_len & 0x3F) | ((name_len >> 6) << 8), name_pos - a)
        f.write(field + struct.pack("<iIiI", shape_pos - (a + 8), 1, payload_pos - (a + 16), payload_bytes))
        f.write(struct.pack("<II", 0x494C524F, 1) + b"f64" + b"\xff" * 5 + bytes([1, 0, 0, 0]))
        f.write(struct.pack("<iI", a - (r + 20), 1))


@pytest.mark.parametrize("name_len,payload,pattern", [
    (900 * MB, 8, "PANIC " + SIZED),                                    # the read window for a 900 MB name
    (1, 900 * MB, "PANIC Dwellmire allocation failed in CpuStorage"),  # the tensor of a 900 MB payload
])
def test_an_archive_announcing_a_huge_buffer_fails_the_load(tmp_path, name_len, payload, pattern):
    path = tmp_path / "huge.orli"
    sparse_archive(path, name_len, payload)
    lines = run_child(f"""
        limit(300 * (1 << 20))
        attempt(lambda: px.StateDict.load({str(path)!r}))
        sd = px.StateDict(); sd.insert("w", px.ones([2]))
        sd.save({str(tmp_path / "small.orli")!r})
        assert px.StateDict.load({str(tmp_path / "small.orli")!r}).get("w").tolist() == [1.0, 1.0]
    """)
    assert len(lines) == 1 and re.fullmatch(pattern, lines[0]), lines


# What a parallel call may fail with when memory runs out as it starts: the creation of the task runtime's workers
# (a record of the executor, a thread), the latch of the call, a buffer of the call, or a part on a worker with that
# part's own failure after the call's text.
STARTUP = (r"initialize global Palvar executor: (ThreadPoolCreationFailed|ResourceExhausted\(\"memory allocation"
           r"( of \d+ bytes)? failed\"\))")
LATCH = r"palvar global executor: for_each_index_with: ResourceExhausted\(\"memory allocation of \d+ bytes failed\"\)"
STARTING_CALL = "NO FAILURE|MEMORY|PANIC (" + "|".join([STARTUP, LATCH, PART, SIZED, STORAGE]) + ")"

# A product whose every element is known, checked in full.
PRODUCT = textwrap.dedent("""
    a = px.ones([256, 256]); b = px.ones([256, 256])
    def product_is_right():
        return all(v == 256.0 for row in px.matmul(a, b).tolist() for v in row)
""")


# The first parallel call of a process with its address-space limit already set: the workers and their queues
# did not fit and ended the process ("memory allocation of 32768 bytes failed", status 134). The call fails with an
# exception instead (or works, where the headroom holds the workers), and once the limit is lifted the next call
# starts the workers and gets the right product.
@pytest.mark.parametrize("headroom_mb", [32, 48, 64, 96, 128, 192, 256])
def test_the_first_parallel_call_under_a_limit_fails_only_that_call(headroom_mb):
    lines = run_child(PRODUCT + textwrap.dedent(f"""
        soft_limit({headroom_mb} << 20)
        attempt(lambda: px.matmul(a, b))
        unlimit()
        assert product_is_right()
    """))
    assert len(lines) == 1 and re.fullmatch(STARTING_CALL, lines[0]), lines
    if headroom_mb == 32 and len(os.sched_getaffinity(0)) >= 8:
        # Eight workers with their stacks, queues and heaps need more than 32 MB.
        assert lines[0] != "NO FAILURE", lines


# A thread's first parallel call needs the thread's own heap, even with the workers running: on a new thread under
# a tight limit its latch could not be allocated and the process ended ("memory allocation of 40 bytes failed").
# The call fails; the same thread's calls work once the limit is lifted, and so do a new thread's.
@pytest.mark.parametrize("headroom_mb", [1, 2, 4, 8, 32])
def test_a_new_threads_first_parallel_call_under_a_limit_fails_only_that_call(headroom_mb):
    lines = run_child(PRODUCT + textwrap.dedent(f"""
        import threading
        threading.stack_size(256 << 10)  # the thread itself fits under the limit
        results = []
        def first_call_then_lifted():
            attempt(lambda: px.matmul(a, b))
            unlimit()
            results.append(product_is_right())
        px.matmul(px.ones([64, 64]), px.ones([64, 64]))  # the workers run
        soft_limit({headroom_mb} << 20)
        t = threading.Thread(target=first_call_then_lifted); t.start(); t.join()
        t = threading.Thread(target=lambda: results.append(product_is_right())); t.start(); t.join()
        assert results == [True, True] and product_is_right(), results
    """))
    assert len(lines) == 1 and re.fullmatch(STARTING_CALL, lines[0]), lines


# A loopback TCP cluster holds a private runtime per rank; under a limit their queues ended the process (196,608 or
# 32,768 bytes). Building the cluster fails with an exception instead, and once the limit is lifted a cluster is
# built and reduces across its ranks.
CLUSTER = "NO FAILURE|MEMORY|PANIC (" + "|".join([
    STARTUP.replace("initialize global Palvar executor", "failed to initialize dedicated TCP mesh runtime"),
    r"failed to spawn thread: .+", "loopback TCP mesh rank panicked", r"failed to bind loopback TCP listener: .+",
    SIZED, STORAGE]) + ")"


@pytest.mark.parametrize("headroom_mb", [8, 16, 32, 64, 128, 256])
def test_a_cluster_that_cannot_get_its_memory_fails_to_build(headroom_mb):
    lines = run_child(f"""
        import threading
        soft_limit({headroom_mb} << 20)
        attempt(lambda: px.create_tcp_loopback_cluster(2))
        unlimit()
        comms = px.create_tcp_loopback_cluster(2)
        ts = [px.Tensor([1.0, 2.0]), px.Tensor([10.0, 20.0])]
        ranks = [threading.Thread(target=lambda r=r: comms[r].all_reduce(ts[r])) for r in range(2)]
        for t in ranks: t.start()
        for t in ranks: t.join()
        assert [t.tolist() for t in ts] == [[11.0, 22.0], [11.0, 22.0]], [t.tolist() for t in ts]
    """)
    assert len(lines) == 1 and re.fullmatch(CLUSTER, lines[0]), lines
    if headroom_mb == 8:
        assert lines[0] != "NO FAILURE", lines  # two ranks' runtimes, rank threads and sockets need more


# The address space the first parallel call takes for the task runtime's workers: each worker's first use of the
# library's thread-local variables allocated their block through the C library's malloc, which gave every worker
# an arena of its own (64 MiB each, +691 MB on eight workers). Now a worker costs its stack, its queues and its
# heap's segments.
def test_the_workers_take_no_arena_of_the_c_library_each():
    lines = run_child("""
        import os
        a = px.ones([256, 256]); b = px.ones([256, 256])
        before = vm()
        px.matmul(a, b)
        print(vm() - before, len(os.sched_getaffinity(0)))
    """)
    grown, workers = (int(v) for v in lines[0].split())
    assert grown <= workers * 32 * MB, (grown / MB, workers)


# One arena for the whole process is the library's default, not a rule: where the environment chooses the number
# of arenas, the C library keeps that choice, and the workers take arenas of their own again (64 MiB of address
# space each).
def test_an_arena_count_chosen_in_the_environment_is_kept():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one worker: the process needs no arena besides the main one")
    body = """
        a = px.ones([256, 256]); b = px.ones([256, 256])
        before = vm()
        px.matmul(a, b)
        print(vm() - before)
    """
    plain = {k: v for k, v in os.environ.items() if k not in ("MALLOC_ARENA_MAX", "GLIBC_TUNABLES")}
    default = int(run_child(body, env=plain)[0])
    chosen = int(run_child(body, env=dict(plain, MALLOC_ARENA_MAX="8"))[0])
    assert chosen >= default + 64 * MB, (default / MB, chosen / MB)


# A part that fails on a worker for want of memory: the call's failure carries the part's own text after the
# runtime's ("...: SpawnFailed(Panicked)" said nothing of memory). Which headroom makes a part on a worker fail
# (rather than a buffer of the calling thread, or nothing) depends on the number of workers, so the child raises
# the headroom a quarter of a megabyte at a time, with fresh operands each time, until the call goes through: every
# failure on the way says what could not be had, and at least one of them is a worker's. (On two processors the
# band where only a worker's part fails can be narrower than a megabyte: whole-megabyte steps stepped over it in
# about one run of three.) The product's parts allocate packed panels of B on the vector sets only: on the
# baseline no part on a worker allocates, and only the call's own buffers (the gradients) fail.
@pytest.mark.parametrize("setup,call,parts_allocate", [
    ("q = px.ones([1, 9000, 8])", "px.scaled_dot_product_attention(q, q, q)", True),
    ("a = px.ones([1024, 1024]).requires_grad_(True); loss = px.matmul(a, a).sum()", "loss.backward()",
     running_isa() != "baseline"),
])
def test_a_part_that_fails_on_a_worker_says_why(setup, call, parts_allocate):
    lines = run_child(f"""
        px.matmul(px.ones([64, 64]), px.ones([64, 64]))  # the workers exist before the limit
        for headroom_quarter_mb in range(8, 513):
            {setup}
            soft_limit(headroom_quarter_mb << 18)
            outcome = attempt(lambda: {call})
            unlimit()
            small = px.ones([1, 3, 8])
            assert px.scaled_dot_product_attention(small, small, small).sum().item() == 24.0
            assert px.matmul(px.ones([2, 2]), px.ones([2, 2])).tolist() == [[2.0, 2.0], [2.0, 2.0]]
            if outcome == "NO FAILURE":
                break
    """)
    assert lines[-1] == "NO FAILURE", lines
    failures = lines[:-1]
    for line in failures:
        assert re.fullmatch("PANIC (" + SIZED_OR_PART + "|" + STORAGE + ")", line), failures
    parts_failed = any(re.fullmatch("PANIC " + PART, line) for line in failures)
    if not parts_allocate:
        assert failures and not parts_failed, failures
    elif len(os.sched_getaffinity(0)) >= 2:  # one worker per processor the process may run on
        assert parts_failed, failures
