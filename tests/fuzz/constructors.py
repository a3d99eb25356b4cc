"""Fuzz of the tensor constructors with hostile arguments.

Numbers (`__float__`), indices (`__index__`) and sequences (`__len__`, `__getitem__`) whose conversions run Python
code: they change the lists being read (clear, grow, shrink, replace, nest a list in itself), report lengths that
are not true, return values at the edges of the integer range, or raise. Every call must return a tensor or raise
an ordinary Python exception; a crash, a hang or a sanitizer report is a fault.

    PYTHONPATH=<build>/python python3 tests/fuzz/constructors.py [--iterations N] [--seed S]

`run(iterations, seed)` is also called by the test suite with a small count. The pieces (`Hostile`, `random_data`,
`random_shape`, `call_quietly`) are meant to be reused by fuzzers of other entries.
"""
import argparse
import os
import random
import sys

import pyorlix as px

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import surface  # noqa: E402 - found beside this file

# Exceptions a call may end with: the ordinary Python ones, the hostile objects' own, and the internal failures
# whose texts say a request is too large.
EXPECTED = (TypeError, ValueError, OverflowError, RecursionError, IndexError, MemoryError, KeyError,
            ZeroDivisionError, surface.HostileError)
EXPECTED_PANICS = ("capacity overflow", "C-contiguous layout must construct", "Dwellmire allocation failed")


def _overcommit_policy():
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 0


# Integers and floats at the edges: extents, counts, bounds. None of them asks for a buffer that the system could
# grant and then have to fill (that would only measure the machine): they are refused by a size check, or, for
# 2^40 elements (8 TiB), by the system at allocation; that one is left out where the system grants every request.
EDGE_INTS = [0, 1, 2, 3, -1, 2 ** 50, 2 ** 62, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1, 2 ** 64, -2 ** 63]
EDGE_FLOATS = [0.0, -0.0, 1.5, -2.0, float("inf"), float("-inf"), float("nan"), 1e308, 5e-324]
if _overcommit_policy() != 1:
    EDGE_INTS.append(2 ** 40)
    EDGE_FLOATS.append(2.0 ** 40)


# The hostile objects are those of the surface fuzzer: numbers and indices whose conversions change the case's
# lists (or raise HostileError), and sequences that lie about their length.
Hostile, LyingSequence, HostileError = surface.Hostile, surface.LyingSequence, surface.HostileError


def random_leaf(rng, lists):
    kind = rng.randrange(10)
    if kind < 4:
        return rng.choice(EDGE_FLOATS)
    if kind == 4:
        return rng.choice([1, True, 2 ** 70])
    if kind in (5, 6):
        return Hostile(rng, lists, rng.choice([1.0, 0]))
    if kind == 7:
        return rng.choice(["s", None, object(), b"b"])
    if kind == 8:
        return px.Tensor([1.0])
    return []


def random_data(rng, depth=3):
    """Nested lists (some wrapped in lying sequences or tuples) of numbers and hostile objects, and the lists that
    the hostile objects may change."""
    lists = []

    def build(level):
        if level == 0 or rng.randrange(4) == 0:
            return random_leaf(rng, lists)
        width = rng.randrange(4)
        node = [build(level - 1) for _ in range(width)]
        lists.append(node)
        wrap = rng.randrange(6)
        if wrap == 0:
            return tuple(node)
        if wrap == 1:
            return LyingSequence(rng, node, Hostile(rng, lists, 1.0))
        return node

    return build(depth), lists


def random_shape(rng):
    """A shape argument: a list (or lying sequence) of edge integers and hostile indices, kept small in elements."""
    lists = []
    shape = []
    for _ in range(rng.randrange(4)):
        kind = rng.randrange(4)
        if kind == 0:
            shape.append(rng.choice(EDGE_INTS))
        elif kind == 1:
            shape.append(Hostile(rng, lists, rng.choice([0, 1, 2, 2 ** 63])))
        else:
            shape.append(rng.randrange(4))
    lists.append(shape)
    # A shape with an extent 0 next to huge ones holds no element; without one, huge extents are refused.
    if rng.randrange(3) == 0:
        return LyingSequence(rng, shape, Hostile(rng, lists, 0)), lists
    return shape, lists


def call_quietly(fn, *args):
    """Runs one call; returns its result or None, and re-raises only exceptions outside the expected ones."""
    try:
        return fn(*args)
    except EXPECTED:
        return None
    except px.PanicException as e:
        if not str(e).startswith(EXPECTED_PANICS):
            raise
        return None


def one_call(rng):
    choice = rng.randrange(8)
    if choice < 3:
        data, _ = random_data(rng)
        call_quietly(px.Tensor, data, rng.choice([False, True]))
    elif choice == 3:
        shape, _ = random_shape(rng)
        call_quietly(rng.choice([px.zeros, px.ones]), shape)
    elif choice == 4:
        shape, lists = random_shape(rng)
        call_quietly(px.full, shape, Hostile(rng, lists, rng.choice([1.0, 0])))
    elif choice == 5:
        call_quietly(px.eye, Hostile(rng, [], rng.choice([0, 3, 2 ** 32, 2 ** 63])))
    elif choice == 6:
        fn = rng.choice([px.linspace, px.logspace, px.geomspace])
        call_quietly(fn, Hostile(rng, [], 1.0), rng.choice(EDGE_FLOATS), Hostile(rng, [], rng.choice([0, 2, 5])))
    else:
        call_quietly(px.arange, rng.choice(EDGE_FLOATS), Hostile(rng, [], 3.0), rng.choice([1.0, 0.5, -1.0, 0.0]))


def run(iterations, seed):
    rng = random.Random(seed)
    for _ in range(iterations):
        one_call(rng)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    run(args.iterations, args.seed)
    print(f"{args.iterations} calls, seed {args.seed}: clean")


if __name__ == "__main__":
    main()
