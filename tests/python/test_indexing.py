"""Tensor indexing (int and step-1 slice on dimension 0), iteration through TensorIterator, and the gradients that
flow back through both."""
import ctypes
import re
import threading

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, numeric_grad


def sample(shape, seed=0):
    n = int(np.prod(shape))
    return np.round(np.linspace(-2.0, 3.0, n).reshape(shape) + 0.125 * seed, 6)


SHAPES = [(5,), (4, 3), (3, 2, 2), (2, 1, 3, 2)]

KEYS = [
    0, 1, -1, -2, np.int64(1),
    slice(1, 3), slice(None, 2), slice(2, None), slice(None, None), slice(-2, None), slice(None, -1),
    slice(-100, 100), slice(3, 1), slice(2, 2), slice(1, None, 1), slice(-1, -3), slice(10, None), slice(None, -10),
]


def key_id(k):
    return repr(k).replace(" ", "")


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("key", KEYS, ids=key_id)
def test_values_and_shapes_match_numpy(shape, key):
    x = sample(shape)
    if isinstance(key, (int, np.integer)) and not -shape[0] <= int(key) < shape[0]:
        pytest.skip("out of range for this shape; covered by the error table")
    expected = x[key]
    got = px.Tensor(x.tolist())[key]
    assert got.shape == list(np.shape(expected))
    assert got.tolist() == np.asarray(expected).tolist()


def test_indexing_a_view_keeps_the_offset_of_each_step():
    x = sample((6, 4))
    t = px.Tensor(x.tolist())
    assert t[1:5][2:][0].tolist() == x[1:5][2:][0].tolist()
    assert t[2][1:3].tolist() == x[2][1:3].tolist()
    assert t[-1][-1].item() == x[-1][-1]
    assert [row.tolist() for row in t[3:]] == x[3:].tolist()


def test_results_do_not_see_later_in_place_changes_of_the_source():
    t = px.Tensor([[1.0, 2.0], [3.0, 4.0]])
    row, block = t[0], t[0:1]
    t += 10.0
    assert row.tolist() == [1.0, 2.0]
    assert block.tolist() == [[1.0, 2.0]]
    assert t[0].tolist() == [11.0, 12.0]


ERRORS = [
    ((3, 2), 0.5, TypeError, "__getitem__: index must be an int or a slice"),
    ((3, 2), None, TypeError, "__getitem__: index must be an int or a slice"),
    ((3, 2), (0, 1), TypeError, "__getitem__: index must be an int or a slice"),
    ((3, 2), "1", TypeError, "__getitem__: index must be an int or a slice"),
    ((3, 2), Ellipsis, TypeError, "__getitem__: index must be an int or a slice"),
    ((3, 2), 3, IndexError, "__getitem__: index 3 out of range for dimension 0 of size 3"),
    ((3, 2), -4, IndexError, "__getitem__: index -4 out of range for dimension 0 of size 3"),
    ((3, 2), 2**70, IndexError, f"__getitem__: index {2**70} out of range for dimension 0 of size 3"),
    ((3, 2), -(2**70), IndexError, f"__getitem__: index {-(2**70)} out of range for dimension 0 of size 3"),
    ((0, 2), 0, IndexError, "__getitem__: index 0 out of range for dimension 0 of size 0"),
    ((3, 2), slice(None, None, 2), ValueError, "__getitem__: slice step must be 1"),
    ((3, 2), slice(None, None, -1), ValueError, "__getitem__: slice step must be 1"),
    ((3, 2), slice(None, None, 0), ValueError, "__getitem__: slice step must be 1"),
    ((), 0, IndexError, "__getitem__: cannot index a 0-dimensional tensor"),
    ((), slice(0, 1), IndexError, "__getitem__: cannot index a 0-dimensional tensor"),
]


