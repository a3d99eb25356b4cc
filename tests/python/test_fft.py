"""fft, ifft, fft_energy and ComplexTensor against numpy.fft; the gradients of the FFT nodes."""
import numpy as np
import pytest

import pyorlix as px

from memory_limits import needs_plain_allocator
from oracle import arr

# Powers of two on every Stockham route, codelet lengths, and lengths of the other classes; then two with padded
# convolutions of 2^20 points, run by columns and rows (a prime and two Rader columns of that prime), and the prime
# powers 521^2 and 67^3, split by Cooley-Tukey.
LENGTHS = [1, 2, 3, 4, 5, 7, 8, 16, 28, 31, 32, 36, 53, 57, 59, 64, 100, 128, 144, 180, 256, 360, 361, 484, 722,
           841, 1000, 1024, 2048, 2622, 4096, 6859, 10007, 30030, 32805, 65537, 262147, 524294, 271441, 300763]


def spectrum(c):
    return np.array(c.real) + 1j * np.array(c.imag)


@pytest.mark.parametrize("n", LENGTHS)
def test_fft_and_ifft_match_numpy(n):
    x = np.random.default_rng(n).uniform(-1, 1, n)
    c = px.fft(px.Tensor(x.tolist()))
    assert c.shape == [n]
    want = np.fft.fft(x)
    assert np.max(np.abs(spectrum(c) - want)) <= 1e-12 * max(1.0, np.max(np.abs(want)))
    back = arr(px.ifft(c))
    # Twiddles come from recurrences, so the round-trip error grows with the transform length.
    np.testing.assert_allclose(back, x, rtol=0, atol=1e-12 + 3e-16 * n)


def test_worked_examples_and_properties():
    c = px.fft(px.Tensor([1.0, 0.0, 0.0, 0.0]))
    assert c.data == [(1.0, 0.0)] * 4
    ones = px.fft(px.Tensor([1.0, 1.0, 1.0, 1.0]))
    assert ones.data == [(4.0, 0.0), (0.0, 0.0), (0.0, 0.0), (0.0, 0.0)]
    assert repr(ones) == "ComplexTensor(shape=[4])" == str(ones)
    assert ones.real == [4.0, 0.0, 0.0, 0.0] and ones.imag == [0.0, 0.0, 0.0, 0.0]
    assert ones.data is not ones.data  # a new list on every access
    # Strided input is read in logical order and gives exactly the transform of its contiguous copy.
    m = px.Tensor(np.random.default_rng(5).uniform(-1, 1, (1000, 3)).tolist())
    col = px.t(m)[1]
    assert col.shape == [1000]
    strided = px.fft(col)
    assert strided.data == px.fft(px.Tensor(col.tolist())).data
    np.testing.assert_allclose(spectrum(strided), np.fft.fft(arr(col)), atol=1e-14)
    assert arr(px.fft_energy(px.Tensor([1.0, 2.0]))).tolist() == [10.0]
    assert arr(px.fft_energy(px.Tensor([3.0]))).tolist() == [9.0]
    assert arr(px.fft_energy(px.Tensor([1.0, 2.0, 3.0, 4.0]))).tolist() == [120.0]


def test_errors():
    with pytest.raises(TypeError, match="No constructor defined for ComplexTensor"):
        px.ComplexTensor()
    with pytest.raises(TypeError, match="argument 'input': 'Tensor' object cannot be converted to 'ComplexTensor'"):
        px.ifft(px.Tensor([1.0, 2.0]))
    c = px.fft(px.Tensor([1.0, 2.0]))
    with pytest.raises(TypeError, match="cannot be converted to 'Tensor'"):
        px.fft(c)
    with pytest.raises(TypeError, match="cannot be converted to 'Tensor'"):
        px.fft_energy(c)
    with pytest.raises(px.PanicException, match="fft_1d requires 1-D input") as e:
        px.fft(px.zeros([2, 3]))
    assert "left: 2" in str(e.value)
    with pytest.raises(px.PanicException, match="^fft_1d_slice_typed requires non-zero length"):
        px.fft(px.zeros([0]))
    with pytest.raises(px.PanicException, match="^fft_1d_slice_typed requires non-zero length"):
        px.fft_energy(px.zeros([0]))
    assert px.fft(input=px.Tensor([2.0])).data == [(2.0, 0.0)]


