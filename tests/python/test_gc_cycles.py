"""Reference cycles through the module's objects: the cyclic collector finds them, frees them, and frees nothing that
is still reachable."""
import gc
import os
import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest

import pyorlix as px

from clear_slot import clear_slot
from oracle import arr


@pytest.fixture
def no_automatic_collection():
    """Cycles stay where they are until the test collects them itself."""
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def run_child(code, *args, timeout=300):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # Under AddressSanitizer freed memory would wait in quarantine and count as resident; the option is ignored
    # without it.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env)


# ---- which classes take part, and what they visit ---------------------------------------------------------------

def _params(make, *extra):
    """A layer and what it holds: its parameters (and the named tensors that are not parameters)."""
    def build():
        layer = make()
        return layer, list(layer.parameters()) + [getattr(layer, a) for a in extra]
    return build


def _subs(make, *names):
    """A composite layer and the sub-layer objects it holds."""
    def build():
        layer = make()
        return layer, [getattr(layer, n) for n in names]
    return build


def _stack(make):
    def build():
        stack = make()
        return stack, stack.layers
    return build


def _container(kind):
    def build():
        lin = px.Linear(2, 2)
        items = [lin, 5, "text", lin, px.Module()]  # anything, the same object twice included
        return kind(items), items
    return build


def _optimizer(make):
    def build():
        a = px.Tensor([1.0, 2.0], requires_grad=True)
        b = px.Tensor([[3.0]], requires_grad=True)
        return make([("a", a), ("b", b)]), [a, b]
    return build


def _scheduler():
    opt = px.SGD([("a", px.Tensor([1.0], requires_grad=True))], 0.1)
    return px.LrScheduler.step_decay(opt, 0.1, 2, 0.5), [opt]


def _iterator():
    t = px.Tensor([[1.0], [2.0]])
    return iter(t), [t]


HOLDERS = {
    "Linear": _params(lambda: px.Linear(3, 2)),
    "Linear(bias=False)": _params(lambda: px.Linear(3, 2, bias=False)),
    "Bilinear": _params(lambda: px.Bilinear(2, 3, 4)),
    "Embedding": _params(lambda: px.Embedding(5, 3)),
    "EmbeddingBag": _params(lambda: px.EmbeddingBag(5, 3)),
    "LSTMCell": _params(lambda: px.LSTMCell(3, 4)),
    "GRUCell": _params(lambda: px.GRUCell(3, 4, bias=False)),
    "RNNCell": _params(lambda: px.RNNCell(3, 4)),
    "BatchNorm1d": _params(lambda: px.BatchNorm1d(3), "running_mean", "running_var"),
    "BatchNorm2d": _params(lambda: px.BatchNorm2d(3), "running_mean", "running_var"),
    "BatchNorm3d": _params(lambda: px.BatchNorm3d(3), "running_mean", "running_var"),
    "InstanceNorm1d": _params(lambda: px.InstanceNorm1d(3)),
    "InstanceNorm2d": _params(lambda: px.InstanceNorm2d(3)),
    "InstanceNorm3d": _params(lambda: px.InstanceNorm3d(3)),
    "GroupNorm": _params(lambda: px.GroupNorm(2, 4)),
    "LayerNorm": _params(lambda: px.LayerNorm(4)),
    "RMSNorm": _params(lambda: px.RMSNorm(4)),
    "Conv1d": _params(lambda: px.Conv1d(2, 3, 2)),
    "Conv2d": _params(lambda: px.Conv2d(2, 3, 2, bias=False)),
    "Conv3d": _params(lambda: px.Conv3d(2, 3, 2)),
    "ConvTranspose1d": _params(lambda: px.ConvTranspose1d(2, 3, 2)),
    "ConvTranspose2d": _params(lambda: px.ConvTranspose2d(2, 3, 2)),
    "ConvTranspose3d": _params(lambda: px.ConvTranspose3d(2, 3, 2, bias=False)),
    "MultiHeadAttention": _params(lambda: px.MultiHeadAttention(4, 2)),
    "FeedForward": _subs(lambda: px.FeedForward(4, 8), "linear1", "linear2"),
    "SwiGlu": _subs(lambda: px.SwiGlu(4, 6), "linear_inner", "linear_outer"),
    "TransformerEncoderLayer": _subs(lambda: px.TransformerEncoderLayer(4, 8, 2), "norm1", "self_attn", "norm2",
                                     "ffn"),
    "TransformerDecoderLayer": _subs(lambda: px.TransformerDecoderLayer(4, 8, 2), "norm1", "self_attn", "norm2",
                                     "cross_attn", "norm3", "ffn"),
    "TransformerEncoder": _stack(lambda: px.TransformerEncoder(4, 8, 2, 4)),
    "TransformerDecoder": _stack(lambda: px.TransformerDecoder(4, 8, 2, 2)),
    "Transformer": _subs(lambda: px.Transformer(4, 8, 2, 1, 1), "encoder", "decoder"),
    "ModuleList": _container(px.ModuleList),
    "Sequential": _container(px.Sequential),
    "Module": lambda: (px.Module(), []),
    "SGD": _optimizer(lambda p: px.SGD(p, 0.1)),
    "Adam": _optimizer(px.Adam),
    "AdamW": _optimizer(px.AdamW),
    "AdaGrad": _optimizer(px.AdaGrad),
    "RMSProp": _optimizer(px.RMSProp),
    "LrScheduler": _scheduler,
    "TensorIterator": _iterator,
}