@pytest.mark.parametrize("shape,key,exc,text", ERRORS, ids=[f"{s}-{key_id(k)}" for s, k, _, _ in ERRORS])
def test_errors_have_exact_types_and_texts(shape, key, exc, text):
    t = px.zeros(list(shape))
    with pytest.raises(exc) as info:
        t[key]
    assert type(info.value) is exc
    assert str(info.value) == text
    # The borrow was given back: an exclusive one succeeds.
    assert t.requires_grad_() is t


def test_slice_bounds_that_are_not_ints_keep_the_interpreters_type_error():
    with pytest.raises(TypeError, match="slice indices must be integers"):
        px.zeros([3])[0.5:2]


@pytest.mark.parametrize("shape", SHAPES + [(1, 2), (0, 3)], ids=str)
def test_iteration_equals_the_list_of_rows(shape):
    x = sample(shape)
    t = px.Tensor(x.tolist()) if x.size else px.zeros(list(shape))
    rows = list(t)
    assert len(rows) == shape[0]
    assert [r.tolist() for r in rows] == [t[i].tolist() for i in range(shape[0])]
    assert [r.tolist() for r in rows] == [np.asarray(row).tolist() for row in x]


def test_iterator_protocol():
    t = px.Tensor([1.0, 2.0])
    it = iter(t)
    assert type(it).__name__ == "TensorIterator"
    assert type(it) is px.TensorIterator
    assert iter(it) is it
    assert next(it).item() == 1.0
    assert next(it).item() == 2.0
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    # Two iterators walk independently.
    a, b = iter(t), iter(t)
    assert next(a).item() == 1.0 and next(a).item() == 2.0 and next(b).item() == 1.0


def test_exhausted_iterator_stays_exhausted_when_the_tensor_grows():
    t = px.Tensor([1.0])
    it = iter(t)
    assert [r.item() for r in it] == [1.0]
    t.data = px.Tensor([1.0, 2.0, 3.0])
    with pytest.raises(StopIteration):
        next(it)


def test_iterator_sees_the_rows_the_tensor_has_at_each_step():
    t = px.Tensor([1.0, 2.0, 3.0])
    it = iter(t)
    assert next(it).item() == 1.0
    t.data = px.Tensor([7.0, 8.0])
    assert next(it).item() == 8.0
    with pytest.raises(StopIteration):
        next(it)


def test_iterator_class_has_no_constructor_and_zero_dim_tensors_do_not_iterate():
    with pytest.raises(TypeError, match=r"^No constructor defined for TensorIterator$"):
        px.TensorIterator()
    with pytest.raises(TypeError, match=r"^__iter__: cannot iterate over a 0-dimensional tensor$"):
        iter(px.zeros([]))


def test_iterator_class_is_registered_right_after_tensor_and_complex_tensor():
    names = [n for n in vars(px) if isinstance(getattr(px, n), type) and n != "PanicException"]
    assert names.index("ComplexTensor") == names.index("Tensor") + 1
    assert names.index("TensorIterator") == names.index("ComplexTensor") + 1


def test_tensor_is_still_not_a_sequence():
    t = px.Tensor([2.0, 3.0])
    check = ctypes.pythonapi.PySequence_Check
    check.argtypes = [ctypes.py_object]
    check.restype = ctypes.c_int
    assert check(t) == 0
    assert check([2.0, 3.0]) == 1
    with pytest.raises(TypeError, match="^argument 'shape': 'Tensor' object cannot be converted to 'Sequence'$"):
        px.zeros(t)


def seeded_grad(shape, select, seed):
    t = px.Tensor(sample(shape).tolist(), requires_grad=True)
    y = select(t)
    y.backward(px.Tensor(seed.tolist()) if seed.ndim else None)
    return y, arr(t.grad)


