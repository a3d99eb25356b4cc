"""Fuzz of the whole Python surface of pyorlix.

The surface is discovered at run time: every public function of `pyorlix` and `pyorlix.init`, every class (its
constructor, static methods, methods, properties and operator slots), each with the parameters of its text
signature. A case is a short program of calls over a pool of objects made for it: tensors of every rank from 0 to
8 (some empty, some sliced, transposed or broadcast views, some requiring gradients), instances of the classes,
and hostile values (wrong types, None, strings, ragged and deeply nested lists, huge and negative integers, NaN
and infinities, huge extents, numbers and sequences whose conversions run Python code that changes the lists being
read). Results join the pool, so later calls take them, and the same tensor may appear in several positions
(aliasing in-place operations).

Every call must return or raise an ordinary exception. A fault is: a crash (a signal, a sanitizer report), a hang,
a child whose memory runs away, an exception of an unexpected type (SystemError and the like), a function that
changed the values of a tensor it only reads, or a result whose shape and values disagree.

Cases run in worker processes; the parent watches them, and a case that kills its worker is replayed alone in a
fresh process, so each fault comes with its reproducer:

    PYTHONPATH=<build>/python python3 tests/fuzz/surface.py [--seed S] [--duration SECONDS | --cases N] [--jobs J]
    PYTHONPATH=<build>/python python3 tests/fuzz/surface.py --replay S:I      # one case, described, in this process
    PYTHONPATH=<build>/python python3 tests/fuzz/surface.py --list            # the discovered surface

Case I of seed S is the same program on every run. Reports go to --reports (default: a folder under the system's
temporary directory); the exit status is 1 when a fault was found. Sanitizer builds: run the command with the
sanitizer runtime preloaded (scripts/reliability.sh does).
"""
import argparse
import json
import math
import operator
import os
import pathlib
import random
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent

# ==== the surface ================================================================================================

# Entries left out of random calls, with the reason.
EXCLUDED = {
    "shutdown": "stops the process's executor for good; tests/python/test_shutdown.py covers it",
}

# Collective members wait for the other ranks of their group; a rank alone in a case would wait for its peers
# until the group's timeout. They are called only on communicators of a group of one.
COLLECTIVES = {"barrier", "all_reduce", "broadcast", "all_gather", "reduce", "gather", "scatter"}

# Module functions that run collectives on a communicator they are given: skipped, as the members above, unless
# its group is of one rank.
RENDEZVOUS_FUNCTIONS = {"synchronize_gradients"}

# Operator slots, called through the interpreter's own protocol so that its dispatch runs too.
BINARY_SLOTS = {
    "__add__": operator.add, "__sub__": operator.sub, "__mul__": operator.mul, "__truediv__": operator.truediv,
    "__matmul__": operator.matmul, "__pow__": operator.pow, "__iadd__": operator.iadd, "__isub__": operator.isub,
    "__imul__": operator.imul, "__itruediv__": operator.itruediv, "__imatmul__": operator.imatmul,
    "__ipow__": operator.ipow, "__getitem__": operator.getitem, "__contains__": operator.contains,
    "__delitem__": operator.delitem, "__eq__": operator.eq, "__lt__": operator.lt,
}
REFLECTED_SLOTS = {
    "__radd__": operator.add, "__rsub__": operator.sub, "__rmul__": operator.mul, "__rtruediv__": operator.truediv,
    "__rmatmul__": operator.matmul, "__rpow__": operator.pow,
}
UNARY_SLOTS = {
    "__neg__": operator.neg, "__abs__": abs, "__float__": float, "__len__": len, "__repr__": repr, "__str__": str,
    "__iter__": lambda o: list(iter(o))[:50], "__next__": next, "__bool__": bool, "__index__": operator.index,
    "__int__": int, "__hash__": hash, "__pos__": operator.pos,
}
SETITEM_SLOTS = {"__setitem__"}
# Slots every object has from `object` itself; nothing of the module's own runs behind them.
IGNORED_SLOTS = {"__new__", "__init__", "__doc__", "__module__", "__getattribute__", "__setattr__", "__delattr__",
                 "__reduce__", "__reduce_ex__", "__sizeof__", "__dir__", "__format__", "__init_subclass__",
                 "__subclasshook__", "__class__", "__dict__", "__weakref__", "__ne__", "__le__", "__gt__", "__ge__"}

# Names of members that change their receiver or arguments on purpose; the others must leave every tensor they
# are given as it was.
MUTATING_NAMES = {"backward", "step", "zero_grad", "load_state_dict", "insert", "fill_", "requires_grad_",
                  "clip_grad_norm", "synchronize_gradients", "append", "extend", "train", "eval", "__setitem__",
                  "__delitem__", "__enter__", "__exit__", "index_put"} | COLLECTIVES


def parse_signature(text):
    """Parameter names and whether each is required, from a text signature such as "(input, dim=..., k=0)"."""
    if not text:
        return None
    body = text.strip()[1:-1]
    params = []
    for part in [p.strip() for p in body.split(",") if p.strip()]:
        if part in ("/", "*") or part.startswith("$") or part.startswith("*"):
            continue
        name, _, default = part.partition("=")
        params.append((name.strip(), not _))
    return params


class Entry:
    """One callable piece of the surface."""

    def __init__(self, kind, name, owner, attr, params):
        self.kind, self.name, self.owner, self.attr, self.params = kind, name, owner, attr, params

    def __repr__(self):
        return f"{self.kind} {self.name}{[p for p, _ in self.params] if self.params is not None else ''}"


def discover(px):
    """Every function, constructor, static method, method, property and operator slot of the module."""
    entries, classes = [], {}
    modules = [("", px)] + [(name + ".", getattr(px, name)) for name in sorted(dir(px))
                            if type(getattr(px, name)).__name__ == "module"]
    for prefix, mod in modules:
        for name in sorted(dir(mod)):
            if name.startswith("_"):
                continue
            obj = getattr(mod, name)
            if isinstance(obj, type):
                if issubclass(obj, BaseException):
                    continue
                classes[name] = obj
            elif callable(obj):
                if name in EXCLUDED:
                    continue
                entries.append(Entry("function", prefix + name, mod, name,
                                     parse_signature(getattr(obj, "__text_signature__", None)) or []))
    for cname in sorted(classes):
        cls = classes[cname]
        params = parse_signature(getattr(cls, "__text_signature__", None))
        entries.append(Entry("constructor", cname, cls, None, params if params is not None else []))
        for attr, value in sorted(cls.__dict__.items()):
            kind_name = type(value).__name__
            qual = f"{cname}.{attr}"
            if attr in IGNORED_SLOTS:
                continue
            if kind_name == "staticmethod":
                fn = getattr(cls, attr)
                entries.append(Entry("static", qual, cls, attr,
                                     parse_signature(getattr(fn, "__text_signature__", None)) or []))
            elif kind_name == "getset_descriptor" or kind_name == "member_descriptor" or kind_name == "property":
                entries.append(Entry("property", qual, cls, attr, None))
            elif kind_name == "wrapper_descriptor" or (attr.startswith("__") and attr.endswith("__")):
                if attr in BINARY_SLOTS or attr in REFLECTED_SLOTS:
                    entries.append(Entry("binary", qual, cls, attr, [("value", True)]))
                elif attr in UNARY_SLOTS:
                    entries.append(Entry("unary", qual, cls, attr, []))
                elif attr in SETITEM_SLOTS:
                    entries.append(Entry("setitem", qual, cls, attr, [("key", True), ("value", True)]))
                else:
                    sig = parse_signature(getattr(value, "__text_signature__", None))
                    entries.append(Entry("method", qual, cls, attr, sig or []))
            elif callable(value):
                entries.append(Entry("method", qual, cls, attr,
                                     parse_signature(getattr(value, "__text_signature__", None)) or []))
    entries.append(Entry("subclass", "<any class>", None, None, None))
    return entries, classes


