"""StateDict.save / StateDict.load and the state archive: golden files, a replica of the layout, round trips,
corrupted and truncated files with their messages, limits, saves that never destroy an existing file, and paths that
name no regular file."""
import contextlib
import errno
import math
import os
import pathlib
import socket
import stat
import struct
import subprocess

import numpy as np
import pytest

import pyorlix as px

DATA = pathlib.Path(__file__).parent / "data"
MAGIC = 0x494C524F
STRUCTURE = "invalid state archive: "


# ---- a replica of the writer, with knobs for hand-made files ------------------------------------------------

def str_field(s, field_pos, bytes_pos):
    if len(s) <= 8:
        return s + b"\xff" * (8 - len(s))
    tag = 0x80 | (len(s) & 0x3F) | ((len(s) >> 6) << 8)
    return struct.pack("<Ii", tag, bytes_pos - field_pos)


def build(entries, dtype=b"f64", magic=MAGIC, version=1, order=1, prefix=b""):
    """entries: (name bytes, shape list, payload bytes), in file order."""
    out = bytearray(prefix)
    recs = []
    for name, shape, payload in entries:
        name_pos = None
        if len(name) > 8:
            name_pos = len(out)
            out += name
        out += b"\0" * (-len(out) % 8)
        shape_pos = len(out)
        out += struct.pack(f"<{len(shape)}Q", *shape)
        payload_pos = len(out)
        out += payload
        recs.append((name, name_pos, shape_pos, len(shape), payload_pos, len(payload)))
    out += b"\0" * (-len(out) % 4)
    a = len(out)
    for i, (name, name_pos, shape_pos, rank, payload_pos, length) in enumerate(recs):
        e = a + 24 * i
        out += str_field(name, e, name_pos)
        out += struct.pack("<iIiI", shape_pos - (e + 8), rank, payload_pos - (e + 16), length)
    out += b"\0" * (-len(out) % 4)
    r = len(out)
    out += struct.pack("<II", magic, version) + str_field(dtype, r + 8, None) + bytes([order, 0, 0, 0])
    out += struct.pack("<iI", a - (r + 20), len(recs))
    return bytes(out)


def f64(*values):
    return struct.pack(f"<{len(values)}d", *values)


def saved_bytes(tmp_path, items):
    sd = px.StateDict()
    for name, t in items:
        sd.insert(name, t)
    path = tmp_path / "s.orli"
    sd.save(str(path))
    return path.read_bytes()


def load_bytes(tmp_path, data):
    path = tmp_path / "in.orli"
    path.write_bytes(data)
    return px.StateDict.load(str(path))


# ---- golden files and the writer's layout -------------------------------------------------------------------

def test_golden_files_byte_for_byte(tmp_path):
    empty = bytes.fromhex("4F524C49 01000000 663634FFFFFFFFFF 01000000 ECFFFFFF 00000000")
    w = (bytes.fromhex("0200000000000000") + f64(1.0, 2.0) +
         b"w" + b"\xff" * 7 + struct.pack("<iIiI", -32, 1, -32, 16) +
         bytes.fromhex("4F524C49 01000000 663634FFFFFFFFFF 01000000") + struct.pack("<iI", -44, 1))
    assert (DATA / "empty_state.orli").read_bytes() == empty and len(empty) == 28
    assert (DATA / "w_state.orli").read_bytes() == w and len(w) == 76
    assert saved_bytes(tmp_path, []) == empty
    assert saved_bytes(tmp_path, [("w", px.Tensor([1.0, 2.0]))]) == w
    assert repr(px.StateDict.load(str(DATA / "empty_state.orli"))) == "StateDict(keys=[])"
    assert px.StateDict.load(str(DATA / "w_state.orli")).get("w").tolist() == [1.0, 2.0]


def test_writer_matches_the_layout_replica(tmp_path):
    long = "nine_byte"  # 9 bytes: out of line, tag 89 00 00 00
    items = [("b", px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])), ("B", px.Tensor([7.0])), ("a", px.zeros([2, 0, 3])),
             ("ab", px.Tensor([1.0, 2.0])[0]), (long, px.Tensor([-0.0, math.inf])), ("eight_by", px.Tensor([3.0])),
             ("x" * 70, px.Tensor([[1.0, 2.0], [3.0, 4.0]]).T)]
    data = saved_bytes(tmp_path, items)
    order = sorted(items, key=lambda kv: kv[0].encode())
    assert [k for k, _ in order][:3] == ["B", "a", "ab"]
    expected = build([(k.encode(), list(t.shape), f64(*np.array(t.tolist(), dtype=float).ravel()))
                      for k, t in order])
    assert data == expected
    assert struct.pack("<I", 0x89) in data and b"eight_by" in data
    # Insertion order does not matter; saving twice gives the same bytes.
    assert saved_bytes(tmp_path, list(reversed(items))) == data