GRAD_CASES = [
    ((4, 3), lambda t: t[1], lambda x: x[1], "squeeze"),
    ((4, 3), lambda t: t[-1], lambda x: x[-1], "squeeze"),
    ((4, 3), lambda t: t[1:3], lambda x: x[1:3], "slice"),
    ((4, 3), lambda t: t[-10:2], lambda x: x[-10:2], "slice"),
    ((3, 2, 2), lambda t: t[2][1], lambda x: x[2][1], "squeeze"),
    ((3, 2, 2), lambda t: t[0:2][1:], lambda x: x[0:2][1:], "slice"),
    ((5,), lambda t: t[1:4], lambda x: x[1:4], "slice"),
]


@pytest.mark.parametrize("shape,select,ref,node", GRAD_CASES, ids=[str(i) for i in range(len(GRAD_CASES))])
def test_gradient_reaches_only_the_selected_window(shape, select, ref, node):
    x = sample(shape)
    out_shape = np.shape(ref(x))
    seed = np.arange(1.0, 1.0 + np.prod(out_shape)).reshape(out_shape)
    y, grad = seeded_grad(shape, select, seed)
    assert y.grad_fn == node
    expected = np.zeros(shape)
    ref(expected)[...] = seed
    np.testing.assert_array_equal(grad, expected)


def test_row_of_a_vector_is_zero_dimensional_and_differentiable():
    v = px.Tensor([1.0, 2.0, 3.0], requires_grad=True)
    r = v[1]
    assert r.shape == [] and r.item() == 2.0 and float(r) == 2.0 and r.tolist() == 2.0
    r.backward()
    assert v.grad.tolist() == [0.0, 1.0, 0.0]


COMPOSED = [
    # rows multiplied by overlapping windows of the same tensor: both paths add into the overlap
    (lambda t: t[0:3] * t[1:4], lambda x: x[0:3] * x[1:4]),
    (lambda t: px.exp(t[1]) * t[2], lambda x: np.exp(x[1]) * x[2]),
    (lambda t: t[2:] / (t[0] + 3.5), lambda x: x[2:] / (x[0] + 3.5)),
]


@pytest.mark.parametrize("f,ref", COMPOSED, ids=[str(i) for i in range(len(COMPOSED))])
def test_composed_gradients_against_finite_differences(f, ref):
    x = sample((4, 3)) * 0.5
    t = px.Tensor(x.tolist(), requires_grad=True)
    y = f(t)
    np.testing.assert_allclose(arr(y), ref(x), rtol=1e-12)
    y.backward()
    np.testing.assert_allclose(arr(t.grad), numeric_grad(ref, x), rtol=1e-6, atol=1e-7)


def test_gradient_flows_through_iteration():
    x = sample((3, 2))
    t = px.Tensor(x.tolist(), requires_grad=True)
    total = None
    for k, row in enumerate(t):
        term = row * float(k + 1)
        total = term if total is None else total + term
    total.backward()
    np.testing.assert_array_equal(arr(t.grad), [[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]])


def test_no_history_inside_no_grad_or_without_a_gradient_slot():
    t = px.Tensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)
    with px.no_grad():
        for r in (t[0], t[0:1], next(iter(t))):
            assert r.grad_fn is None and not r.requires_grad
    plain = px.Tensor([[1.0, 2.0], [3.0, 4.0]])
    assert plain[0].grad_fn is None and plain[0:1].grad_fn is None
    assert t[0].grad_fn == "squeeze" and t[0:1].grad_fn == "slice"


def test_no_grad_applies_to_the_calling_thread_only():
    t = px.Tensor([[1.0, 2.0], [3.0, 4.0]], requires_grad=True)
    seen = {}
    inside = threading.Event()
    done = threading.Event()

    def other():
        inside.wait(10)
        seen["fn"] = t[1:2].grad_fn
        done.set()

    worker = threading.Thread(target=other, daemon=True)
    worker.start()
    with px.no_grad():
        inside.set()
        assert done.wait(10)
        assert t[1:2].grad_fn is None
    worker.join(10)
    assert seen["fn"] == "slice"
