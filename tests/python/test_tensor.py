"""The Tensor class: construction from data, properties, conversion, text form, backward on leaves, no_grad."""
import math
import threading

import numpy as np
import pytest

import pyorlix as px


@pytest.mark.parametrize("data,shape", [
    (3.5, [1]),
    (2, [1]),
    ([1.0, 2.0], [2]),
    ([[1, 2, 3], [4, 5, 6]], [2, 3]),
    ((1.0, 2.0), [2]),
    ([], [0]),
    ([[], []], [2, 0]),
    ([[[1.0]], [[2.0]]], [2, 1, 1]),
    (np.arange(24.0).reshape(2, 3, 4), [2, 3, 4]),
    (np.float64(4.0), [1]),
    ([[[[[[[1.0, 2.0]]]]]]], [1, 1, 1, 1, 1, 1, 2]),
])
def test_constructor_shapes_and_values(data, shape):
    t = px.Tensor(data)
    assert t.shape == shape
    expected = np.asarray(data, dtype=np.float64).reshape(shape)
    np.testing.assert_array_equal(np.array(t.tolist(), dtype=np.float64).reshape(shape), expected)
    assert not t.requires_grad and t.grad is None and t.grad_fn is None


@pytest.mark.parametrize("data,message", [
    ([[1.0, 2.0], [3.0]], "Tensor(): nested sequence is not rectangular at depth 1: expected 2 items, got 1"),
    ([[1.0, 2.0], 3.0], "Tensor(): nested sequence is not rectangular at depth 1: expected a sequence, got 'float'"),
    ([1.0, [2.0]], "Tensor(): nested sequence is not rectangular at depth 1: expected a number, got a sequence"),
    ([[1.0], []], "Tensor(): nested sequence is not rectangular at depth 1: expected 1 items, got 0"),
])
def test_constructor_refuses_ragged_data(data, message):
    with pytest.raises(ValueError) as info:
        px.Tensor(data)
    assert str(info.value) == message


@pytest.mark.parametrize("data,message", [
    ("ab", "argument 'data': must be real number, not str"),
    ([1.0, "x"], "argument 'data': must be real number, not str"),
    (None, "argument 'data': must be real number, not NoneType"),
])
def test_constructor_refuses_non_numbers(data, message):
    with pytest.raises(TypeError) as info:
        px.Tensor(data)
    assert str(info.value) == message


class Reentrant:
    """A number whose conversion first runs `action`: Python code inside the constructor's reading of the data."""

    def __init__(self, action, value=1.0):
        self.action, self.value = action, value

    def __float__(self):
        self.action()
        return self.value


def _changed_while_read(kind):
    """(data, message of the ragged ValueError) for data whose element changes a list the reader is walking."""
    ragged = "Tensor(): nested sequence is not rectangular at depth "
    if kind == "clear the list being read":
        data = [1.0, None, 3.0]
        data[1] = Reentrant(data.clear)
        return data, ragged + "0: expected 3 items, got 0"
    if kind == "clear the row being read":
        data = [[None, 2.0], [3.0, 4.0]]
        data[0][0] = Reentrant(data[0].clear)
        return data, ragged + "1: expected 2 items, got 0"
    if kind == "clear the enclosing list":
        data = [[1.0, None], [3.0, 4.0]]
        data[0][1] = Reentrant(data.clear)
        return data, ragged + "0: expected 2 items, got 0"
    if kind == "grow a row":
        data = [[1.0, 2.0], [None, 4.0]]
        data[1][0] = Reentrant(lambda: data[1].append(9.0))
        return data, ragged + "1: expected 2 items, got 3"
    if kind == "grow the enclosing list":
        data = [[None, 2.0], [3.0, 4.0]]
        data[0][0] = Reentrant(lambda: data.append([5.0, 6.0]))
        return data, ragged + "0: expected 2 items, got 3"
    if kind == "shrink a row not yet read":
        data = [[None, 2.0], [3.0, 4.0]]
        data[0][0] = Reentrant(lambda: data[1].pop())
        return data, ragged + "1: expected 2 items, got 1"
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", [
    "clear the list being read", "clear the row being read", "clear the enclosing list", "grow a row",
    "grow the enclosing list", "shrink a row not yet read",
])
def test_constructor_data_changed_by_a_conversion_is_ragged(kind):
    # Elements are held while they convert and the lengths are checked again, so a list changed under the reader
    # is refused instead of being read from freed memory or giving stale values.
    data, message = _changed_while_read(kind)
    with pytest.raises(ValueError) as info:
        px.Tensor(data)
    assert str(info.value) == message