# ==== hostile values =============================================================================================

class HostileError(Exception):
    """Raised by the conversions of hostile objects."""


class Hostile:
    """A number or index whose conversions run Python code: they change one of the case's lists first (clear,
    grow, shrink, nest a list in itself), or raise, before answering."""

    def __init__(self, rng, lists, value):
        self.rng, self.lists, self.value = rng, lists, value

    def act(self):
        if not self.lists:
            return
        target = self.rng.choice(self.lists)
        kind = self.rng.randrange(9)
        if kind == 0:
            target.clear()
        elif kind == 1:
            target.append(self.rng.choice([1.0, [1.0], target, None]))
        elif kind == 2 and target:
            target.pop()
        elif kind == 3:
            target.insert(0, 2)
        elif kind == 4 and target:
            target[self.rng.randrange(len(target))] = self.rng.choice([3.0, "x", None, [4.0, 5.0], 1])
        elif kind == 5:
            target.extend([[0.0]] * self.rng.randrange(4))
        elif kind == 6:
            del target[: self.rng.randrange(3)]
        elif kind == 7:
            raise HostileError("raised by a conversion")

    def __float__(self):
        self.act()
        return float(self.value) if not isinstance(self.value, float) else self.value

    def __index__(self):
        self.act()
        return int(self.value) if not isinstance(self.value, float) or math.isfinite(self.value) else 0

    def __repr__(self):
        return f"Hostile({self.value!r})"


class LyingSequence:
    """A sequence whose reported length need not match its items, and whose reads run hostile actions."""

    def __init__(self, rng, items, hostile):
        self.rng, self.items, self.hostile = rng, items, hostile

    def __len__(self):
        self.hostile.act()
        choice = self.rng.randrange(5)
        if choice == 0:
            return self.rng.choice([0, 1, 5, 2 ** 62, sys.maxsize])
        if choice == 1:
            raise HostileError("raised by __len__")
        return len(self.items)

    def __getitem__(self, i):
        if self.rng.randrange(6) == 0:
            self.hostile.act()
        return self.items[i]

    def __repr__(self):
        return f"LyingSequence({self.items!r})"


class HostileIterable:
    """An iterable (not a sequence) whose iteration changes its own list while it runs."""

    def __init__(self, rng, items, hostile):
        self.rng, self.items, self.hostile = rng, items, hostile

    def __iter__(self):
        for i in range(len(self.items) + self.rng.randrange(3)):
            if self.rng.randrange(4) == 0:
                self.hostile.act()
            if i < len(self.items):
                yield self.items[i]

    def __repr__(self):
        return f"HostileIterable({self.items!r})"


EDGE_INTS = [0, 1, 2, 3, -1, -2, 7, 2 ** 31, 2 ** 32 + 1, 2 ** 40, 2 ** 62, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1,
             2 ** 64, 2 ** 100, -2 ** 63, -2 ** 63 - 1, True, False]
EDGE_FLOATS = [0.0, -0.0, 0.5, 1.5, -2.0, 1e-300, 5e-324, 1e308, -1e308, float("inf"), float("-inf"), float("nan"),
               2.0 ** 40, 2.0 ** 63, -1e-12]
STRINGS = ["", "x", "sum", "mean", "max", "nearest", "linear", "bilinear", "tanh", "relu", "fro", "nuc", "ij", "xy",
           "ij,jk->ik", "ii->i", "i,i->", "...ij->...ji", "bij,bjk->bik", "ab->ba", "i->", "->", ",", "a" * 60,
           "\x00", "nul\x00inside", "\ud800", "é", "model.weight", "weight", "bias", "0"]
# Only addresses on this machine's loopback, and forms that are refused before any lookup: a random text could
# name a host, and the fuzzer must not send anything off this machine.
ADDRESSES = ["127.0.0.1:1", "127.0.0.1:0", "127.0.0.1:65535", "127.0.0.1", "127.0.0.1:99999", ":", "", "[::1]:1",
             "127.0.0.1:-1", "1:2:3"]


# ==== generation =================================================================================================

# What generating a plausible value may meet: ordinary exceptions and the module's internal failures (set at
# start-up, when the module is imported).
REFUSED = (Exception,)