# Classes whose objects hold no Python object: not tracked (a factory where one is cheap to make).
NON_HOLDERS = {
    "Tensor": lambda: px.Tensor([1.0]),
    "ComplexTensor": lambda: px.fft(px.zeros([4])),
    "StateDict": px.StateDict,
    "no_grad": px.no_grad,
    "Dropout": px.Dropout,
    "Bidirectional": lambda: px.Bidirectional(2, 3),
    "SinusoidalEncoding": lambda: px.SinusoidalEncoding(4, 2),
    "RotaryEmbedding": lambda: px.RotaryEmbedding(4, 2),
    "ScaledDotProductAttention": px.ScaledDotProductAttention,
    "LocalResponseNorm": lambda: px.LocalResponseNorm(2),
    "LocalCommunicator": lambda: px.create_local_cluster(1)[0],
    "MaxPool2d": lambda: px.MaxPool2d(2),
    "GlobalAvgPool1d": px.GlobalAvgPool1d,
    "AdaptiveMaxPool2d": lambda: px.AdaptiveMaxPool2d(2),
    "Fold2d": lambda: px.Fold2d(4, 4, 2),
    "Unfold1d": lambda: px.Unfold1d(2),
}
NON_HOLDERS.update(dict.fromkeys(
    ["AvgPool1d", "AvgPool2d", "AvgPool3d", "MaxPool1d", "MaxPool3d", "GlobalAvgPool2d", "GlobalAvgPool3d",
     "GlobalMaxPool2d", "GlobalMaxPool3d", "AdaptiveAvgPool1d", "AdaptiveAvgPool2d", "AdaptiveMaxPool1d", "Fold1d",
     "Unfold2d", "TcpMesh", "TcpCommunicator"]))


def test_every_class_is_classified():
    classes = {n for n in dir(px) if isinstance(getattr(px, n), type) and n != "PanicException"}
    named = {n.split("(")[0] for n in HOLDERS} | set(NON_HOLDERS)
    assert classes == named


@pytest.mark.parametrize("name", sorted(HOLDERS))
def test_objects_holding_references_are_tracked_and_visit_each_one(name):
    # The traversal visits the type and every object the payload holds, each as often as it is held.
    obj, held = HOLDERS[name]()
    assert gc.is_tracked(obj)
    expected = [type(obj)] + [h for h in held if h is not None]
    assert sorted(map(id, gc.get_referents(obj))) == sorted(map(id, expected))


@pytest.mark.parametrize("name", sorted(n for n, make in NON_HOLDERS.items() if make is not None))
def test_objects_holding_no_reference_are_not_tracked(name):
    assert not gc.is_tracked(NON_HOLDERS[name]())


# ---- the cycles ---------------------------------------------------------------------------------------------------

class Marker:
    """A Python object the test can watch."""


class Child(px.Module):
    def __init__(self):
        super().__init__()
        self.parent = None

    def forward(self, x):
        return x


def child_keeps_parent(kind):
    c = Child()
    c.parent = kind([px.Linear(4, 4), c])
    return [c]


def container_holds_itself(kind):
    m = Marker()
    s = kind([m])
    s.append(s)
    return [m]


def object_refers_back_to_its_list(kind):
    owner = Marker()
    owner.layers = kind([owner, px.Linear(4, 4)])
    return [owner]