def test_round_trip_keeps_names_shapes_and_bits(tmp_path):
    rng = np.random.default_rng(1)
    values = rng.standard_normal((3, 4)).tolist()
    special = [math.nan, -math.inf, math.inf, -0.0, 5e-324]
    items = {"weight": px.Tensor(values), "größe": px.Tensor(special), "scalar": px.Tensor([2.5])[0],
             "empty": px.zeros([0]), "rank7": px.ones([1, 2, 1, 1, 1, 1, 2]), "view": px.Tensor(values).T,
             "q\"uote\n": px.Tensor([1.0])}
    sd = px.StateDict()
    for k, v in items.items():
        sd.insert(k, v)
    path = tmp_path / "rt.orli"
    sd.save(path=str(path))
    back = px.StateDict.load(path=str(path))
    for k, v in items.items():
        got = back.get(k)
        assert got.shape == v.shape
        assert np.array_equal(np.array(got.tolist()).view(np.int64), np.array(v.tolist()).view(np.int64))
    assert back.get("view").tolist() == np.array(values).T.tolist()


def test_layers_checkpoint_through_a_file(tmp_path):
    a, b = px.Linear(3, 2), px.Linear(3, 2)
    px.init.uniform_(a.weight, -1.0, 1.0)
    path = str(tmp_path / "lin.orli")
    a.state_dict().save(path)
    b.load_state_dict(px.StateDict.load(path))
    assert b.weight.tolist() == a.weight.tolist() and b.bias.tolist() == a.bias.tolist()


# ---- the reader's acceptance rules --------------------------------------------------------------------------

def test_hand_made_files_with_gaps_unsorted_entries_or_a_prefix_load(tmp_path):
    w = (DATA / "w_state.orli").read_bytes()
    assert load_bytes(tmp_path, b"\x07" * 16 + w).get("w").tolist() == [1.0, 2.0]
    unsorted = build([(b"z", [1], f64(1.0)), (b"a", [], f64(2.0)), (b"long_name_here", [2, 1], f64(3.0, 4.0))])
    sd = load_bytes(tmp_path, unsorted)
    assert sd.get("z").tolist() == [1.0] and sd.get("a").tolist() == 2.0
    assert sd.get("long_name_here").tolist() == [[3.0], [4.0]]
    # A gap of 8 bytes between the two tensors' pieces, and 4 bytes before the root.
    parts = build([(b"p", [1], f64(1.0))], prefix=b"")
    gap = bytearray(build([(b"p", [1], f64(1.0)), (b"q", [1], f64(2.0))]))
    gap = gap[:16] + b"\0" * 8 + gap[16:]  # shifts q's pieces, the entries and the root by 8
    e = len(gap) - 28 - 48  # entry array start
    struct.pack_into("<i", gap, e + 8, struct.unpack_from("<i", gap, e + 8)[0] - 8)    # p: shape, payload
    struct.pack_into("<i", gap, e + 16, struct.unpack_from("<i", gap, e + 16)[0] - 8)
    struct.pack_into("<i", gap, len(gap) - 8, struct.unpack_from("<i", gap, len(gap) - 8)[0])
    sd = load_bytes(tmp_path, bytes(gap))
    assert sd.get("p").tolist() == [1.0] and sd.get("q").tolist() == [2.0] and parts


def entry_field(data, index, offset):
    a = len(data) - 28 + 20 + struct.unpack_from("<i", data, len(data) - 8)[0]
    return a + 24 * index + offset


def patched(data, pos, fmt, *values):
    b = bytearray(data)
    struct.pack_into(fmt, b, pos, *values)
    return bytes(b)


W = build([(b"w", [2], f64(1.0, 2.0))])
R = len(W) - 28