class Case:
    """The random state of one case: its generator, its pool of objects and the lists hostile objects change."""

    def __init__(self, px, classes, seed, index):
        self.px, self.classes = px, classes
        self.rng = random.Random(f"{seed}:{index}")
        self.lists = []
        self.pool = []          # (object, description)
        self.tmp = None
        rng = self.rng
        # A small extent that recurs in shapes and in the sizes given to constructors, so that layers and tensors
        # fit each other often enough to reach the kernels.
        self.d = rng.choice([1, 2, 3, 4])
        self.theme = [rng.choice([1, 2, 3, self.d]) for _ in range(rng.choice([1, 2, 2, 3, 3, 4]))]
        self.classes_count = rng.choice([2, 3, self.d])

    # ---- numbers and simple values -----------------------------------------------------------------------------
    def small_int(self):
        rng = self.rng
        return rng.choice([0, 1, 1, 2, 2, 3, -1, self.d, self.d, rng.randrange(-3, 7)])

    def any_int(self):
        rng = self.rng
        k = rng.randrange(10)
        if k < 6:
            v = self.small_int()
            return v, repr(v)
        if k < 8:
            v = rng.choice(EDGE_INTS)
            return v, repr(v)
        v = rng.choice([0, 1, 2, -1, self.d, 2 ** 63, 2 ** 64 + 3])
        return Hostile(rng, self.lists, v), f"Hostile({v})"

    def any_float(self):
        rng = self.rng
        k = rng.randrange(10)
        if k < 5:
            v = rng.choice([0.0, 0.1, 0.5, 1.0, 2.0, -1.0, 1e-3, 0.9])
        elif k < 8:
            v = rng.choice(EDGE_FLOATS)
        elif k == 8:
            v = self.small_int()
        else:
            v = rng.choice([0.5, float("nan"), -1.0, float("inf")])
            return Hostile(rng, self.lists, v), f"Hostile({v})"
        return v, repr(v)

    def junk(self):
        """A value of a wrong kind for almost any parameter."""
        rng = self.rng
        k = rng.randrange(12)
        if k == 0:
            return None, "None"
        if k == 1:
            s = rng.choice(STRINGS)
            return s, repr(s)
        if k == 2:
            return object(), "object()"
        if k == 3:
            return b"bytes", "b'bytes'"
        if k == 4:
            return {"a": 1}, "{'a': 1}"
        if k == 5:
            v, d = self.nested(rng.randrange(1, 5))
            return v, d
        if k == 6:
            return self.deep(), "deeply nested list"
        if k == 7:
            return complex(1, 2), "1+2j"
        if k == 8:
            return (x for x in [1.0, 2.0]), "generator"
        if k == 9:
            return px_tensor_or_none(self), "a tensor"
        if k == 10:
            v, d = self.any_float()
            return v, d
        v, d = self.any_int()
        return v, d

    def deep(self):
        depth = self.rng.choice([50, 500, 5000, 100000])
        v = [1.0]
        for _ in range(depth):
            v = [v]
        return v

    def nested(self, depth):
        """Nested lists of numbers, ragged now and then, with hostile members and lying sequences."""
        rng = self.rng
        lists = self.lists

        def build(level):
            if level == 0:
                k = rng.randrange(12)
                if k < 7:
                    return rng.choice([0.0, 1.0, -2.5, 3.0, 0.25])
                if k == 7:
                    return rng.choice(EDGE_FLOATS)
                if k == 8:
                    return Hostile(rng, lists, rng.choice([1.0, 0]))
                if k == 9:
                    return rng.choice([1, True, 2 ** 70, None, "s"])
                if k == 10:
                    return []
                return [1.0]
            width = rng.choice([0, 1, 2, 2, 3])
            node = [build(level - 1) for _ in range(width)]
            lists.append(node)
            wrap = rng.randrange(8)
            if wrap == 0:
                return tuple(node)
            if wrap == 1:
                return LyingSequence(rng, node, Hostile(rng, lists, 1.0))
            if wrap == 2:
                return HostileIterable(rng, node, Hostile(rng, lists, 1.0))
            return node

        return build(depth), f"nested(depth {depth})"

    # ---- shapes and lists of integers -------------------------------------------------------------------------
    def int_list(self, plausible):
        rng = self.rng
        if plausible:
            k = rng.randrange(4)
            if k == 0:
                v = list(self.theme)
            elif k == 1:
                v = [rng.choice([1, 2, 3, self.d]) for _ in range(rng.randrange(0, 5))]
            elif k == 2:
                v = [self.small_int() for _ in range(rng.randrange(0, 4))]
            else:
                v = list(range(len(self.theme)))
                rng.shuffle(v)
            return v, repr(v)
        items = []
        for _ in range(rng.randrange(0, 9)):
            k = rng.randrange(6)
            if k == 0:
                items.append(rng.choice(EDGE_INTS))
            elif k == 1:
                items.append(Hostile(rng, self.lists, rng.choice([0, 1, 2, -1, 2 ** 63])))
            elif k == 2:
                items.append(rng.choice([1.5, None, "2", [1]]))
            else:
                items.append(self.small_int())
        self.lists.append(items)
        wrap = rng.randrange(6)
        if wrap == 0:
            return tuple(items), f"tuple({items!r})"
        if wrap == 1:
            return LyingSequence(rng, items, Hostile(rng, self.lists, 0)), f"LyingSequence({items!r})"
        if wrap == 2:
            return HostileIterable(rng, items, Hostile(rng, self.lists, 1)), f"HostileIterable({items!r})"
        return items, repr(items)

    # ---- tensors -------------------------------------------------------------------------------------------------
    def shape(self):
        rng = self.rng
        k = rng.randrange(10)
        if k < 5:
            return list(self.theme)
        if k == 5:
            return [] if rng.randrange(2) else [rng.choice([1, 2]) for _ in range(rng.randrange(6, 9))]
        if k == 6:
            return [rng.choice([0, 1, 2]) for _ in range(rng.randrange(1, 4))]
        return [rng.choice([1, 2, 3, 4, 5]) for _ in range(rng.randrange(1, 5))]

    def values(self, count, flavour):
        rng = self.rng
        if flavour == "index":
            return [float(rng.choice([0, 0, 1, 1, 2, self.classes_count - 1, -1, self.classes_count, 1e18]))
                    for _ in range(count)]
        if flavour == "mask":
            return [float(rng.randrange(2)) for _ in range(count)]
        if flavour == "special":
            return [rng.choice(EDGE_FLOATS + [0.5, -1.0]) for _ in range(count)]
        if flavour == "positive":
            return [rng.uniform(0.05, 1.0) for _ in range(count)]
        return [round(rng.gauss(0.0, 1.0), 3) for _ in range(count)]

    def tensor(self, flavour=None, shape=None):
        """A fresh tensor, maybe a view, maybe requiring gradients; or one from the pool."""
        px, rng = self.px, self.rng
        pooled = [(o, d) for o, d in self.pool if isinstance(o, px.Tensor)]
        if pooled and shape is None and rng.randrange(4) == 0:
            return rng.choice(pooled)
        shape = list(shape) if shape is not None else self.shape()
        flavour = flavour or rng.choice(["normal", "normal", "normal", "special", "positive", "index", "mask"])
        count = 1
        for e in shape:
            count *= e
        flat = self.values(count, flavour)
        requires_grad = rng.randrange(3) == 0
        desc = f"Tensor(shape={shape}, {flavour}{', grad' if requires_grad else ''}"

        def nest(items, dims):
            if not dims:
                return items[0]
            step = len(items) // dims[0] if dims[0] else 0
            return [nest(items[i * step:(i + 1) * step], dims[1:]) for i in range(dims[0])]

        try:
            if not shape:
                t = px.squeeze(px.Tensor([flat[0]], requires_grad))
            else:
                t = px.Tensor(nest(flat, shape), requires_grad)
        except REFUSED:  # noqa: BLE001 - a rank past the kernels' limit may be refused; fall back to rank 1
            t = px.Tensor([1.0], requires_grad)
            desc = f"Tensor(shape=[1]{', grad' if requires_grad else ''}"
        view = rng.randrange(10)
        try:
            if view == 0 and len(shape) >= 2:
                t = px.permute(t, list(reversed(range(len(shape)))))
                desc += ", transposed"
            elif view == 1 and shape and shape[0] > 1:
                t = t[1:]
                desc += ", sliced [1:]"
            elif view == 2 and len(shape) >= 1:
                t = px.broadcast_to(t, [2] + shape)
                desc += ", broadcast to [2]+shape"
            elif view == 3:
                t = px.unsqueeze(t, 0)
                desc += ", unsqueezed"
            elif view == 4 and requires_grad:
                t = t * 1.0
                desc += ", non-leaf"
        except REFUSED:  # noqa: BLE001 - some views are refused for some ranks; the tensor stays as it is
            pass
        return t, desc + ")"

    def tensor_list(self, plausible):
        rng = self.rng
        n = rng.choice([0, 1, 2, 2, 3])
        shape = self.shape() if plausible else None
        items = [self.tensor(shape=shape)[0] if plausible else self.any_value("x")[0] for _ in range(n)]
        desc = f"[{n} tensors{' of one shape' if plausible else ', mixed'}]"
        k = rng.randrange(8)
        if k == 0:
            items.append(items)
            desc += " + itself"
        self.lists.append(items)
        if k == 1:
            return tuple(items), "tuple" + desc
        if k == 2:
            return LyingSequence(rng, items, Hostile(rng, self.lists, 1)), "LyingSequence" + desc
        if k == 3:
            return HostileIterable(rng, items, Hostile(rng, self.lists, 1)), "HostileIterable" + desc
        return items, desc

    # ---- instances -------------------------------------------------------------------------------------------
    def instance(self, cls):
        """An instance of `cls`: from the pool, from its constructor with plausible arguments, or from the
        factory functions and static methods that return one."""
        rng, px = self.rng, self.px
        pooled = [(o, d) for o, d in self.pool if type(o) is cls]
        if pooled and rng.randrange(3) == 0:
            return rng.choice(pooled)
        if cls is px.Tensor:
            return self.tensor()
        for _ in range(3):
            try:
                obj, desc = make_instance(self, cls)
                if obj is not None:
                    return obj, desc
            except REFUSED:  # noqa: BLE001 - plausible arguments can still be refused; try again
                continue
        return None, f"no {cls.__name__}"

    # ---- arguments by parameter name -------------------------------------------------------------------------
    def any_value(self, name):
        """A value for a parameter called `name`: usually of the kind the name suggests, sometimes anything."""
        rng, px = self.rng, self.px
        plausible = rng.randrange(10) < 8
        if not plausible and rng.randrange(2) == 0:
            return self.junk()
        kind = PARAM_KINDS.get(name)
        if kind is None:
            for pattern, k in PARAM_PATTERNS:
                if re.search(pattern, name):
                    kind = k
                    break
        kind = kind or rng.choice(["tensor", "int", "float"])
        if kind == "tensor":
            return self.tensor()
        if kind == "index_tensor":
            if rng.randrange(3) == 0:
                v = [rng.choice([0, 1, 2, self.classes_count - 1, -1, self.classes_count, 2 ** 63])
                     for _ in range(rng.choice([self.theme[0], self.d, 1, 2, 0]))]
                return v, repr(v)
            return self.tensor(flavour=rng.choice(["index", "index", "mask", "normal"]))
        if kind == "opt_tensor":
            return (None, "None") if rng.randrange(3) == 0 else self.tensor()
        if kind == "int":
            return self.any_int()
        if kind == "opt_int":
            return (None, "None") if rng.randrange(3) == 0 else self.any_int()
        if kind == "size":
            v = rng.choice([1, 2, 3, self.d, self.d, 4, 0]) if plausible else self.any_int()[0]
            return v, repr(v)
        if kind == "float":
            return self.any_float()
        if kind == "opt_float":
            return (None, "None") if rng.randrange(3) == 0 else self.any_float()
        if kind == "bool":
            v = rng.choice([True, False, True, False, 0, 1, None, "yes"]) if not plausible else rng.random() < 0.5
            return v, repr(v)
        if kind == "str":
            s = rng.choice(STRINGS)
            return s, repr(s)
        if kind == "shape":
            if rng.randrange(5) == 0:
                return self.tensor()
            return self.int_list(plausible)
        if kind == "opt_shape":
            return (None, "None") if rng.randrange(3) == 0 else self.int_list(plausible)
        if kind == "tensors":
            return self.tensor_list(plausible)
        if kind == "path":
            return self.path()
        if kind == "addresses":
            n = rng.randrange(0, 3)
            v = [rng.choice(ADDRESSES) for _ in range(n)]
            return v, repr(v)
        if kind == "params":
            return self.params()
        if kind == "modules":
            mods = []
            for _ in range(rng.randrange(0, 3)):
                cls = rng.choice(module_classes(self))
                mods.append(self.instance(cls)[0])
            if rng.randrange(5) == 0:
                mods.append(rng.choice([None, 1.0, "m", px.Tensor([1.0])]))
            self.lists.append(mods)
            return mods, f"[{len(mods)} modules]"
        if kind.startswith("class:"):
            cls = self.classes.get(kind[6:])
            if cls is not None:
                return self.instance(cls)
        if kind == "instance":
            cls = self.classes[rng.choice(sorted(self.classes))]
            return self.instance(cls)
        if kind == "state_dict":
            if rng.randrange(2) == 0:
                return self.instance(self.classes["StateDict"])
            owner = rng.choice(module_classes(self))
            inst, d = self.instance(owner)
            try:
                return inst.state_dict(), f"{d}.state_dict()"
            except REFUSED:  # noqa: BLE001
                return self.instance(self.classes["StateDict"])
        return self.junk()

    def path(self):
        rng = self.rng
        base = self.tmp or tempfile.gettempdir()
        k = rng.randrange(8)
        if k < 4:
            v = os.path.join(base, rng.choice(["a.ckpt", "b.ckpt", "a.ckpt"]))
        elif k == 4:
            v = os.path.join(base, "missing", "dir", "x.ckpt")
        elif k == 5:
            v = base
        elif k == 6:
            v = rng.choice(["", "nul\x00inside", "\ud800"])
        else:
            v = os.path.join(base, "x" * rng.choice([10, 300, 5000]))
        return v, repr(v)

    def params(self):
        rng, px = self.rng, self.px
        items = []
        for i in range(rng.randrange(0, 4)):
            t, _ = self.tensor()
            k = rng.randrange(8)
            if k < 5:
                items.append((f"p{i}", t))
            elif k == 5:
                items.append(t)
            elif k == 6:
                items.append((f"p{i}", t, 1))
            else:
                items.append(rng.choice([("p", None), (1, t), None]))
        if rng.randrange(4) == 0:
            owner = rng.choice(module_classes(self))
            inst, _ = self.instance(owner)
            try:
                items = inst.parameters()
            except REFUSED:  # noqa: BLE001
                pass
        self.lists.append(items)
        return items, f"[{len(items)} params]"