def test_gradient_examples():
    # ifft(fft(x)) returns x; a seed of ones reaches x as ones.
    x = px.Tensor([1.0, 2.0, 3.0, 4.0], requires_grad=True)
    y = px.ifft(px.fft(x))
    np.testing.assert_allclose(arr(y), [1.0, 2.0, 3.0, 4.0], atol=1e-15)
    assert y.grad_fn == "ifft_1d"
    y.backward(px.Tensor([1.0, 1.0, 1.0, 1.0]))
    assert arr(x.grad).tolist() == [1.0, 1.0, 1.0, 1.0]
    # fft_energy: 120 and the gradient 2 n x.
    x = px.Tensor([1.0, 2.0, 3.0, 4.0], requires_grad=True)
    e = px.fft_energy(x)
    assert e.grad_fn == "fft_energy"
    e.backward(px.Tensor([1.0]))
    assert arr(x.grad).tolist() == [8.0, 16.0, 24.0, 32.0]
    # The gradient of the forward transform through a non-trivial spectrum weight.
    rng = np.random.default_rng(3)
    xv = rng.uniform(-1, 1, 12)
    seed = rng.uniform(-1, 1, 12)
    x = px.Tensor(xv.tolist(), requires_grad=True)
    px.ifft(px.fft(x)).backward(px.Tensor(seed.tolist()))
    np.testing.assert_allclose(arr(x.grad), seed, atol=1e-13)


def test_history_shared_with_the_rest_of_the_graph_is_counted_once():
    # x = 2 w feeds both the FFT pair and a plain sum: every path reaches w exactly once.
    w = px.Tensor([1.0, -2.0, 0.5, 3.0, 0.25], requires_grad=True)
    x = w * 2.0
    z = px.sum(px.ifft(px.fft(x))) + px.sum(x)
    z.backward()
    np.testing.assert_allclose(arr(w.grad), [4.0] * 5, atol=1e-13)
    # Two FFT branches of one input, and the energy beside them.
    w = px.Tensor([0.5, 1.5, -1.0, 2.0], requires_grad=True)
    x = w * 3.0
    z = px.sum(px.ifft(px.fft(x))) + px.sum(px.ifft(px.fft(x))) + px.fft_energy(x)
    z.backward()
    want = 3.0 * (2.0 + 2 * 4 * 3.0 * np.array([0.5, 1.5, -1.0, 2.0]))
    np.testing.assert_allclose(arr(w.grad), want, rtol=1e-13)


def test_recording_rules():
    plain = px.fft(px.Tensor([1.0, 2.0, 3.0]))
    assert px.ifft(plain).requires_grad is False
    x = px.Tensor([1.0, 2.0, 3.0], requires_grad=True)
    with px.no_grad():
        c = px.fft(x)
        e = px.fft_energy(x)
    assert px.ifft(c).requires_grad is False
    assert e.requires_grad is False and e.grad_fn is None
    assert px.ifft(px.fft(x)).requires_grad is True


# ---- memory: plan and table caches under a budget, and allocation failures ------------------------------------------
#
# These run in child processes: the caches are process-wide, and an address-space limit must not reach the test
# process.

CHILD_PRELUDE = """
import array, hashlib, resource, sys
import pyorlix as px

def bits(c):
    return hashlib.sha256(array.array('d', c.real).tobytes() + array.array('d', c.imag).tobytes()).hexdigest()

def vm_size():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('VmSize:'):
                return int(line.split()[1]) * 1024

def resident():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * resource.getpagesize()

def limit(headroom):
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom, resource.RLIM_INFINITY))

def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

def signal(n):
    return px.Tensor([((i * 7919) % 1000) / 1000.0 - 0.5 for i in range(n)])
"""


def run_child(body, timeout=600):
    import os
    import subprocess
    import sys
    import textwrap

    r = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                       timeout=timeout, env=os.environ.copy())
    assert r.returncode == 0, f"child ended with {r.returncode}:\n{r.stdout}\n{r.stderr}"
    return r.stdout.split()