CORRUPT = [
    ("empty file", b"", STRUCTURE),
    ("27 bytes", W[-27:], STRUCTURE),
    ("length not a multiple of 4", W + b"\0", STRUCTURE),
    ("truncated front", W[8:], STRUCTURE),
    ("truncated back", W[:-4], STRUCTURE),
    ("entries after the root", patched(W, R + 20, "<i", 4), STRUCTURE),
    ("entries misaligned", patched(W, R + 20, "<i", -46), STRUCTURE),
    ("entry count too large", patched(W, R + 24, "<I", 0xFFFFFFFF), STRUCTURE),
    ("shape before the file", patched(W, entry_field(W, 0, 8), "<i", -40), STRUCTURE),
    ("shape misaligned", patched(W, entry_field(W, 0, 8), "<i", -28), STRUCTURE),
    ("rank past the entries", patched(W, entry_field(W, 0, 12), "<I", 4), STRUCTURE),
    ("payload overlaps the shape", patched(W, entry_field(W, 0, 16), "<i", -36), STRUCTURE),
    ("payload past the entries", patched(W, entry_field(W, 0, 20), "<I", 24), STRUCTURE),
    ("name not UTF-8", build([(b"\xc3\x28", [2], f64(1.0, 2.0))]), STRUCTURE),
    ("surrogate in name", build([("x".encode() + b"\xed\xa0\x80", [2], f64(1.0, 2.0))]), STRUCTURE),
    ("out-of-line name shorter than 9", patched(W, entry_field(W, 0, 0), "<Ii", 0x85, -40), STRUCTURE),
    ("out-of-line name past the window", patched(W, entry_field(W, 0, 0), "<Ii", 0x89, 8), STRUCTURE),
    ("dtype not UTF-8", build([(b"w", [2], f64(1.0, 2.0))], dtype=b"\xff\xfe"[1:] + b"\x80"), STRUCTURE),
    ("bad magic", build([(b"w", [2], f64(1.0, 2.0))], magic=0x494C5250), "invalid state archive magic"),
    ("version 2", build([(b"w", [2], f64(1.0, 2.0))], version=2), "unsupported state archive version 2"),
    ("dtype f32", build([(b"w", [2], f64(1.0))], dtype=b"f32"), "state scalar mismatch: archive f32, requested f64"),
    ("byte order", build([(b"w", [2], f64(1.0, 2.0))], order=2),
     "state archive scalar byte order differs from this host"),
    ("payload too short", build([(b"w", [2], f64(1.0))]), "tensor 'w' payload size mismatch: expected 16, actual 8"),
    ("rank 0 payload", build([(b"s", [], f64(1.0, 2.0))]), "tensor 's' payload size mismatch: expected 8, actual 16"),
    ("empty name", build([(b"", [1], f64(1.0))]), "tensor name is empty"),
    ("duplicate name", build([(b"w", [1], f64(1.0)), (b"w", [1], f64(2.0))]), "duplicate tensor name 'w'"),
    ("rank 65", build([(b"r", [1] * 65, f64(1.0))]), "tensor rank exceed limit: limit 64, actual 65"),
    ("shape product", build([(b"w", [2 ** 40, 2 ** 40, 2], b"")]), "tensor 'w' shape product overflows usize"),
    ("shape product after a zero", build([(b"w", [0, 2 ** 40, 2 ** 40], b"")]),
     "tensor 'w' shape product overflows usize"),
    ("byte count", build([(b"w", [2 ** 62], b"")]), "tensor 'w' byte count overflows usize"),
    ("name too long", build([(b"n" * 65537, [1], f64(1.0))]),
     "tensor name bytes exceed limit: limit 65536, actual 65537"),
]


@pytest.mark.parametrize("data, message", [c[1:] for c in CORRUPT], ids=[c[0] for c in CORRUPT])
def test_corrupted_and_truncated_files_are_refused(tmp_path, data, message):
    with pytest.raises(OSError) as info:
        load_bytes(tmp_path, data)
    assert type(info.value) is OSError and len(info.value.args) == 1
    if message == STRUCTURE:
        assert info.value.args[0].startswith(STRUCTURE) and len(info.value.args[0]) > len(STRUCTURE)
    else:
        assert info.value.args[0] == message


def test_the_first_failure_in_order_wins(tmp_path):
    # The scalar checks come after the content check, the payload comparison after both.
    both = build([(b"w", [2], f64(1.0))], dtype=b"f32")
    with pytest.raises(OSError, match="state scalar mismatch: archive f32, requested f64"):
        load_bytes(tmp_path, both)
    dup_then_rank = build([(b"w", [1], f64(1.0)), (b"w", [1] * 70, f64(1.0))])
    with pytest.raises(OSError, match="duplicate tensor name 'w'"):
        load_bytes(tmp_path, dup_then_rank)