# Parameter kinds by exact name, then by pattern.
PARAM_KINDS = {
    "input": "tensor", "a": "tensor", "b": "tensor", "x": "tensor", "x1": "tensor", "x2": "tensor", "y": "tensor",
    "pred": "tensor", "logits": "tensor", "log_probs": "tensor", "query": "tensor", "key": "tensor",
    "value": "float", "other": "tensor", "tensor": "tensor", "anchor": "tensor", "positive": "tensor",
    "negative": "tensor", "var": "tensor", "input1": "tensor", "input2": "tensor", "m": "tensor", "v": "tensor",
    "src": "tensor", "values": "tensor", "on_true": "tensor", "on_false": "tensor", "weight": "tensor",
    "_x": "tensor", "h": "tensor", "c": "tensor", "hx": "tensor", "state": "tensor",
    "target": "index_tensor", "targets": "index_tensor", "index": "index_tensor", "mask": "index_tensor",
    "cond": "index_tensor", "repeats": "index_tensor", "input_lengths": "index_tensor",
    "target_lengths": "index_tensor", "offsets": "index_tensor", "indices": "tensors",
    "bias": "opt_tensor", "attn_mask": "opt_tensor", "seed": "opt_tensor",
    "dim": "int", "axis": "int", "axis0": "int", "axis1": "int", "dim0": "int", "dim1": "int", "k": "int",
    "n": "int", "chunks": "size", "chunk_size": "size", "num_classes": "size", "steps": "size", "start_dim": "int",
    "end_dim": "opt_int", "source": "int", "dest": "int", "blank": "int", "low": "int", "high": "int",
    "world_size": "size", "rank": "int", "size": "opt_shape", "padding_idx": "opt_int", "root": "int",
    "in_features": "size", "out_features": "size", "in1_features": "size", "in2_features": "size",
    "num_embeddings": "size", "embedding_dim": "size", "hidden_size": "size", "input_size": "size",
    "max_len": "size", "d_model": "size", "step_size": "size", "warmup_steps": "size", "t_max": "size",
    "fan_in": "size", "shape": "shape", "target_shape": "shape", "reps": "shape", "dims": "shape",
    "pads": "shape", "shifts": "shape", "requires_grad": "bool", "keepdim": "bool", "training": "bool",
    "descending": "bool", "largest": "bool", "unbiased": "bool", "full": "bool", "is_causal": "bool",
    "accumulate": "bool", "mode": "str", "ord": "str", "indexing": "str", "nonlinearity": "str",
    "subscript": "str", "name": "str", "path": "path", "addresses": "addresses", "params": "params",
    "parameters": "params", "modules": "modules", "tensors": "tensors", "inputs": "tensors",
    "operands": "tensors", "mesh": "class:TcpMesh", "comm": "class:LocalCommunicator",
    "optimizer": "instance", "state_dict": "state_dict", "module": "instance", "output": "tensors",
    "scale": "opt_float", "scale_factor": "opt_float", "posinf": "opt_float", "neginf": "opt_float",
}
PARAM_PATTERNS = [(r"lr|eps|alpha|beta|momentum|margin|delta|rtol|atol|_val|lambd|slope|threshold|nan|start|end"
                   r"|base|exp|norm|clip|decay|eta|gamma|std|mean|p$|^p|scalar|value", "float")]


