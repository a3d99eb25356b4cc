"""The instruction set whose kernels the module runs in this test process, and the orders of addition it fixes.

The kernels take the widest of three sets that the processor has: AVX-512 (F with DQ), AVX2 with FMA, or the x86-64
baseline (SSE2). ORLIX_TEST_ISA ("baseline", "avx2" or "avx512"), read by the module when it is imported, narrows
that set for a test run, never widening what the machine has; scripts/test.sh runs the Python suite under the
machine's own set and then under each narrower one.

A sum over a run of contiguous doubles adds in the order of the running set, which depends on its lane count L
(8, 4 or 2 doubles to a vector): `member_sum` gives that order. A run walked with a stride other than 1 is added in
index order from its first element: `index_sum`. Below L elements both orders are the index order (but for the
sign of a zero result: the vector order starts from +0.0)."""
import os

SETS = ("baseline", "avx2", "avx512")
LANES = {"baseline": 2, "avx2": 4, "avx512": 8}


def machine_isa():
    """The widest set this processor (and its operating system, which hides what it does not save) offers."""
    flags = set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    if {"avx512f", "avx512dq"} <= flags:
        return "avx512"
    if {"avx2", "fma"} <= flags:
        return "avx2"
    return "baseline"


def sets_here():
    """The sets the kernels can run on this machine, widest first."""
    return SETS[SETS.index(machine_isa())::-1]


def running_isa():
    """The set the kernels run: the machine's, or the narrower one ORLIX_TEST_ISA names."""
    machine = machine_isa()
    forced = os.environ.get("ORLIX_TEST_ISA", "")
    if forced in SETS and SETS.index(forced) < SETS.index(machine):
        return forced
    return machine


def lanes():
    """Doubles to a vector of the running set."""
    return LANES[running_isa()]


def member_sum(values):
    """The sum of contiguous `values` in the running set's order: four
    accumulators of L lanes over whole groups of 4L, combined as ((A0 + A1) + A2) + A3, or one accumulator from
    +0.0 below 4L elements; then the remaining whole blocks of L, lane by lane; then the lanes summed by halving;
    then the last n mod L elements in index order."""
    x = [float(v) for v in values]
    L = lanes()
    n, i = len(x), 0
    if n >= 4 * L:
        acc = [x[k * L:(k + 1) * L] for k in range(4)]
        i = 4 * L
        while i + 4 * L <= n:
            acc = [[a + x[i + k * L + j] for j, a in enumerate(acc[k])] for k in range(4)]
            i += 4 * L
        lane = [((acc[0][j] + acc[1][j]) + acc[2][j]) + acc[3][j] for j in range(L)]
    else:
        lane = [0.0] * L
    while i + L <= n:
        lane = [a + x[i + j] for j, a in enumerate(lane)]
        i += L
    # Halving adds lane j and lane j + L/2 until one is left: for L = 8,
    # ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).
    while len(lane) > 1:
        half = len(lane) // 2
        lane = [lane[j] + lane[j + half] for j in range(half)]
    s = lane[0]
    for v in x[i:]:
        s = s + v
    return s


def index_sum(values):
    """The sum of a strided run: from its first element, one element after another."""
    x = [float(v) for v in values]
    s = x[0] if x else 0.0
    for v in x[1:]:
        s = s + v
    return s