def test_constructor_conversion_may_replace_elements_already_read():
    data = [[1.0, None], [3.0, 4.0]]
    data[0][1] = Reentrant(lambda: data[0].__setitem__(0, 7.0), 2.0)
    assert px.Tensor(data).tolist() == [[1.0, 2.0], [3.0, 4.0]]


def test_constructor_refuses_data_nested_beyond_the_recursion_limit():
    data = 1.0
    for _ in range(100_000):
        data = [data]
    with pytest.raises(RecursionError, match="while reading a nested sequence"):
        px.Tensor(data)
    holds_itself = []
    holds_itself.append(holds_itself)
    with pytest.raises(RecursionError, match="while reading a nested sequence"):
        px.Tensor(holds_itself)
    nested = 1.0
    for _ in range(8):
        nested = [nested]
    assert px.Tensor(nested).shape == [1] * 8


def test_constructor_says_what_it_accepts_when_given_a_tensor():
    for t in (px.Tensor([1.0, 2.0]), px.Tensor([3.0])):
        with pytest.raises(TypeError) as info:
            px.Tensor(t)
        assert str(info.value) == ("argument 'data': expected a number or a rectangular nested sequence of numbers, "
                                   "got 'Tensor'")


def test_requires_grad_constructor_gives_zero_leaf():
    t = px.Tensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)
    assert t.requires_grad and t.grad_fn is None
    assert t.grad.tolist() == [[0.0, 0.0], [0.0, 0.0]]
    assert not t.grad.requires_grad


def test_subclassing_is_refused():
    with pytest.raises(TypeError):
        type("Sub", (px.Tensor,), {})


def test_text_form(t23):
    assert repr(t23) == "Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], shape=[2, 3])"
    assert str(t23) == repr(t23)
    assert repr(px.zeros([])) == "Tensor(0.0, shape=[])"
    assert repr(px.Tensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)) == (
        "Tensor([[1.0, 2.0], [3.0, 4.0]], shape=[2, 2], requires_grad=True)")
    assert repr(px.zeros([2, 0])) == "Tensor([[], []], shape=[2, 0])"
    assert repr(px.Tensor([1e20, -0.0, float("nan"), float("-inf"), 0.1])) == (
        "Tensor([1e+20, -0.0, nan, -inf, 0.1], shape=[5])")
    # A view prints its own elements.
    assert repr(px.t(t23)[1]) == "Tensor([2.0, 5.0], shape=[2])"


def test_text_form_summarises_large_tensors():
    assert repr(px.arange(0.0, 1000.0)).count("...") == 0
    big = px.reshape(px.arange(0.0, 2002.0), [2, 1001])
    assert repr(big) == (
        "Tensor([[0.0, 1.0, 2.0, ..., 998.0, 999.0, 1000.0], [1001.0, 1002.0, 1003.0, ..., 1999.0, 2000.0, "
        "2001.0]], shape=[2, 1001])")
    cube = repr(px.zeros([10, 10, 11]))
    assert cube.count("...") == 1 + 6 + 36


@pytest.mark.parametrize("shape,text", [
    ([1001, 0], "Tensor([[], [], [], ..., [], [], []], shape=[1001, 0])"),
    ([1, 2 ** 40, 0], "Tensor([[[], [], [], ..., [], [], []]], shape=[1, 1099511627776, 0])"),
    ([0, 2 ** 40], "Tensor([], shape=[0, 1099511627776])"),
])
def test_text_form_of_empty_tensors_with_huge_extents_is_summarised(shape, text):
    assert repr(px.zeros(shape)) == text


@pytest.mark.parametrize("shape", [[2 ** 40, 0], [2 ** 20, 2 ** 20, 0], [2 ** 62, 0]])
def test_tolist_beyond_any_memory_raises_memory_error(shape):
    with pytest.raises(MemoryError):
        px.zeros(shape).tolist()
    assert px.zeros(shape[:1] + [0])[0:3].tolist() == [[], [], []]


def test_shape_is_a_new_list(t23):
    s = t23.shape
    s.append(9)
    assert t23.shape == [2, 3]


@pytest.mark.parametrize("name", ["shape", "requires_grad", "grad", "grad_fn"])
def test_read_only_properties(t23, name):
    with pytest.raises(AttributeError):
        setattr(t23, name, None)