def px_tensor_or_none(case):
    return case.tensor()[0]


def module_classes(case):
    """The classes whose instances are modules: those with `parameters`."""
    return [cls for name, cls in sorted(case.classes.items()) if "parameters" in cls.__dict__] or [case.px.Tensor]


def make_instance(case, cls):
    """An instance built with plausible arguments, by the constructor or by a factory that returns the class."""
    rng, px = case.rng, case.px
    name = cls.__name__
    factories = FACTORIES.get(name)
    if factories:
        return rng.choice(factories)(case)
    params = parse_signature(getattr(cls, "__text_signature__", None))
    if params is None:
        return None, name
    args, descs = [], []
    for pname, required in params:
        if not required and rng.randrange(2) == 0:
            break
        v, d = plausible_value(case, pname)
        args.append(v)
        descs.append(d)
    return cls(*args), f"{name}({', '.join(descs)})"


def plausible_value(case, pname):
    """A value that a constructor accepts as a rule."""
    rng = case.rng
    kind = PARAM_KINDS.get(pname)
    if kind == "size":
        v = rng.choice([1, 2, 3, case.d, case.d])
        return v, repr(v)
    if kind == "bool":
        v = rng.random() < 0.5
        return v, repr(v)
    if pname == "padding_idx":
        return None, "None"
    if pname == "nonlinearity":
        v = rng.choice(["tanh", "relu"])
        return v, repr(v)
    if pname == "mode":
        v = rng.choice(["sum", "mean", "max"])
        return v, repr(v)
    if pname == "p":
        v = rng.choice([0.0, 0.5])
        return v, repr(v)
    if pname in ("params", "parameters"):
        return case.params()
    if pname == "modules":
        return case.any_value("modules")
    if pname == "mesh":
        return case.instance(case.classes["TcpMesh"])
    if pname == "lr":
        return 0.01, "0.01"
    return case.any_value(pname)


def _local_comm(case):
    comms = case.px.create_local_cluster(1)
    return comms[0], "create_local_cluster(1)[0]"


def _tcp_mesh(case):
    # A group of one on the loopback interface, with an address the system picks.
    return case.px.TcpMesh(0, 1, ["127.0.0.1:0"]), "TcpMesh(0, 1, ['127.0.0.1:0'])"


def _tcp_comm(case):
    return case.px.create_tcp_loopback_cluster(1)[0], "create_tcp_loopback_cluster(1)[0]"


def _scheduler(case):
    px, rng = case.px, case.rng
    opt, d = case.instance(case.classes[rng.choice(["SGD", "Adam", "AdamW", "AdaGrad", "RMSProp"])])
    which = rng.randrange(4)
    if which == 0:
        return px.LrScheduler.step_decay(opt, 0.1, rng.choice([1, 2, 5]), 0.5), f"step_decay({d})"
    if which == 1:
        return px.LrScheduler.cosine_anneal(opt, 0.1, rng.choice([1, 4]), 0.0), f"cosine_anneal({d})"
    if which == 2:
        return px.LrScheduler.linear_warmup(opt, 0.1, rng.choice([0, 3])), f"linear_warmup({d})"
    return px.LrScheduler.warmup_cosine(opt, 0.1, 2, 4, 0.0), f"warmup_cosine({d})"


def _complex(case):
    t, d = case.tensor(shape=[case.rng.choice([1, 2, 3, 4, 5, 8])])
    return case.px.fft(t), f"fft({d})"


def _iterator(case):
    t, d = case.tensor()
    return iter(t), f"iter({d})"


def _state_dict(case):
    sd = case.px.StateDict()
    for i in range(case.rng.randrange(0, 3)):
        sd.insert(f"t{i}", case.tensor()[0])
    return sd, "StateDict(...)"


FACTORIES = {
    "LocalCommunicator": [_local_comm], "TcpMesh": [_tcp_mesh], "TcpCommunicator": [_tcp_comm],
    "LrScheduler": [_scheduler], "ComplexTensor": [_complex], "TensorIterator": [_iterator],
    "StateDict": [_state_dict],
}


# ==== one case ===================================================================================================

class Fault(Exception):
    """A fault found without a crash: an unexpected exception type, a changed input, a malformed result."""


def expected_exceptions(px):
    return (TypeError, ValueError, OverflowError, IndexError, KeyError, RuntimeError, MemoryError,
            ZeroDivisionError, RecursionError, AttributeError, OSError, StopIteration, NotImplementedError,
            HostileError, px.PanicException)


# Texts that say an internal failure was not a refusal of the input but a broken invariant.
SUSPICIOUS = re.compile(r"uncaught|unreachable|not implemented|internal error|invariant|with overflow|"
                        r"returned NULL|returned a result with an exception set|unwrap|bad variant")


# Tensors whose nested lists would hold more objects than this are not read back (a [98, 121, 116, 101, 0] tensor
# has no elements but 1.4e8 empty lists).
READ_LIMIT = 1 << 16


def listing_size(shape):
    """Objects of the nested lists of a tensor of this shape: its elements and every list."""
    total, lists = 0, 1
    for e in shape:
        total += lists
        lists *= e
    return total + lists


def snapshot(px, value):
    """The values of every tensor reachable from an argument (one level of lists), by identity."""
    out = {}
    items = value if isinstance(value, (list, tuple)) else [value]
    for item in items:
        if isinstance(item, px.Tensor) and id(item) not in out:
            try:
                if listing_size(item.shape) > READ_LIMIT:
                    continue
            except BaseException:  # noqa: BLE001 - a tensor that cannot be read is not compared
                continue
            try:
                out[id(item)] = (item, item.shape, item.tolist())
            except BaseException:  # noqa: BLE001 - a tensor that cannot be read is not compared
                pass
    return out