@needs_plain_allocator
def test_many_lengths_keep_memory_bounded_and_a_length_seen_again_gives_the_same_bits():
    # A loop over random lengths of 10^5 to 2 x 10^6 kept every length's plan and tables: +1.3 GB after 40
    # lengths, +5.6 GB after 200. Now the caches are bounded; the full loop of 200 ends about 0.4 to 0.5 GB above its
    # start with forward transforms only (the measurements are in src/fft/table_budget.hpp).
    out = run_child("""
        import numpy as np
        first = signal(1_000_003)
        want = bits(px.fft(first))
        px.fft(px.zeros([1000]))
        start = resident()
        peak = 0
        for n in np.random.default_rng(0).integers(100_000, 2_000_000, 40):
            px.fft(px.zeros([int(n)]))
            peak = max(peak, resident() - start)
        print(peak, resident() - start, bits(px.fft(first)) == want)
    """)
    peak, end, same = int(out[0]), int(out[1]), out[2]
    assert end <= 500e6 and peak <= 600e6, (peak, end)
    assert same == "True"  # planned again after eviction: the same bits


# 2^27 points under a 4 GB address space ended the process (a twiddle table of 2 GB).
@needs_plain_allocator
def test_a_transform_that_cannot_get_its_memory_fails_and_the_process_goes_on():
    out = run_child("""
        small = signal(100_003)
        want = bits(px.fft(small))
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
        big = px.zeros([2 ** 27])
        try:
            px.fft(big)
            print('no-failure')
        except px.PanicException as e:
            print(str(e).replace(' ', '_'))
        print(bits(px.fft(small)) == want, big.shape == [2 ** 27])
    """)
    assert out[0].startswith("memory_allocation_of_") and out[0].endswith("_bytes_failed"), out
    assert out[1:] == ["True", "True"]


# Failures at every point of a transform (the output, a plan's twiddle tables, the Rader and Bluestein tables, the
# scratch slots, the four-step matrices): each call fails with PanicException, and once the limit is lifted the same
# length gives the bits of a process that never failed (no half-built plan or table stayed in a cache, no scratch
# slot was lost).
@needs_plain_allocator
@pytest.mark.parametrize("n", [1 << 22, 1_000_003, 3 << 20, 2 * 1_000_033])
def test_failures_inside_a_transform_leave_the_caches_consistent(n):
    clean = run_child(f"print(bits(px.fft(signal({n}))))")[0]
    out = run_child(f"""
        x = signal({n})
        px.fft(signal(1 << 20))  # starts the task runtime's workers (their start is not what is tested here)
        failures = []
        for headroom in (4 << 20, 24 << 20, 72 << 20, 136 << 20, 200 << 20, 300 << 20):
            limit(headroom)
            try:
                px.fft(x)
            except px.PanicException as e:
                failures.append(str(e))
            unlimit()
        for f in failures:
            # A buffer of the library, a tensor's storage, or a buffer of a pass on the task runtime's workers
            # (the runtime reports a task that failed as a failed spawn, followed by the worker's own text).
            assert (f.startswith('memory allocation of') or f.startswith('Dwellmire allocation failed')
                    or 'SpawnFailed(Panicked): memory allocation of' in f
                    or 'SpawnFailed(Panicked): Dwellmire allocation failed' in f), f
        print(len(failures), sum(f.startswith('memory allocation of') for f in failures), bits(px.fft(x)))
    """)
    assert int(out[1]) >= 1, out  # at least one failure inside the library's own buffers
    assert out[2] == clean


@needs_plain_allocator
def test_complex_tensor_lists_that_cannot_be_made_raise_memory_error():
    out = run_child("""
        c = px.fft(signal(1 << 21))
        want = bits(c)
        got = []
        # 4 MiB: not even the list of 2^21 places (16 MiB); 24 MiB: the list, but not its items.
        for headroom in (4 << 20, 24 << 20):
            for name in ('real', 'imag', 'data'):
                limit(headroom)
                try:
                    getattr(c, name)
                    got.append('made')
                except MemoryError:
                    got.append('MemoryError')
                unlimit()
        print(*got, bits(c) == want, c.data[:2] == list(zip(c.real[:2], c.imag[:2])))
    """)
    assert out == ["MemoryError"] * 6 + ["True", "True"]