def many_entries(count, unique):
    """count entries of rank 0 without payload, every piece at offset 0 of the file."""
    a = 0
    e = a + 24 * np.arange(count, dtype=np.int64)
    rec = np.zeros(count, dtype=[("name", "S8"), ("so", "<i4"), ("rank", "<u4"), ("po", "<i4"), ("len", "<u4")])
    rec["name"] = [f"{i:08d}".encode() for i in range(count)] if unique else b"a" + b"\xff" * 7
    rec["so"] = -(e + 8)
    rec["po"] = -(e + 16)
    body = rec.tobytes()
    r = len(body)
    root = struct.pack("<II", MAGIC, 1) + b"f64" + b"\xff" * 5 + bytes([1, 0, 0, 0]) + struct.pack("<iI", -(r + 20), count)
    return body + root


def test_tensor_count_limit(tmp_path):
    with pytest.raises(OSError, match="^tensor count exceed limit: limit 1000000, actual 1000001$"):
        load_bytes(tmp_path, many_entries(1_000_001, unique=False))
    # A million passes the count; the first entry then fails its payload comparison.
    with pytest.raises(OSError, match="^tensor '00000000' payload size mismatch: expected 8, actual 0$"):
        load_bytes(tmp_path, many_entries(1_000_000, unique=True))


def test_longest_name_and_highest_rank_pass(tmp_path):
    sd = load_bytes(tmp_path, build([(b"n" * 65536, [1] * 64, f64(4.0))]))
    assert len(sd.get("n" * 65536).shape) == 64
    sd = px.StateDict()
    sd.insert("n" * 65536, px.ones([1] * 64))
    path = str(tmp_path / "big_name.orli")
    sd.save(path)
    assert px.StateDict.load(path).get("n" * 65536).shape == [1] * 64


def test_file_past_the_size_limit(tmp_path):
    path = tmp_path / "huge.orli"
    with open(path, "wb") as f:
        f.truncate((1 << 30) + 4096)  # sparse
    with pytest.raises(OSError, match="^archive bytes exceed limit: limit 1073741824, actual 1073741825$"):
        px.StateDict.load(str(path))


# ---- the writer's refusals and the files they leave --------------------------------------------------------

@pytest.mark.parametrize("name, tensor, message", [
    ("", px.Tensor([1.0]), "tensor name is empty"),
    ("n" * 65537, px.Tensor([1.0]), "tensor name bytes exceed limit: limit 65536, actual 65537"),
    ("r", px.ones([1] * 65), "tensor rank exceed limit: limit 64, actual 65"),
], ids=["empty name", "long name", "rank 65"])
def test_a_refused_save_leaves_the_old_file_alone(tmp_path, name, tensor, message):
    path = tmp_path / "ckpt.orli"
    path.write_bytes(W)
    sd = px.StateDict()
    sd.insert("a_fine_one", px.Tensor([1.0]))
    sd.insert(name, tensor)
    with pytest.raises(OSError) as info:
        sd.save(str(path))
    assert type(info.value) is OSError and info.value.args == (message,)
    assert path.read_bytes() == W and os.listdir(tmp_path) == ["ckpt.orli"]


def test_a_save_replaces_the_file_and_keeps_its_permissions(tmp_path):
    path = tmp_path / "ckpt.orli"
    path.write_bytes(b"old contents")
    os.chmod(path, 0o640)
    sd = px.StateDict()
    sd.insert("w", px.Tensor([1.0, 2.0]))
    sd.save(str(path))
    assert path.read_bytes() == W and (os.stat(path).st_mode & 0o777) == 0o640
    assert os.listdir(tmp_path) == ["ckpt.orli"]


def test_file_system_errors(tmp_path):
    with pytest.raises(FileNotFoundError, match=r"^No such file or directory \(os error 2\)$"):
        px.StateDict.load(str(tmp_path / "missing.orli"))
    with pytest.raises(FileNotFoundError) as info:
        px.StateDict().save(str(tmp_path / "no_folder" / "x.orli"))
    assert info.value.filename == str(tmp_path / "no_folder")  # where the file could not be made
    with pytest.raises(OSError):
        px.StateDict.load(str(tmp_path))  # a folder
    target = tmp_path / "folder_target"
    target.mkdir()
    with pytest.raises(OSError):
        px.StateDict().save(str(target))
    assert target.is_dir() and sorted(os.listdir(tmp_path)) == ["folder_target"]
    with pytest.raises(OSError, match="NUL"):
        px.StateDict().save(str(tmp_path / "a\0b"))
    with pytest.raises(TypeError, match="argument 'path'"):
        px.StateDict().save(tmp_path / "pathlib.orli")
    with pytest.raises(TypeError, match="argument 'path'"):
        px.StateDict.load(b"bytes.orli")
    assert px.StateDict.load.__text_signature__ == "(path)" and px.StateDict.load.__doc__