def closure_captures_model(kind):
    model = kind([px.Linear(2, 2)])
    hook = Marker()
    hook.callback = lambda: model.parameters()  # the closure's cell holds the model
    model.append(hook)
    return [hook]


def module_attribute_holds_model(kind):
    net = Child()
    net.body = kind([px.Linear(2, 2), net])
    net.on_step = lambda: net.body
    return [net]


def scheduler_refers_back(kind):
    # The scheduler's optimizer may be any object: here one that holds the scheduler (and a container with it).
    trainer = Marker()
    trainer.scheduler = px.LrScheduler.step_decay(trainer, 0.1, 1, 0.5)
    trainer.model = kind([trainer.scheduler, px.Linear(2, 2)])
    return [trainer]


PATTERNS = [child_keeps_parent, container_holds_itself, object_refers_back_to_its_list, closure_captures_model,
            module_attribute_holds_model, scheduler_refers_back]


def still_present(watched):
    """The watched objects (id -> type; instances of the test's own classes, so that a freed object's id reused by
    another object cannot match) that the collector still knows about. Weak references and finalizers are no proof
    of freeing: the collector clears the one and runs the other before it breaks the cycle, whether or not breaking
    it then succeeds."""
    return [o for o in gc.get_objects() if watched.get(id(o)) is type(o)]


@pytest.mark.parametrize("kind", [px.Sequential, px.ModuleList], ids=["Sequential", "ModuleList"])
@pytest.mark.parametrize("pattern", PATTERNS, ids=lambda p: p.__name__)
def test_cycles_through_containers_are_collected(no_automatic_collection, pattern, kind):
    objects = pattern(kind)
    watched = {id(o): type(o) for o in objects}
    refs = [weakref.ref(o) for o in objects]
    del objects
    assert all(r() is not None for r in refs)  # only a cycle keeps them
    assert gc.collect() > 0
    assert [r() for r in refs] == [None] * len(refs)
    assert still_present(watched) == []


def test_finalizers_in_a_cycle_run_once_and_see_their_objects_whole(no_automatic_collection):
    seen = []

    class Node(px.Module):
        def __del__(self):
            seen.append((len(self.body), self.body[0].weight.tolist() == self.weight))

    node = Node()
    node.body = px.Sequential([px.Linear(2, 2), node])
    node.weight = node.body[0].weight.tolist()
    watched = {id(node): Node}
    del node
    gc.collect()
    assert seen == [(2, True)]
    assert still_present(watched) == []


def test_collection_frees_nothing_still_reachable(no_automatic_collection):
    x = px.Tensor([[0.5, -1.0, 2.0]])
    # A reachable cycle, whose layer is held only by the container.
    kept = px.ModuleList([px.Linear(3, 2)])
    kept.append(kept)
    kept_out = kept[0].forward(x).tolist()
    # A layer held by a variable and by a garbage cycle, and a tensor whose layer is only in a garbage cycle.
    shared = px.Linear(3, 2)
    shared_out = shared.forward(x).tolist()
    orphan = px.Linear(3, 2)
    orphan_weight = orphan.weight
    orphan_values = orphan_weight.tolist()
    c = Child()
    c.parent = px.Sequential([shared, orphan, c])
    watched = {id(c): Child}
    del c, orphan

    assert gc.collect() > 0
    assert still_present(watched) == []
    assert len(kept) == 2 and kept[1] is kept
    assert kept[0].forward(x).tolist() == kept_out
    assert shared.forward(x).tolist() == shared_out
    assert orphan_weight.tolist() == orphan_values
    loss = px.sum(orphan_weight * 2.0)
    loss.backward()
    assert np.array_equal(arr(orphan_weight.grad), np.full((2, 3), 2.0))
    gc.collect()
    assert len(kept) == 2 and kept[0].forward(x).tolist() == kept_out  # a reachable cycle is never cleared


def test_a_finalizer_that_collects_during_a_release_meets_no_half_released_container():
    # An element's __del__ runs the collector while its container is being released; the container must already
    # be out of the collector's sight (or it would be found with no references and released a second time).
    code = """
import gc
import pyorlix as px
count = []
class Collects:
    def __del__(self):
        count.append(gc.collect())
for kind in (px.Sequential, px.ModuleList):
    for _ in range(50):
        s = kind([Collects(), px.Linear(2, 2), Collects(), kind([Collects()])])
        del s
    s = kind([Collects()])
    s.append(s)
    del s
    gc.collect()
    assert sum(type(o) is kind for o in gc.get_objects()) == 0
sched = px.LrScheduler.step_decay(Collects(), 0.1, 1, 0.5)
del sched
print(len(count))
"""
    proc = run_child(code)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr[-2000:]
    assert proc.stdout.split() == [str(2 * (50 * 3 + 1) + 1)]