def same_values(a, b):
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same_values(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    return a == b


def check_result(px, result, where):
    """A tensor result must be readable and its values must have its shape."""
    results = result if isinstance(result, (list, tuple)) else [result]
    for r in results[:16]:
        if isinstance(r, px.Tensor):
            shape = r.shape
            if any((not isinstance(e, int)) or e < 0 for e in shape):
                raise Fault(f"{where}: result shape {shape}")
            if listing_size(shape) > READ_LIMIT:
                continue
            values = r.tolist()

            def walk(v, dims):
                if not dims:
                    return isinstance(v, float)
                return isinstance(v, list) and len(v) == dims[0] and all(walk(x, dims[1:]) for x in v)

            if not walk(values, list(shape)):
                raise Fault(f"{where}: values do not have the result's shape {shape}")
            repr(r)
        elif r is not None and type(r).__module__ == "pyorlix":
            repr(r)


def call_entry(case, entry, describe):
    """Generates the arguments of one call of `entry`, runs it and checks what it did."""
    px, rng = case.px, case.rng
    args, descs = [], []
    receiver = None
    if entry.kind in ("method", "binary", "unary", "setitem", "property"):
        receiver, rdesc = case.instance(entry.owner)
        if receiver is None:
            return "skipped"
        if entry.kind != "property" and rng.randrange(25) == 0:
            receiver, rdesc = case.junk()   # an unbound call on a foreign object
        descs.append(rdesc)
    params = entry.params or []
    for pname, required in params:
        if not required and rng.randrange(3) == 0:
            continue
        if pname == "value" and entry.kind in ("binary",):
            v, d = case.tensor() if rng.randrange(2) == 0 else case.any_value("value")
        elif pname == "key":
            v, d = index_key(case)
        else:
            v, d = case.any_value(pname)
        args.append(v)
        descs.append(d)
    # Now and then the call gets too many arguments, keyword arguments, or one missing.
    kwargs = {}
    twist = rng.randrange(20)
    if twist == 0 and entry.kind in ("function", "method", "static", "constructor"):
        args.append(case.junk()[0])
        descs.append("<extra>")
    elif twist == 1 and args:
        args.pop()
        descs.append("<one dropped>")
    elif twist == 2 and params and entry.kind in ("function", "method", "static", "constructor"):
        given = list(zip(params, args))
        if given:
            (pname, _), value = rng.choice(given)
            kwargs[pname if rng.randrange(4) else pname + "_x"] = value
            descs.append(f"<{pname} also as keyword>")
    if entry.attr in COLLECTIVES and group_size(receiver) != 1:
        return "skipped"
    if entry.name in RENDEZVOUS_FUNCTIONS and any(is_communicator(a) and group_size(a) != 1
                                                   for a in list(args) + list(kwargs.values())):
        return "skipped"   # meets the other ranks of the communicator's group, which no thread of the case runs
    if entry.name == "TcpMesh" and len(args) >= 2 and not (type(args[1]) is int and args[1] <= 1):
        return "skipped"   # a mesh of several ranks waits for its peers to connect
    text = f"{entry.kind} {entry.name}({', '.join(descs)})"
    if describe:
        print("  " + text, flush=True)

    mutating = (entry.attr or entry.name.split(".")[-1]) in MUTATING_NAMES or entry.name.endswith("_") or \
        entry.kind in ("setitem", "property", "constructor", "subclass") or \
        (entry.kind == "binary" and entry.attr.startswith("__i"))
    before = {}
    if not mutating:
        for a in args + ([receiver] if receiver is not None else []):
            before.update(snapshot(px, a))

    result = None
    try:
        result = invoke(case, entry, receiver, args, kwargs)
    except expected_exceptions(px) as e:
        message = str(e)
        if isinstance(e, px.PanicException) and SUSPICIOUS.search(message):
            raise Fault(f"{text}: PanicException {message[:300]}") from None
        if isinstance(e, RecursionError) and entry.kind != "subclass":
            pass
    except Fault:
        raise
    except BaseException as e:  # noqa: BLE001 - anything else is a fault of the call
        raise Fault(f"{text}: unexpected {type(e).__name__}: {str(e)[:300]}") from None

    for key, (tensor, shape, values) in before.items():
        try:
            now_shape, now = tensor.shape, tensor.tolist()
        except BaseException:  # noqa: BLE001
            continue
        if now_shape != shape or not same_values(values, now):
            raise Fault(f"{text}: changed the values of an argument it only reads")
    try:
        check_result(px, result, text)
    except Fault:
        raise
    except expected_exceptions(px):
        pass
    if result is not None and rng.randrange(3):
        for r in (result if isinstance(result, (list, tuple)) else [result])[:4]:
            case.pool.append((r, f"result of {entry.name}"))
    return "ok"


def is_communicator(value):
    return type(value).__name__ in ("LocalCommunicator", "TcpCommunicator")


def group_size(comm):
    try:
        size = comm.size
        return size() if callable(size) else size
    except BaseException:  # noqa: BLE001
        return None


def index_key(case):
    rng = case.rng
    k = rng.randrange(12)
    if k < 3:
        v = case.small_int()
    elif k == 3:
        v = rng.choice(EDGE_INTS)
    elif k < 6:
        v = slice(rng.choice([None, 0, 1, -1, 2 ** 63, -2 ** 70]), rng.choice([None, 2, -1, 0, 2 ** 64]),
                  rng.choice([None, 1, 1, 2, -1, 0]))
    elif k == 6:
        v = (rng.choice([0, slice(None)]), rng.choice([0, slice(1, None)]))
    elif k == 7:
        v = Hostile(rng, case.lists, rng.choice([0, 1, -1, 2 ** 63]))
    elif k == 8:
        v = Ellipsis
    else:
        return case.junk()
    return v, repr(v)


def invoke(case, entry, receiver, args, kwargs):
    px = case.px
    kind = entry.kind
    if kind == "function":
        return getattr(entry.owner, entry.attr)(*args, **kwargs)
    if kind == "constructor":
        return entry.owner(*args, **kwargs)
    if kind == "static":
        return getattr(entry.owner, entry.attr)(*args, **kwargs)
    if kind == "method":
        fn = entry.owner.__dict__[entry.attr]
        return fn(receiver, *args, **kwargs)
    if kind == "binary":
        slot = entry.attr
        value = args[0] if args else None
        if slot in REFLECTED_SLOTS:
            return REFLECTED_SLOTS[slot](value, receiver)
        if slot == "__pow__" and case.rng.randrange(6) == 0:
            return pow(receiver, value, 3)
        return BINARY_SLOTS[slot](receiver, value)
    if kind == "unary":
        return UNARY_SLOTS[entry.attr](receiver)
    if kind == "setitem":
        receiver[args[0] if args else 0] = args[1] if len(args) > 1 else None
        return None
    if kind == "property":
        action = case.rng.randrange(6)
        if action < 4:
            return getattr(receiver, entry.attr)
        if action == 4:
            value, _ = case.tensor() if case.rng.randrange(2) else case.junk()
            setattr(receiver, entry.attr, value)
            return None
        delattr(receiver, entry.attr)
        return None
    if kind == "subclass":
        return subclass_case(case, case.classes[case.rng.choice(sorted(case.classes))])
    raise AssertionError(kind)


def subclass_case(case, cls):
    """Subclasses the class; where that is allowed, an instance whose overrides misbehave joins the pool."""
    rng, px = case.rng, case.px
    behaviour = rng.randrange(5)

    def forward(self, *a, **k):
        if behaviour == 0:
            raise HostileError("raised by forward")
        if behaviour == 1:
            return "not a tensor"
        if behaviour == 2:
            return forward(self)
        return a[0] if a else None

    def parameters(self):
        if behaviour == 0:
            raise HostileError("raised by parameters")
        if behaviour == 1:
            return [1.0, None, "p"]
        if behaviour == 2:
            return parameters(self)
        return [case.tensor()[0]]

    sub = type("Sub" + cls.__name__, (cls,), {"forward": forward, "parameters": parameters})
    inst = sub()
    case.pool.append((inst, f"subclass of {cls.__name__} (behaviour {behaviour})"))
    return inst


def run_case(px, entries, classes, seed, index, describe=False):
    """Case `index` of `seed`: a few calls sharing a pool. Returns the number of calls made."""
    global REFUSED
    REFUSED = (Exception, px.PanicException)
    case = Case(px, classes, seed, index)
    case.tmp = os.getcwd()
    rng = case.rng
    calls = 0
    for _ in range(rng.choice([1, 1, 2, 3, 4])):
        entry = rng.choice(entries)
        if call_entry(case, entry, describe) != "skipped":
            calls += 1
    return calls


# ==== the worker: runs cases, reports each over a pipe =======================================================

def worker(args):
    # The protocol goes over the original standard output; anything else written to it goes to standard error.
    proto = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    sys.setrecursionlimit(5000)
    import pyorlix as px
    entries, classes = discover(px)
    cap_new_mappings(args.memory_mb)
    seed = args.seed
    for index in range(args.start, args.end):
        proto.write(f"S {index}\n")
        if index == args.inject_crash:
            os.abort()   # checks of the driver itself: this case "crashes"
        try:
            calls = run_case(px, entries, classes, seed, index)
            proto.write(f"E {index} {calls}\n")
        except Fault as f:
            proto.write("F " + json.dumps({"case": index, "message": str(f)}) + "\n")
        except BaseException as e:  # noqa: BLE001 - a fault of the generator itself is reported, not hidden
            proto.write("F " + json.dumps({"case": index, "message": "driver: " + "".join(
                traceback.format_exception_only(type(e), e)).strip()[:500]}) + "\n")
    proto.write("DONE\n")
    proto.flush()
    os._exit(0)


def replay(spec, memory_mb):
    seed, _, index = spec.partition(":")
    import pyorlix as px
    entries, classes = discover(px)
    cap_new_mappings(memory_mb)
    tmp = tempfile.mkdtemp(prefix="orlix-fuzz-replay-")
    os.chdir(tmp)
    sys.setrecursionlimit(5000)
    print(f"case {index} of seed {seed}:", flush=True)
    try:
        calls = run_case(px, entries, classes, int(seed), int(index), describe=True)
        print(f"ok ({calls} calls)")
    except Fault as f:
        print(f"FAULT: {f}")
        sys.exit(1)


# ==== the parent: workers, watchdogs, reports ===============================================================

def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return 0


class Worker:
    def __init__(self, opts, start, end, log_path, workdir):
        self.start, self.end, self.current, self.since = start, end, None, time.monotonic()
        self.log_path = log_path
        cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), "--worker", "--seed", str(opts.seed),
               "--start", str(start), "--end", str(end), "--inject-crash", str(opts.inject_crash),
               "--memory-mb", str(opts.memory_mb)]
        self.log = open(log_path, "wb")
        env = dict(os.environ)
        # The workers run in the reports' folder: relative entries of the module path are made absolute.
        if env.get("PYTHONPATH"):
            env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
                                     cwd=workdir, env=env, start_new_session=True,
                                     preexec_fn=limit_memory(opts.memory_mb))
        self.buffer = b""
        self.done = False
        self.seen_case = False

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def stderr_tail(self, limit=6000):
        self.log.flush()
        try:
            data = pathlib.Path(self.log_path).read_bytes()
        except OSError:
            return ""
        return data[-limit:].decode("utf-8", "replace")


