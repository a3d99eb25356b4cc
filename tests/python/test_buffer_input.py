"""Tensor(data) from objects that export a buffer (numpy arrays and scalars, memoryview, array.array): the same
shape, bits and errors as Tensor(data.tolist()), the nested-list route, for every element kind and layout."""
import array
import ctypes
import json
import os
import struct
import subprocess
import sys
import textwrap
import threading
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import pyorlix as px

from memory_limits import needs_refused_requests


def bits(t):
    """The tensor's values as the unsigned 64-bit patterns of its row-major elements."""
    return np.asarray(t.tolist(), dtype=np.float64).view(np.uint64).ravel()


def assert_same_as_list_route(data, reference=None):
    """Tensor(data) against Tensor(data.tolist()): same shape, same bits (NaN payloads and -0.0 included)."""
    t = px.Tensor(data)
    r = px.Tensor(data.tolist() if reference is None else reference)
    assert t.shape == r.shape
    np.testing.assert_array_equal(bits(t), bits(r))
    return t


# Values that each element kind must carry over exactly: extremes, signed zeros, NaNs with payloads, infinities,
# subnormals, integers that do not fit a double's significand.
def special_values(dtype):
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return np.array([2, 0, 1, 255, 0], dtype=np.uint8).view(np.bool_)  # every non-zero byte is True
    if dtype.kind == "f":
        info = np.finfo(dtype)
        uint = {2: np.uint16, 4: np.uint32, 8: np.uint64}.get(dtype.itemsize)
        v = [0.0, -0.0, 1.5, -2.25, np.inf, -np.inf, np.nan, info.max, -info.max, info.tiny, info.smallest_subnormal,
             -info.smallest_subnormal, info.eps, 1.0 / 3.0]
        out = np.array(v, dtype=dtype)
        if uint is not None:  # NaNs with payloads, quiet and signalling, both signs
            width = dtype.itemsize * 8
            mant = {16: 10, 32: 23, 64: 52}[width]
            exp_all = ((1 << (width - 1 - mant)) - 1) << mant
            sign = 1 << (width - 1)
            pats = [exp_all | 1, exp_all | (1 << (mant - 1)) | 5, sign | exp_all | 3, sign | exp_all | ((1 << mant) - 1)]
            out = np.concatenate([out, np.array(pats, dtype=uint).view(dtype)])
        return out
    info = np.iinfo(dtype)
    v = {int(info.min), int(info.max), 0, 1, -1 if info.min < 0 else 2, int(info.max) // 3}
    if dtype.itemsize == 8:  # above 2^53: float(int) rounds to nearest-even
        v |= {2**53 + 1, 2**53 + 3, 2**62 + 2**10 - 1, 2**62 + 2**10, 2**62 + 2**10 + 1, 2**63 - 2**10 + 1}
        if info.min == 0:
            v |= {2**64 - 1, 2**64 - 2**11, 2**64 - 2**11 - 1, 2**63 + 2**10, 2**63 + 2**10 * 3, 2**63 + 1}
        else:
            v |= {-(2**53) - 1, -(2**62) - 2**10 - 1}
    return np.array(sorted(v), dtype=dtype)


DTYPES = ["<f8", ">f8", "<f4", ">f4", "<f2", ">f2", np.longdouble, "i1", "u1", "<i2", ">i2", "<u2", ">u2", "<i4",
          ">i4", "<u4", ">u4", "<i8", ">i8", "<u8", ">u8", "?", np.intc, np.uintc, np.longlong, np.ulonglong]
SHAPES = [(), (5,), (3, 4), (2, 3, 4), (2, 1, 3, 2), (2, 2, 1, 3, 2), (2, 1, 2, 3, 1, 2)]


def filled(dtype, shape, seed=0):
    """An array of `shape` holding the special values in a shuffled cycle."""
    pool = special_values(dtype)
    n = int(np.prod(shape, dtype=np.int64))
    idx = np.random.default_rng(seed).integers(0, len(pool), max(n, 1))
    return pool[idx[:n]].reshape(shape).astype(dtype) if n else np.zeros(shape, dtype=dtype)


def layouts(a):
    """The same values (or a part of them) in every memory layout the buffer protocol can describe."""
    yield "C", np.ascontiguousarray(a)
    if a.ndim == 0:
        return
    yield "F", np.asfortranarray(a)
    yield "reversed", a[(slice(None, None, -1),) * a.ndim]
    yield "every other", np.repeat(a, 2, axis=0)[::2]
    yield "transposed", a.T
    yield "broadcast", np.broadcast_to(a[:1], (3,) + a.shape[1:])
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    unaligned = raw[1:].view(a.dtype).reshape(a.shape)
    unaligned[...] = a
    yield "unaligned", unaligned


CASES = [(dt, shape, name) for dt in DTYPES for shape in SHAPES
         for name, _ in layouts(np.zeros(shape, dtype=np.dtype(dt)))]


@pytest.mark.parametrize("dtype,shape,layout", CASES, ids=[f"{np.dtype(d).str}-{len(s)}d-{l}" for d, s, l in CASES])
def test_every_kind_and_layout_matches_the_list_route(dtype, shape, layout):
    a = dict(layouts(filled(np.dtype(dtype), shape)))[layout]
    assert_same_as_list_route(a)


@pytest.mark.parametrize("shape", [(0,), (0, 3), (2, 0), (2, 0, 3), (3, 2, 0), (1, 0, 0), (2, 1, 0, 4, 5, 6, 7)])
@pytest.mark.parametrize("dtype", ["<f8", ">f4", "i2", "?"])
def test_zero_size_axes_give_the_nested_list_shape(dtype, shape):
    # Nested empty lists carry no deeper extents: [[], []] is [2, 0] whatever the array's trailing extents.
    t = assert_same_as_list_route(np.zeros(shape, dtype=dtype))
    assert t.shape == list(shape[:shape.index(0) + 1])


@pytest.mark.parametrize("rank", [7, 8, 12])
def test_ranks_beyond_the_kernels(rank):
    # Tensors of any rank are built; numpy allows up to 64 axes.
    a = np.arange(3 * 2 ** (rank - 1), dtype=np.float32).reshape((3,) + (2,) * (rank - 1))
    for layout in (a, np.asfortranarray(a), a[::-1, ..., ::-1], a.T):
        assert_same_as_list_route(layout)


def test_every_half_bit_pattern():
    a = np.arange(1 << 16, dtype=np.uint16).view(np.float16)
    assert_same_as_list_route(a)
    assert_same_as_list_route(a.astype(">f2"))


def test_float32_nan_payloads_and_random_bits():
    pats = np.array([0x7F800001, 0xFF800001, 0x7FA00000, 0x7FC00001, 0x7FFFFFFF, 0x00000001, 0x80000000],
                    dtype=np.uint32)
    rnd = np.random.default_rng(1).integers(0, 1 << 32, 20000, dtype=np.uint64).astype(np.uint32)
    assert_same_as_list_route(np.concatenate([pats, rnd]).view(np.float32))


def test_float64_bits_are_copied_unchanged():
    rnd = np.random.default_rng(2).integers(0, 2**64 - 1, 5000, dtype=np.uint64, endpoint=True)
    t = assert_same_as_list_route(rnd.view(np.float64))
    np.testing.assert_array_equal(bits(t), rnd)


@pytest.mark.parametrize("dtype", ["<i8", ">u8", "<u8"])
def test_64_bit_integers_round_like_float_of_int(dtype):
    rng = np.random.default_rng(3)
    a = (rng.integers(0, 2**63, 20000, dtype=np.uint64) | np.uint64(1 << 60)).astype(dtype)
    if np.dtype(dtype).kind == "u":
        a = a | np.array(1 << 63, dtype=dtype)
    t = assert_same_as_list_route(a)
    np.testing.assert_array_equal(np.asarray(t.tolist()), [float(int(v)) for v in a])


def test_overlapping_windows():
    # Windows share elements: strides (8, 8) must stay two axes.
    base = np.arange(12.0)
    windows = np.lib.stride_tricks.sliding_window_view
    overlapping = np.lib.stride_tricks.as_strided(base, (4, 3, 2), (16, 16, 8))
    for a in (windows(base, 3), windows(base, 3)[::2, ::-1], overlapping):
        assert_same_as_list_route(a)


@pytest.mark.parametrize("make", [
    lambda: np.arange(300_000, dtype=np.float32).reshape(600, 500) / 7,
    lambda: np.asfortranarray(np.arange(300_000, dtype=np.float64).reshape(600, 500) / 7),
    lambda: (np.arange(600_000, dtype=np.int64) - 7).astype(">i8").reshape(600, 1000)[::-1, ::2],
    lambda: np.arange(300_000, dtype=np.float64).reshape(5, 6, 100, 100).transpose(3, 1, 2, 0)[:, ::-1],
    lambda: np.broadcast_to(np.arange(7, dtype=np.float16), (40_000, 7)),
], ids=["C f32", "F f64", "strided swapped i64", "permuted 4d", "broadcast f16"])
def test_large_conversions_split_over_workers(make):
    # Beyond 65,536 elements the copy runs in parts on the workers: every part starts at its own multi-index.
    a = make()
    t = px.Tensor(a)
    assert t.shape == list(a.shape)
    np.testing.assert_array_equal(bits(t), np.ascontiguousarray(a, dtype=np.float64).view(np.uint64).ravel())


def test_large_conversion_after_shutdown_runs_on_the_calling_thread():
    code = """
        import numpy as np, pyorlix as px
        px.shutdown()
        a = np.arange(200_000, dtype=np.float32)[::-1]
        t = px.Tensor(a)
        print(t.shape, t.tolist() == a.astype(np.float64).tolist())
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[200000] True"


def error_of(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the type and text are the point
        return type(e), str(e)
    return None


@pytest.mark.parametrize("data", [
    np.array([1.0, None]), np.array([[1.0, "x"]], dtype=object), np.array([1 + 2j, 3j]), np.array([[1j]], "c8"),
    np.array(2 - 1j), np.array(["a", "bc"]), np.array([[b"a"]]), np.array("x"),
    np.array(b"x"), np.array([1.0, [2.0]], dtype=object), np.array(None, dtype=object), array.array("u", "ab"),
], ids=["object None", "object str", "complex", "complex64", "0-d complex", "str", "bytes",
        "0-d str", "0-d bytes", "object ragged", "0-d object None", "array u"])
def test_refused_kinds_raise_the_list_route_error(data):
    got = error_of(lambda: px.Tensor(data))
    assert got is not None
    assert got == error_of(lambda: px.Tensor(data.tolist()))


@pytest.mark.parametrize("data", [
    np.array([], dtype=complex), np.zeros((2, 0), dtype="U3"), np.zeros((0, 4), dtype="S1"),
    np.array([[1.5, 2], [3, True]], dtype=object), np.array(4.5, dtype=object), np.array([[5]], dtype=object),
    np.zeros(3, dtype=[("a", "f8"), ("b", "<i4")]), np.ones((), dtype=[("a", "f4"), ("b", "?")]),
], ids=["empty complex", "empty str", "empty bytes", "object numbers", "0-d object", "object int",
        "records", "0-d record"])
def test_kinds_read_as_their_lists(data):
    assert_same_as_list_route(data)


@pytest.mark.parametrize("data,shape", [
    (np.float32(2.5), [1]), (np.int64(-3), [1]), (np.uint64(2**64 - 1), [1]), (np.bool_(True), [1]),
    (np.float16(-0.0), [1]), (np.array(7, dtype=">i2"), [1]), (np.array(np.nan), [1]),
])
def test_numbers_without_dimensions_read_as_numbers(data, shape):
    t = assert_same_as_list_route(data)
    assert t.shape == shape
    assert bits(t)[0] == np.float64(float(data)).view(np.uint64)


@pytest.mark.parametrize("data", [np.complex128(1 + 2j), np.array([1j], np.clongdouble), np.clongdouble(1)])
def test_complex_is_refused_not_cut_to_its_real_part(data):
    # Converting these through float() drops the imaginary part with only a warning (numpy's long-double complex
    # lists hold such scalars, not Python complex numbers).
    assert error_of(lambda: px.Tensor(data)) == (TypeError, "argument 'data': must be real number, not complex")


@pytest.mark.parametrize("code", list("bBhHiIlLqQfd"))
def test_array_array_of_every_code(code):
    values = [0, 1, 2, 100, 127] if code in "bBhHiIlLqQ" else [0.1, -0.0, float("inf"), float("nan"), 1e-40]
    assert_same_as_list_route(array.array(code, values))


@pytest.mark.parametrize("make", [
    lambda: memoryview(array.array("d", range(12))).cast("B").cast("d", [3, 4]),
    lambda: memoryview(np.arange(24, dtype=np.int16).reshape(4, 6)[::2, ::-3]),
    lambda: memoryview(bytearray(b"\x00\x01\xff")),
    lambda: memoryview(b"ab"),
    lambda: memoryview(array.array("f", [1.5])).cast("B").cast("f", []),
    lambda: memoryview(b"abc").cast("c"),
], ids=["cast 2-d", "strided int16", "bytearray", "bytes", "0-d", "chars"])
def test_memoryviews(make):
    mv = make()
    got = error_of(lambda: px.Tensor(mv))
    want = error_of(lambda: px.Tensor(mv.tolist()))
    if want is not None:
        assert got == want
    else:
        assert_same_as_list_route(mv)


@pytest.mark.parametrize("ctype", [ctypes.c_int16, ctypes.c_uint32, ctypes.c_long, ctypes.c_ulong, ctypes.c_longlong,
                                   ctypes.c_ssize_t, ctypes.c_size_t, ctypes.c_bool, ctypes.c_float])
def test_ctypes_arrays_in_standard_formats(ctype):
    # ctypes writes a byte order before every code (standard sizes).
    wide = ctypes.sizeof(ctype) == 8  # a value that a narrower reading of the element would get wrong
    values = [1, 0, 3, 1] if ctype is ctypes.c_bool else [1, 2**31 - 1, 3, 2**40 + 5 if wide else 0]
    a = (ctype * 4)(*values)
    assert memoryview(a).format[0] in "<>"
    assert_same_as_list_route(a, [a[i] for i in range(4)])


def test_ctypes_nested_arrays():
    assert px.Tensor(((ctypes.c_double * 2) * 2)((1.5, 2.5), (3.5, -0.0))).tolist() == [[1.5, 2.5], [3.5, -0.0]]


def test_str_and_bytes_stay_refused_while_bytearray_reads_its_bytes():
    assert error_of(lambda: px.Tensor(b"ab")) == (TypeError, "argument 'data': must be real number, not bytes")
    assert error_of(lambda: px.Tensor(np.bytes_(b"ab"))) == (TypeError,
                                                             "argument 'data': must be real number, not numpy.bytes_")
    assert px.Tensor(bytearray(b"ab")).tolist() == [97.0, 98.0]


def test_masked_array_reads_its_data_as_numpy_and_torch_convert_it():
    m = np.ma.array([1.0, 2.0, 3.0], mask=[0, 1, 0])
    assert px.Tensor(m).tolist() == np.asarray(m).tolist() == [1.0, 2.0, 3.0]


def test_constructor_options_hold_for_buffer_input():
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    t = px.Tensor(data=a, requires_grad=True)
    assert t.requires_grad and t.grad.tolist() == [[0.0] * 3] * 2 and t.grad_fn is None
    t.sum().backward()
    assert t.grad.tolist() == [[1.0] * 3] * 2
    with px.no_grad():
        assert px.Tensor(a, requires_grad=True).requires_grad
    assert not px.Tensor(a).requires_grad
    # The tensor owns its copy: the array may change or go.
    a[0, 0] = 99.0
    assert t.tolist()[0][0] == 0.0


def exported_bytes(data, shape=None, fmt="c"):
    """A memoryview over a bytearray: (the view, a call that fails with BufferError while either is exported)."""
    owner = bytearray(data)
    view = memoryview(owner).cast(fmt, shape) if shape is not None else memoryview(owner).cast(fmt)

    def give_back():
        view.release()  # BufferError while an export of the view is held
        owner.append(0)  # BufferError while the view holds the bytearray
    return view, give_back


def growing(owner, item):
    """The data and a call that resizes it, which bytearray and array.array refuse while exported."""
    return owner, lambda: owner.append(item)


def numpy_view(a):
    view = memoryview(a)
    return view, view.release


# Every way a conversion ends: values read (small, and large with the interpreter lock released), kinds refused
# (text, bytes, complex), values read from the exporter's tolist() instead, and tolist() failing.
RELEASE_CASES = {
    "bytes read as numbers": lambda: growing(bytearray(b"\x01\x02"), 3),
    "large copy without the lock": lambda: growing(array.array("d", bytes(8 << 17)), 1.0),
    "refused text": lambda: growing(array.array("u", "ab"), "c"),
    "refused bytes": lambda: exported_bytes(b"ab"),
    "empty bytes kind": lambda: exported_bytes(b""),
    "refused complex": lambda: numpy_view(np.array([1j, 2])),
    "read from tolist": lambda: exported_bytes(bytes(16), [1, 2], "P"),
    "tolist that fails": lambda: numpy_view(np.array([None, 1.0], dtype=object)),
    "records": lambda: numpy_view(np.zeros(2, dtype=[("a", "f8")])),
}


@pytest.mark.parametrize("make", RELEASE_CASES.values(), ids=RELEASE_CASES.keys())
def test_the_buffer_is_released(make):
    # Each exporter here refuses to resize or let go of its memory while an export is held (numpy does not: its
    # resize(refcheck=False) goes ahead regardless), so the call after the conversion shows the export ended.
    data, give_back = make()
    error_of(lambda: px.Tensor(data))
    give_back()


def test_large_conversions_release_the_interpreter_lock():
    # A thread that counts while it holds the lock, and lets it go between counts. With a switch interval far beyond
    # the test, the converting thread is never asked to hand the lock over, so the count moves during the call only
    # if the conversion itself lets the lock go.
    a = np.arange(20_000_000, dtype=np.float32)
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            stop.wait(0.0005)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    worker = threading.Thread(target=counter)
    try:
        worker.start()
        while count[0] == 0:
            stop.wait(0.001)
        before = count[0]
        t = px.Tensor(a)
        during = count[0] - before
    finally:
        stop.set()
        worker.join()
        sys.setswitchinterval(old)
    assert t.shape == [20_000_000]
    assert during > 0


def test_conversions_racing_shutdown_always_give_the_tensor():
    # Threads convert an array just large enough to be shared out to the workers, over and over, while the main
    # thread shuts the runtime down: whichever step of handing out the work the shutdown lands in, the conversion
    # ends on the calling thread with every value. Two processes, their shutdowns at different moments.
    code = """
        import sys, threading, numpy as np, pyorlix as px
        a = np.arange((1 << 16) + 1, dtype=np.float32)[::-1] / 3
        want = a.astype(np.float64)
        probes = [0, 32767, 32768, 65535, 65536]  # both sides of every boundary between the parts handed out
        done, after, failures = [0], [0], []
        down, stop = threading.Event(), threading.Event()

        def convert():
            while not stop.is_set():
                shut = down.is_set()
                try:
                    t = px.Tensor(a)
                except BaseException as e:
                    failures.append(repr(e))
                    return
                done[0] += 1
                after[0] += shut
                if [t[i].item() for i in probes] != want[probes].tolist() or (
                        after[0] == 1 and shut and t.tolist() != want.tolist()):
                    failures.append("values differ")
                    return

        workers = [threading.Thread(target=convert) for _ in range(4)]
        for w in workers:
            w.start()
        while done[0] < int(sys.argv[1]) and not failures:
            pass
        px.shutdown()
        down.set()
        while after[0] < 100 and not failures:
            pass
        stop.set()
        for w in workers:
            w.join()
        print(failures or "ok", done[0])
    """
    for delay in (0, 60):
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), str(delay)], capture_output=True,
                              text=True, env=dict(os.environ), timeout=300)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split()[0] == "ok", proc.stdout


def outcome(call):
    """What a call gives: ("value", shape, bits) or ("error", exception type, message)."""
    try:
        t = call()
    except Exception as e:  # noqa: BLE001 - the type and text are the point
        return ("error", type(e), str(e))
    return ("value", t.shape, bits(t).tolist())


def zero_d_object(value):
    o = np.empty((), dtype=object)
    o[()] = value
    return o


def unaligned(values, dtype):
    """`values` in an array of `dtype` whose elements start one byte past an aligned address."""
    values = np.asarray(values, dtype=dtype)
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(dtype).reshape(values.shape)
    out[...] = values
    return out


def pointers(*values):
    """A 2-D memoryview of native pointer-sized integers (format 'P'), one row."""
    return memoryview(bytearray(struct.pack(f"{len(values)}P", *values))).cast("P", [1, len(values)])


class NoToList(np.ndarray):
    """An array whose tolist() cannot be found: the reader falls back on its items."""

    @property
    def tolist(self):
        raise AttributeError("tolist")


def only_item(a):
    """The list form of a 0-d array without tolist(): its one item."""
    return a[()]


def items(a):
    """The list form of an exporter without tolist(): its items by index (ctypes arrays)."""
    return [a[i] for i in range(len(a))]


def itself(data):
    return data


def via_array(view):
    """The list form of a memoryview whose own tolist() does not know the format: its numpy array's."""
    return view.obj.tolist()


BIG = 2**63 + 2**11 + 1  # rounds to nearest-even as float(int) does

# (id, data, list form (None: data.tolist()), what Tensor(data) gives: its tolist(), or the exception type)
ODD_INPUTS = [
    ("timedelta ns", lambda: np.timedelta64(5, "ns"), None, [5.0]),
    ("timedelta -1 s", lambda: np.timedelta64(-1, "s"), None, TypeError),
    ("timedelta no unit", lambda: np.timedelta64(3), None, [3.0]),
    ("timedelta NaT", lambda: np.timedelta64("NaT"), None, TypeError),
    ("datetime ns", lambda: np.datetime64(5, "ns"), None, [5.0]),
    ("datetime day", lambda: np.datetime64("2020-01-01"), None, TypeError),
    ("0-d timedelta array", lambda: np.array(-7, "m8[ns]"), None, [-7.0]),
    ("timedelta array ns", lambda: np.array([[7, -2]], "m8[ns]"), None, [[7.0, -2.0]]),
    ("timedelta array s", lambda: np.array([[-1]], "m8[s]"), None, TypeError),
    ("void", lambda: np.zeros(3, "V4"), None, TypeError),
    ("0-d void", lambda: np.zeros((), "V4"), None, TypeError),
    ("2-d void", lambda: np.zeros((2, 3), "V8"), None, TypeError),
    ("void scalar", lambda: np.zeros(3, "V4")[0], None, TypeError),
    ("empty void", lambda: np.zeros((0, 3), "V2"), None, []),
    ("complex128 in a list", lambda: [np.complex128(1 + 2j)], itself, TypeError),
    ("complex64 without imaginary part", lambda: [[np.complex64(1)]], itself, TypeError),
    ("clongdouble after a float", lambda: [1.0, np.clongdouble(2)], itself, TypeError),
    ("0-d object complex128", lambda: zero_d_object(np.complex128(1j)), None, TypeError),
    ("0-d object complex64", lambda: zero_d_object(np.complex64(3)), None, TypeError),
    ("clongdouble array", lambda: np.array([1 + 2j, 0], np.clongdouble), None, TypeError),
    ("empty clongdouble array", lambda: np.zeros((0, 2), np.clongdouble), None, []),
    ("real numbers with __complex__", lambda: [Fraction(1, 2), Decimal("2.5"), np.float32(0.25)], itself,
     [0.5, 2.5, 0.25]),
    ("0-d object of a 0-d array", lambda: zero_d_object(np.array(1.5)), None, [1.5]),
    ("0-d object of a 0-d object", lambda: zero_d_object(zero_d_object(np.float32(2.5))), None, [2.5]),
    ("0-d object of an array", lambda: zero_d_object(np.array([1.5, 2])), None, [1.5, 2.0]),
    ("0-d object without tolist", lambda: zero_d_object(2.5).view(NoToList), only_item, [2.5]),
    ("ctypes wide strings", lambda: (ctypes.c_wchar_p * 2)("a", "b"), items, TypeError),
    ("ctypes null wide strings", lambda: (ctypes.c_wchar_p * 2)(), items, TypeError),
    ("ctypes no wide strings", lambda: (ctypes.c_wchar_p * 0)(), items, []),
    ("ctypes chars", lambda: (ctypes.c_char * 2)(b"a", b"b"), items, TypeError),
    ("chars", lambda: memoryview(b"abc").cast("c"), None, TypeError),
    ("2-d chars", lambda: memoryview(b"abcdef").cast("c", [2, 3]), None, TypeError),
    ("no chars", lambda: memoryview(b"").cast("c"), None, []),
    ("2-d pointers", lambda: pointers(7, 2**40 + 3, BIG), None, [[7.0, float(2**40 + 3), float(BIG)]]),
    ("unaligned long double", lambda: unaligned([1.5, -0.0, 2.0**-1074], np.longdouble), None,
     [1.5, -0.0, 2.0**-1074]),
    ("unaligned 2-d long double", lambda: unaligned([[1.5, -3.0], [0.25, 1e300]], np.longdouble), None,
     [[1.5, -3.0], [0.25, 1e300]]),
    ("memoryview of unaligned long double", lambda: memoryview(unaligned([[1.5], [-2.0]], np.longdouble)),
     via_array, [[1.5], [-2.0]]),
]


@pytest.mark.parametrize("make,listed,expected", [c[1:] for c in ODD_INPUTS], ids=[c[0] for c in ODD_INPUTS])
def test_odd_inputs_give_what_their_list_form_gives(make, listed, expected):
    data = make()
    got = outcome(lambda: px.Tensor(data))
    reference = data.tolist() if listed is None else listed(data)
    assert got == outcome(lambda: px.Tensor(reference))
    if isinstance(expected, list):
        assert got[0] == "value", got
        assert px.Tensor(data).tolist() == expected
    else:
        assert got[:2] == ("error", expected), got


# Run in a child: each case makes its operand, then calls the operation with the interpreter's k-th allocation
# failing (_testcapi.set_nomemory), for k = 0, 1, ... until the operation has run untouched ten times in a row.
NO_MEMORY_CHILD = """
    import json, struct, sys, _testcapi
    import numpy as np
    import pyorlix as px

    def zero_d_object(value):
        o = np.empty((), dtype=object)
        o[()] = value
        return o

    CASES = {
        "array": (lambda: np.arange(6, dtype=np.float32).reshape(2, 3) / 7, px.Tensor),
        "large array": (lambda: np.arange(1 << 17, dtype=np.float32), px.Tensor),
        "nested numpy numbers": (lambda: [[np.float32(1.5), 2], [np.int8(3), True]], px.Tensor),
        "complex in a list": (lambda: [1.0, np.complex64(1j)], px.Tensor),
        "refused bytes": (lambda: np.array([b"a"]), px.Tensor),
        "0-d object of a 0-d array": (lambda: zero_d_object(np.array(1.5)), px.Tensor),
        "timedelta array": (lambda: np.array([5, 6], "m8[ns]"), px.Tensor),
        "2-d pointers": (lambda: memoryview(bytearray(struct.pack("2P", 3, 4))).cast("P", [1, 2]), px.Tensor),
        "tolist": (lambda: px.Tensor([[1.5, 2.0], [3.0, 4.0]]), lambda t: t.tolist()),
        "parameters": (lambda: px.Linear(2, 3), lambda layer: layer.parameters()),
    }

    def describe(result):
        if isinstance(result, px.Tensor):
            return ["tensor", result.shape, result.tolist()]
        if isinstance(result, list):
            return [describe(r) for r in result]
        return result

    def attempt(make, run, k):
        try:  # the same call untouched first, so that every attempt starts with the interpreter's free lists alike
            run(make())
        except Exception:
            pass
        data = make()  # fresh: numpy's arrays make the description of their buffer at their first export
        if k is not None:
            _testcapi.set_nomemory(k, k + 1)
        try:
            result, error = run(data), None
        except BaseException as e:
            result, error = None, e
        finally:
            _testcapi.remove_mem_hooks()
        if error is not None:
            return json.dumps(["error", type(error).__name__, "" if isinstance(error, MemoryError) else str(error)])
        return json.dumps(["value", describe(result)])

    make, run = CASES[sys.argv[1]]
    reference = attempt(make, run, None)
    seen, k, untouched = [], 0, 0
    while untouched < 10 and k < 400:
        got = attempt(make, run, k)
        seen.append(got)
        untouched = untouched + 1 if got == reference else 0
        k += 1
    print(json.dumps({"reference": json.loads(reference), "seen": [json.loads(g) for g in seen]}))
"""
NO_MEMORY_CASES = ["array", "large array", "nested numpy numbers", "complex in a list", "refused bytes",
                   "0-d object of a 0-d array", "timedelta array", "2-d pointers", "tolist", "parameters"]


@pytest.mark.parametrize("case", NO_MEMORY_CASES)
def test_an_allocation_the_interpreter_cannot_make_raises_memory_error(case):
    # Every allocation of the call is failed once in turn. Each attempt must raise MemoryError or give exactly what
    # the call gives untouched; and once one attempt gets through, every later one does: a failure that was
    # swallowed (an exporter's MemoryError taken for "no buffer here", then the data read another way) shows as
    # an attempt that gets through before one that fails. No failure may turn into PanicException.
    pytest.importorskip("_testcapi")
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(NO_MEMORY_CHILD), case], capture_output=True,
                          text=True, env=dict(os.environ), timeout=300)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    reference, seen = result["reference"], result["seen"]
    assert reference[:2] != ["error", "MemoryError"]
    memory_errors = [i for i, got in enumerate(seen) if got == ["error", "MemoryError", ""]]
    assert memory_errors, "no allocation of the call was failed"
    unexpected = [(i, got) for i, got in enumerate(seen) if got != reference and i not in memory_errors]
    assert not unexpected
    first_through = seen.index(reference)
    assert memory_errors[-1] < first_through, f"MemoryError after attempt {first_through} got through: {seen}"


@needs_refused_requests
def test_a_view_repeating_one_element_beyond_memory_fails_at_allocation():
    # 2^40 elements that all read one number: the storage is refused, the buffer released, the process goes on.
    a = np.broadcast_to(np.float32(1.0), (2 ** 20, 2 ** 20))
    with pytest.raises(px.PanicException) as info:
        px.Tensor(a)
    assert str(info.value) == "Dwellmire allocation failed in CpuStorage"
    assert px.Tensor(np.ones(3)).tolist() == [1.0, 1.0, 1.0]