def test_item_and_float():
    assert px.Tensor([2.5]).item() == 2.5
    assert float(px.Tensor([[-1.5]])) == -1.5
    assert px.full([], 4.0).item() == 4.0
    for bad, n in ((px.zeros([2]), 2), (px.zeros([0]), 0), (px.zeros([2, 3]), 6)):
        with pytest.raises(ValueError) as info:
            bad.item()
        assert str(info.value) == ("Tensor.item(): only a tensor with exactly one element converts to a Python float, "
                                   f"this one has {n}")
        with pytest.raises(ValueError) as info:
            float(bad)
        assert str(info.value) == ("float(Tensor): only a tensor with exactly one element converts to a Python float, "
                                   f"this one has {n}")


def test_tolist_special_values():
    vals = [float("nan"), float("inf"), -0.0, 5e-324]
    out = px.Tensor(vals).tolist()
    assert math.isnan(out[0]) and out[1] == math.inf
    assert math.copysign(1.0, out[2]) == -1.0 and out[3] == 5e-324


def test_detach_shares_values_but_not_history():
    t = px.Tensor([1.0, 2.0], requires_grad=True)
    d = t.detach()
    assert d.tolist() == [1.0, 2.0] and not d.requires_grad
    # A later in-place fill of either side does not show in the other (copy-on-write).
    d.fill_(7.0)
    assert t.tolist() == [1.0, 2.0]
    assert t.data.tolist() == [1.0, 2.0] and not t.data.requires_grad


def test_data_setter_keeps_identity_and_grad_slot():
    t = px.Tensor([1.0, 2.0], requires_grad=True)
    ident = id(t)
    t.data = px.Tensor([[5.0, 6.0, 7.0]])
    assert id(t) == ident and t.requires_grad
    assert t.tolist() == [[5.0, 6.0, 7.0]]
    with pytest.raises(TypeError, match="^'list' object cannot be converted to 'Tensor'$"):
        t.data = [1.0]
    with pytest.raises(AttributeError):
        del t.data


def test_data_of_another_shape_gives_a_zero_grad_slot_of_that_shape():
    t = px.Tensor([1.0, 2.0], requires_grad=True)
    (t * 3.0).backward(px.ones([2]))
    assert t.grad.tolist() == [3.0, 3.0]
    t.data = px.Tensor([[1.0, 2.0, 3.0]])
    assert t.grad.tolist() == [[0.0, 0.0, 0.0]]
    (t * t).backward(px.ones([1, 3]))
    assert t.grad.tolist() == [[2.0, 4.0, 6.0]]
    # The same shape keeps what the slot holds; a tensor without a slot gets none.
    t.data = px.Tensor([[5.0, 5.0, 5.0]])
    assert t.grad.tolist() == [[2.0, 4.0, 6.0]]
    plain = px.Tensor([1.0])
    plain.data = px.Tensor([1.0, 2.0])
    assert plain.grad is None and not plain.requires_grad


def test_requires_grad_toggle_returns_self():
    t = px.Tensor([1.0, 2.0])
    assert t.requires_grad_() is t
    assert t.requires_grad and t.grad.tolist() == [0.0, 0.0]
    assert t.requires_grad_(False) is t and not t.requires_grad and t.grad is None
    t.requires_grad_(requires_grad=True)
    assert t.requires_grad


def test_fill_returns_self_and_copies_on_write():
    t = px.Tensor([1.0, 2.0, 3.0], requires_grad=True)
    grad_before = t.grad
    assert t.fill_(0.5) is t
    assert t.tolist() == [0.5, 0.5, 0.5] and t.requires_grad
    assert grad_before.tolist() == [0.0, 0.0, 0.0]


class TestBackwardOnLeaves:
    def test_seed_replaces_the_leaf_gradient(self):
        t = px.Tensor([1.0, 2.0], requires_grad=True)
        t.backward(px.Tensor([3.0, 4.0]))
        t.backward(px.Tensor([5.0, 6.0]))
        assert t.grad.tolist() == [5.0, 6.0]

    def test_default_seed_is_ones_of_the_shape(self):
        t = px.zeros([2, 2], requires_grad=True)
        t.backward()
        assert t.grad.tolist() == [[1.0, 1.0], [1.0, 1.0]]
        t.backward(seed=None)
        assert t.grad.tolist() == [[1.0, 1.0], [1.0, 1.0]]

    def test_no_slot_no_history_does_nothing(self):
        t = px.Tensor([1.0])
        assert t.backward() is None
        assert t.grad is None

    def test_earlier_grad_read_keeps_its_values(self):
        t = px.Tensor([1.0, 2.0], requires_grad=True)
        t.backward(px.Tensor([3.0, 4.0]))
        g = t.grad
        t.backward(px.Tensor([0.0, 0.0]))
        assert g.tolist() == [3.0, 4.0]