# ---- clearing -----------------------------------------------------------------------------------------------------

def test_a_cleared_scheduler_holds_none_and_refuses_to_step():
    p = px.Tensor([1.0], requires_grad=True)
    opt = px.SGD([("p", p)], 0.1)
    sched = px.LrScheduler.step_decay(opt, 0.1, 2, 0.5)
    assert clear_slot(sched) == 0
    # The reference is None now, not empty: the object stays usable should it outlive the collection.
    assert gc.get_referents(sched) == [px.LrScheduler, None]
    with pytest.raises(TypeError, match="^Unsupported optimizer type$"):
        sched.step()
    assert sched.current_lr() == 0.1  # the count did not move
    assert clear_slot(sched) == 0 and gc.get_referents(sched) == [px.LrScheduler, None]
    (p * 1.0).sum().backward()
    opt.step()  # the optimizer, released by the scheduler, is whole
    assert p.tolist() == [1.0 - 0.1]


@pytest.mark.parametrize("kind", [px.Sequential, px.ModuleList], ids=["Sequential", "ModuleList"])
def test_a_cleared_container_is_empty_and_usable(kind):
    lin = px.Linear(1, 1)
    container = kind([lin, Marker(), lin])
    assert clear_slot(container) == 0
    assert len(container) == 0 and gc.get_referents(container) == [kind]
    assert lin.forward(px.Tensor([[2.0]])).tolist() == [[2.0]]
    container.append(lin)
    assert len(container) == 1 and container[0] is lin and container.parameters() == [lin.weight, lin.bias]


# An element clears its container (the clearing slot, then a collection) while the container calls it, that is
# while the container is borrowed; the container must come out whole. A broken guard would free the list the call
# is walking: the child may crash.
_CLEAR_WHILE_CALLED = """
import gc, sys
import pyorlix as px
from clear_slot import clear_slot
kind, call = getattr(px, sys.argv[1]), sys.argv[2]
class ClearsItsContainer(px.Module):
    def clear(self):
        print(clear_slot(self.container), end=" ")
        gc.collect()
    def forward(self, x):
        self.clear()
        return x
    def parameters(self):
        self.clear()
        return []
    def zero_grad(self):
        self.clear()
lin = px.Linear(1, 1)
element = ClearsItsContainer()
container = kind([element, lin])
element.container = container  # a cycle
del element
x = px.Tensor([[3.0]])
if call == "forward":
    out = container.forward(x).tolist()
elif call == "parameters":
    out = container.parameters() == [lin.weight, lin.bias]
else:
    lin.forward(x).sum().backward()
    container.zero_grad()
    out = lin.weight.grad.tolist()
gc.collect()
print(len(container), container[1] is lin, out)
"""


@pytest.mark.parametrize("kind, call, out", [
    ("Sequential", "forward", "[[3.0]]"),
    ("Sequential", "parameters", "True"),
    ("Sequential", "zero_grad", "[[0.0]]"),
    ("ModuleList", "parameters", "True"),
    ("ModuleList", "zero_grad", "[[0.0]]"),
])
def test_a_container_cleared_by_the_element_it_calls_stays_whole(kind, call, out):
    proc = run_child(_CLEAR_WHILE_CALLED, kind, call)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr[-2000:]
    assert proc.stdout.split() == ["0", "2", "True", out], proc.stdout


# ---- deep nests ---------------------------------------------------------------------------------------------------

_DEEP_CYCLE = """
import gc
import random
import sys
import pyorlix as px
kind, order = sys.argv[1], sys.argv[2]
released = []
class Marker:
    def __init__(self, name): self.name = name
    def __del__(self): released.append(self.name)
class Node(px.Module):
    pass
def make(position):
    if kind == "mixed" and position % 2:
        return Node()  # between two containers, through its instance dictionary
    return (px.ModuleList if kind == "list" else px.Sequential)([])
def hold(a, name, b):
    if isinstance(a, Node):
        setattr(a, name, b)
    else:
        a.append(b)
n = 300_000
chain = list(range(n))  # chain[0] is the outermost
if order == "inner-first":
    chain.reverse()
elif order == "shuffled":
    random.Random(1).shuffle(chain)
position = [0] * n
for p, i in enumerate(chain):
    position[i] = p
links = [make(position[i]) for i in range(n)]  # allocation order: which object the collector clears first
for a, b in zip(chain, chain[1:]):
    hold(links[a], "next", links[b])
outer, middle, inner = links[chain[0]], links[chain[n // 2]], links[chain[-1]]
hold(outer, "marker", Marker("outer"))
hold(middle, "marker", Marker("middle"))
hold(inner, "marker", Marker("inner"))
hold(inner, "back", outer)  # the innermost refers back to the outermost
del links, chain, position, outer, middle, inner, a, b
assert released == []
found = gc.collect()
left = sum(type(o) in (px.Sequential, px.ModuleList, Node, Marker) for o in gc.get_objects())
print(found >= n, left, sorted(released))
"""