def sanitized():
    return "asan" in os.environ.get("LD_PRELOAD", "") or "tsan" in os.environ.get("LD_PRELOAD", "")


def limit_memory(memory_mb):
    """The address-space cap turns a runaway request into a refused allocation instead of the system's
    out-of-memory killer, until the worker caps itself more closely once started (cap_new_mappings). Under a
    sanitizer the runtime reserves terabytes at start-up, so only the worker's own cap applies."""
    def apply():
        if sanitized():
            return
        import resource
        limit = memory_mb * 4 * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


def cap_new_mappings(memory_mb):
    """The address space may grow by half of `memory_mb` past what is mapped once the module is loaded (under a
    sanitizer, its shadow and heap reserves included). A single request the worker could not hold (arange of 10^9
    elements) is then refused as the module refuses any allocation it cannot have, instead of being granted and
    the worker killed by the memory watchdog."""
    import resource
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    limit = mapped + memory_mb * 1024 * 1024 // 2
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


# What AddressSanitizer prints when `operator new` cannot have its memory. An ordinary build throws std::bad_alloc
# there (raised as PanicException), but the sanitizer's operator new ends the process whatever its options say.
SANITIZER_NEW_REFUSED = re.compile(r"AddressSanitizer: (?:allocator is out of memory trying to allocate|"
                                   r"requested allocation size) (0x[0-9a-f]+)[^\n]*\n\s*#0 [^\n]* in operator new")


def refused_by_sanitizer(stderr, memory_mb):
    """True when a worker's end is the sanitizer refusing an `operator new` of more than the worker may hold."""
    m = SANITIZER_NEW_REFUSED.search(stderr)
    return m is not None and int(m.group(1), 16) >= memory_mb * 1024 * 1024