class TestNoGrad:
    def test_context_protocol(self):
        ng = px.no_grad()
        assert ng.__enter__() is ng
        assert ng.__exit__(None, None, None) is False

    def test_does_not_suppress_exceptions(self):
        with pytest.raises(KeyError):
            with px.no_grad():
                raise KeyError("x")

    def test_exit_never_goes_below_zero(self):
        ng = px.no_grad()
        ng.__exit__(None, None, None)
        ng.__exit__(None, None, None)
        with px.no_grad():
            pass

    def test_exit_arguments(self):
        with pytest.raises(TypeError, match=r"^no_grad.__exit__\(\) missing 3 required positional arguments"):
            px.no_grad().__exit__()

    def test_other_threads_unaffected(self):
        # Constructors ignore the depth; the thread-locality itself is checked through a result's grad_fn in the
        # operation tests. Here: nesting on many threads at once must not disturb each other's counters.
        errors = []

        def worker():
            try:
                for _ in range(200):
                    with px.no_grad():
                        with px.no_grad():
                            pass
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=worker, daemon=True) for _ in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(30)
        assert not errors and not any(th.is_alive() for th in threads)


class TestInplaceOperators:
    @pytest.mark.parametrize("op,ref", [
        ("+=", np.add), ("-=", np.subtract), ("*=", np.multiply), ("/=", np.divide),
    ])
    @pytest.mark.parametrize("other", [
        2.0, 3, True, np.float64(0.5),
        [10.0, 20.0, 30.0], [[1.0], [2.0]], [[1.0, -2.0, 3.0], [0.0, 5.0, -6.0]], [4.0],
    ], ids=repr)
    def test_values_against_numpy(self, op, ref, other):
        base = np.array([[1.0, -2.0, 3.0], [4.0, 0.0, -6.0]])
        t = px.Tensor(base.tolist(), requires_grad=True)
        ident = id(t)
        rhs = px.Tensor(other) if isinstance(other, list) else other
        scope = {"t": t, "rhs": rhs}
        with np.errstate(divide="ignore", invalid="ignore"):
            exec(f"t {op} rhs", scope)
            expected = ref(base, np.asarray(other, dtype=np.float64))
        t = scope["t"]
        assert id(t) == ident
        np.testing.assert_array_equal(np.array(t.tolist()), expected)
        # No history is recorded; the grad slot stays.
        assert t.requires_grad and t.grad_fn is None

    def test_self_operand(self):
        t = px.Tensor([1.0, 2.0])
        t += t
        assert t.tolist() == [2.0, 4.0]
        t -= t
        assert t.tolist() == [0.0, 0.0]

    def test_copy_on_write(self):
        t = px.Tensor([1.0, 2.0])
        d = t.detach()
        t += 1.0
        assert d.tolist() == [1.0, 2.0] and t.tolist() == [2.0, 3.0]

    def test_target_never_grows(self):
        t = px.Tensor([1.0, 2.0, 3.0])
        with pytest.raises(px.PanicException) as info:
            t += px.zeros([2, 3])
        assert str(info.value) == ("assertion `left == right` failed: In-place operation cannot expand the shape "
                                   "of the target tensor\n  left: [2, 3]\n right: [3]")
        with pytest.raises(px.PanicException, match="^Incompatible shapes for in-place operation$"):
            t += px.zeros([2])
        t += 1.0  # usable after the failures
        assert t.tolist() == [2.0, 3.0, 4.0]

    @pytest.mark.parametrize("other", ["a", None, [1.0], object()])
    def test_other_operands_are_not_implemented(self, other):
        t = px.Tensor([1.0])
        with pytest.raises(TypeError, match="unsupported operand"):
            t += other
        assert t.tolist() == [1.0]


def test_len_is_the_extent_of_axis_zero():
    assert len(px.zeros([3, 2])) == 3
    assert len(px.zeros([0, 4])) == 0
    assert len(px.zeros([2 ** 63 - 1, 0])) == 2 ** 63 - 1
    with pytest.raises(TypeError, match="^__len__: a 0-dimensional tensor has no length$"):
        len(px.zeros([]))


def test_tensor_is_not_taken_as_a_sequence():
    # Sequence-typed arguments refuse tensors, so a tensor never silently becomes a shape.
    with pytest.raises(TypeError, match="^argument 'shape': 'Tensor' object cannot be converted to 'Sequence'$"):
        px.zeros(px.Tensor([2.0, 3.0]))