def fifo(path):
    os.mkfifo(path)


def unix_socket(path):
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(path))
    return sock


def device(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # the null device's numbers
    except PermissionError:
        pytest.skip("making a device node needs privileges")


def link_to_fifo(path):
    fifo(path.parent / "real_pipe")
    os.symlink("real_pipe", path)


SPECIAL = [
    ("fifo", fifo, errno.EINVAL),
    ("socket", unix_socket, errno.EINVAL),
    ("device", device, errno.EINVAL),
    ("folder", os.mkdir, errno.EISDIR),
    ("link to a fifo", link_to_fifo, errno.EINVAL),
    ("dangling link", lambda path: os.symlink("nowhere", path), errno.ENOENT),
]


@contextlib.contextmanager
def late_writer(path):
    """Should a load open a pipe and wait there for a writer, one comes after a minute and leaves at once, so that
    the test fails instead of hanging."""
    if not (os.path.exists(path) and stat.S_ISFIFO(os.stat(path).st_mode)):
        yield
        return
    writer = subprocess.Popen(["sh", "-c", 'sleep 60; exec 3<>"$0"', str(path)])
    try:
        yield
    finally:
        writer.kill()
        writer.wait()


def node_state(folder):
    return {name: tuple(getattr(os.lstat(folder / name), a) for a in ("st_mode", "st_ino", "st_rdev", "st_size"))
            for name in os.listdir(folder)}


@pytest.mark.parametrize("make, code", [c[1:] for c in SPECIAL], ids=[c[0] for c in SPECIAL])
def test_paths_that_name_no_regular_file_are_refused_untouched(tmp_path, make, code):
    # Nothing is opened, so a pipe never keeps the caller waiting, and nothing is replaced.
    path = tmp_path / "ckpt.orli"
    with contextlib.ExitStack() as stack:
        if (listener := make(path)) is not None:
            stack.enter_context(listener)
        before = node_state(tmp_path)
        sd = px.StateDict()
        sd.insert("w", px.Tensor([1.0, 2.0]))
        for call in (lambda: px.StateDict.load(str(path)), lambda: sd.save(str(path))):
            with late_writer(path), pytest.raises(OSError) as info:
                call()
            assert info.value.errno == code and info.value.filename == str(path)
            assert str(path) in str(info.value)
            assert node_state(tmp_path) == before


def test_saves_through_links_replace_the_file_they_lead_to(tmp_path):
    # Each link (a chain of two, relative, across folders) stays; the file at its end is replaced in its own folder
    # and keeps its permission bits.
    real, links = tmp_path / "real", tmp_path / "links"
    real.mkdir()
    links.mkdir()
    target = real / "ckpt.orli"
    target.write_bytes(b"old contents")
    os.chmod(target, 0o640)
    os.symlink("../real/ckpt.orli", links / "first")
    os.symlink("first", links / "second")
    sd = px.StateDict()
    sd.insert("w", px.Tensor([1.0, 2.0]))
    for name in ("first", "second"):
        target.write_bytes(b"old contents")
        sd.save(str(links / name))
        assert target.read_bytes() == W and (os.stat(target).st_mode & 0o777) == 0o640
        assert os.readlink(links / "first") == "../real/ckpt.orli" and os.readlink(links / "second") == "first"
        assert sorted(os.listdir(links)) == ["first", "second"] and os.listdir(real) == ["ckpt.orli"]
        assert px.StateDict.load(str(links / name)).get("w").tolist() == [1.0, 2.0]


def test_large_payloads_and_many_small_ones_round_trip(tmp_path):
    big = np.arange(300_000, dtype=np.float64) * 0.5  # above the direct-read size
    sd = px.StateDict()
    sd.insert("big", px.Tensor(big))
    for i in range(2000):
        sd.insert(f"small.{i:04d}", px.Tensor([float(i), -float(i)]))
    path = str(tmp_path / "mixed.orli")
    sd.save(path)
    back = px.StateDict.load(path)
    assert np.array_equal(np.array(back.get("big").tolist()), big)
    assert back.get("small.1999").tolist() == [1999.0, -1999.0]