@pytest.mark.parametrize("kind,order", [("seq", "outer-first"), ("list", "inner-first"), ("seq", "shuffled"),
                                        ("mixed", "shuffled")])
def test_cycle_through_a_deep_nest_is_freed_without_recursion(kind, order):
    # Wherever the collector breaks the cycle, the rest of the 300,000-deep nest is freed in a loop.
    proc = run_child(_DEEP_CYCLE, kind, order)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr[-2000:]
    assert proc.stdout.split() == ["True", "0", "['inner',", "'middle',", "'outer']"], proc.stdout


# ---- memory -------------------------------------------------------------------------------------------------------

_CYCLE_MEMORY = """
import gc
import os
import pyorlix as px
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
class Child(px.Module):
    pass
class Owner:
    pass
def cycles(count):
    for i in range(count):
        layer = px.Linear(32, 32)  # 8 KB of weights that a leak would keep
        kind = (px.Sequential, px.ModuleList)[i // 4 % 2]
        if i % 4 == 0:
            c = Child()
            c.parent = kind([layer, c])
        elif i % 4 == 1:
            s = kind([layer])
            s.append(s)
        elif i % 4 == 2:
            o = Owner()
            o.list = kind([o, layer])
        else:
            model = kind([layer])
            o = Owner()
            o.callback = lambda: model
            model.append(o)
    gc.collect()
cycles(1000)
before = resident()
cycles(10_000)
print(resident() - before)
"""


def test_memory_stays_flat_over_many_cycles():
    # 10,000 cycles, each holding a Linear(32, 32): kept, they would take about 80 MB.
    proc = run_child(_CYCLE_MEMORY)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr[-2000:]
    growth = int(proc.stdout)
    assert growth < 8 << 20, growth


# ---- threads ------------------------------------------------------------------------------------------------------

@pytest.fixture
def earlier_objects_frozen():
    """What the earlier tests left behind is frozen, so that each collection walks only what the test makes: in a
    long session a full collection over everything holds the interpreter lock for so long that other threads hardly
    advance."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def test_collection_while_other_threads_run_layers_of_cyclic_models(earlier_objects_frozen):
    # Workers run forwards (which release the interpreter lock inside the layers) through models that sit in
    # cycles, some shared and reachable, some their own and dropped at once; the main thread collects throughout.
    # The workers start after the first collection and go on until there have been COLLECTIONS, so that collections
    # and forwards overlap however the threads are scheduled.
    COLLECTIONS = 20
    x = px.Tensor([[0.25 * i - 1.0 for i in range(8)] for _ in range(3)])
    shared = px.Sequential([px.Linear(8, 8), Child(), px.Linear(8, 4)])
    shared[1].parent = shared
    expected = shared.forward(x).tolist()
    errors = []
    started = threading.Event()
    enough = threading.Event()

    def worker():
        try:
            started.wait()
            rounds = 0
            while rounds < 150 or not enough.is_set():
                c = Child()
                own = px.Sequential([px.Linear(8, 8), c])
                c.parent = own
                mine = own[0].forward(x).tolist()
                assert own.forward(x).tolist() == mine
                assert shared.forward(x).tolist() == expected
                assert len(shared.parameters()) == 4
                del c, own
                rounds += 1
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    collections = 0
    while any(t.is_alive() for t in threads):
        gc.collect()
        collections += 1
        started.set()
        if collections >= COLLECTIONS:
            enough.set()
    for t in threads:
        t.join()
    assert errors == []
    assert collections >= COLLECTIONS
    assert shared.forward(x).tolist() == expected
    watched = {id(shared[1]): Child, id(shared): px.Sequential}
    del shared
    gc.collect()
    assert still_present(watched) == []