def run(opts):
    reports = pathlib.Path(opts.reports or tempfile.mkdtemp(prefix="orlix-fuzz-"))
    reports.mkdir(parents=True, exist_ok=True)
    workdir = reports / "work"
    workdir.mkdir(exist_ok=True)
    deadline = time.monotonic() + opts.duration if opts.duration else None
    total = opts.cases if opts.cases else (1 << 62)
    next_case, slots, faults, crashed, refused = opts.first, [None] * opts.jobs, [], [], []
    finished = calls = 0
    started = time.monotonic()
    last_note = started

    def start_worker(i, start, end):
        slots[i] = Worker(opts, start, end, reports / f"worker{i}.log", workdir)

    def out_of_time():
        return deadline is not None and time.monotonic() >= deadline

    def consume(w, chunk):
        nonlocal finished, calls
        w.buffer += chunk
        *lines, w.buffer = w.buffer.split(b"\n")
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            if line.startswith("S "):
                w.current, w.since = int(line[2:]), time.monotonic()
                w.seen_case = True
            elif line.startswith("E "):
                _, _, n = line.split()
                finished += 1
                calls += int(n)
                w.current = None
            elif line.startswith("F "):
                record = json.loads(line[2:])
                finished += 1
                w.current = None
                faults.append({"kind": "fault", "case": record["case"], "message": record["message"]})
                found(faults[-1])

    def found(fault):
        # Noted as soon as found, so that a long run shows its faults while it goes on.
        with open(reports / "found.jsonl", "a") as out:
            out.write(json.dumps(fault) + "\n")

    while True:
        for i in range(opts.jobs):
            if slots[i] is None and not out_of_time() and next_case < opts.first + total:
                end = min(next_case + opts.batch, opts.first + total)
                start_worker(i, next_case, end)
                next_case = end
        live = [w for w in slots if w is not None]
        if not live:
            break
        ready, _, _ = select.select([w.proc.stdout for w in live], [], [], 0.5)
        for w in live:
            if w.proc.stdout in ready:
                chunk = os.read(w.proc.stdout.fileno(), 65536)
                if not chunk:
                    w.done = True
                consume(w, chunk)
        now = time.monotonic()
        for i, w in enumerate(slots):
            if w is None:
                continue
            reason = None
            if w.current is not None and now - w.since > opts.case_timeout:
                reason = f"hang (no answer in {opts.case_timeout:.0f} s)"
            elif rss_bytes(w.proc.pid) > opts.memory_mb * 1024 * 1024:
                reason = f"memory above {opts.memory_mb} MiB"
            elif w.done or w.proc.poll() is not None:
                rc = w.proc.wait()
                if not w.done:
                    # The worker may have ended before its last lines were read: read them first.
                    consume(w, w.proc.stdout.read())
                    w.done = True
                if rc == 0 and w.current is None:
                    slots[i] = None
                    w.log.close()
                    continue
                if not w.seen_case:
                    # A worker that fails before its first case cannot run any: the set-up is broken.
                    print(f"a worker failed before its first case (status {rc}):\n{w.stderr_tail()}")
                    for other in slots:
                        if other is not None:
                            other.kill()
                    return 2
                reason = f"worker ended with status {rc}"
            if reason is None:
                if out_of_time() and w.current is None:
                    w.kill()
                    slots[i] = None
                continue
            w.kill()
            case = w.current if w.current is not None else w.start
            if w.current is not None and refused_by_sanitizer(w.stderr_tail(1 << 16), opts.memory_mb):
                refused.append(case)   # the ordinary build raises here; counted, not a fault
            else:
                crashed.append({"kind": "crash", "case": case, "message": reason, "stderr": w.stderr_tail()})
                found(crashed[-1])
            finished += 1
            w.log.close()
            slots[i] = None
            # The rest of the batch goes on in a fresh worker.
            if case + 1 < w.end and not out_of_time():
                start_worker(i, case + 1, w.end)
        if opts.progress and now - last_note > opts.progress:
            last_note = now
            print(f"  {now - started:7.0f} s: {finished} cases, {calls} calls, "
                  f"{len(faults) + len(crashed)} faults", flush=True)

    elapsed = time.monotonic() - started
    # Each crash is replayed alone, so its report says whether the case alone reproduces it.
    for c in crashed:
        c["replay"] = replay_in_child(opts, c["case"], workdir)
    all_faults = crashed + faults
    for n, f in enumerate(all_faults):
        path = reports / f"fault-{n:03d}.txt"
        with open(path, "w") as out:
            out.write(f"{f['kind']}: {f['message']}\n")
            out.write(f"reproduce: PYTHONPATH=<build>/python python3 tests/fuzz/surface.py --replay "
                      f"{opts.seed}:{f['case']}\n\n")
            if "replay" in f:
                out.write("replayed alone:\n" + f["replay"] + "\n\n")
            if f.get("stderr"):
                out.write("standard error of the worker (tail):\n" + f["stderr"] + "\n")
        f["report"] = str(path)
    print(f"seed {opts.seed}: {finished} cases ({calls} calls) in {elapsed:.0f} s with {opts.jobs} workers; "
          f"{len(all_faults)} faults; reports in {reports}")
    if refused:
        print(f"  {len(refused)} cases ended by the sanitizer refusing an operator new of more than "
              f"{opts.memory_mb} MiB (std::bad_alloc in an ordinary build), e.g. {opts.seed}:{refused[0]}")
    # One line per kind of fault (numbers and shapes masked), with its count and first report.
    groups = {}
    for f in all_faults:
        key = f["kind"] + ": " + re.sub(r"\d+", "N", f["message"].splitlines()[0] if f["message"] else "")[:200]
        groups.setdefault(key, []).append(f)
    for key, group in groups.items():
        first = group[0]
        print(f"  FAULT x{len(group)}: {key}\n      first: case {opts.seed}:{first['case']} ({first['report']})")
    return 1 if all_faults else 0


def replay_in_child(opts, case, workdir):
    cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), "--replay", f"{opts.seed}:{case}",
           "--memory-mb", str(opts.memory_mb)]
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    try:
        p = subprocess.run(cmd, capture_output=True, cwd=workdir, env=env, timeout=opts.case_timeout * 2,
                           stdin=subprocess.DEVNULL, preexec_fn=limit_memory(opts.memory_mb))
        text = p.stdout.decode("utf-8", "replace") + p.stderr.decode("utf-8", "replace")[-4000:]
        return f"status {p.returncode}\n{text}"
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode("utf-8", "replace")
        return f"timed out after {opts.case_timeout * 2:.0f} s\n{out}"


def list_surface():
    import pyorlix as px
    entries, _ = discover(px)
    kinds = {}
    for e in entries:
        kinds.setdefault(e.kind, []).append(e)
    for kind in sorted(kinds):
        print(f"{kind} ({len(kinds[kind])}):")
        for e in kinds[kind]:
            print(f"    {e.name}{'(' + ', '.join(p for p, _ in e.params) + ')' if e.params is not None else ''}")
    print(f"{len(entries)} entries; left out: {', '.join(f'{k} ({v})' for k, v in EXCLUDED.items())}")


def parse_duration(text):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)([smhd]?)", text.strip())
    if not m:
        raise argparse.ArgumentTypeError(f"not a duration: {text!r} (e.g. 60, 90s, 30m, 8h)")
    return float(m.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600, "d": 86400}[m.group(2)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--duration", type=parse_duration, default=None, help="stop after this long (60, 30m, 8h)")
    parser.add_argument("--cases", type=int, default=None, help="stop after this many cases")
    parser.add_argument("--first", type=int, default=0, help="the first case index")
    parser.add_argument("--jobs", type=int, default=max(1, min(4, (os.cpu_count() or 2) // 2)))
    parser.add_argument("--batch", type=int, default=2000, help="cases per worker process before it is renewed")
    parser.add_argument("--case-timeout", type=float, default=60.0, help="seconds one case may take")
    parser.add_argument("--memory-mb", type=int, default=3072, help="resident memory a worker may reach")
    parser.add_argument("--reports", default=None, help="folder for fault reports and worker logs")
    parser.add_argument("--progress", type=float, default=0, help="print a progress line every N seconds")
    parser.add_argument("--replay", default=None, metavar="SEED:CASE", help="run one case here, described")
    parser.add_argument("--list", action="store_true", help="print the discovered surface")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--start", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--end", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--inject-crash", type=int, default=-1, help=argparse.SUPPRESS)
    opts = parser.parse_args(argv)
    if opts.worker:
        worker(opts)
    if opts.list:
        list_surface()
        return 0
    if opts.replay:
        replay(opts.replay, opts.memory_mb)
        return 0
    if opts.duration is None and opts.cases is None:
        opts.cases = 2000
    return run(opts)


if __name__ == "__main__":
    sys.exit(main())
