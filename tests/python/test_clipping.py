"""clip_grad_norm_ and clip_grad_value_: in-place changes of accumulated gradients."""
import math

import pytest

import pyorlix as px


def with_grads(*grads):
    """Tensors whose accumulated gradients are the given lists."""
    out = []
    for g in grads:
        t = px.Tensor([0.0] * len(g), requires_grad=True)
        px.sum(t * px.Tensor(g)).backward()
        out.append(t)
    return out


def test_clip_grad_norm_worked_examples():
    a, b = with_grads([3.0], [4.0])
    assert px.clip_grad_norm_([a, b], 1.0) == 5.0
    assert a.grad.tolist() == [3.0 / (5.0 + 1e-6)] and b.grad.tolist() == [4.0 / (5.0 + 1e-6)]
    for bound in (5.0, 10.0):
        a, b = with_grads([3.0], [4.0])
        assert px.clip_grad_norm_([a, b], bound) == 5.0
        assert a.grad.tolist() == [3.0] and b.grad.tolist() == [4.0]
    a, b = with_grads([3.0], [4.0])
    assert px.clip_grad_norm_([a, b], 100.0, 1.0) == 7.0
    assert px.clip_grad_norm_([a, b], 100.0, 2.0000000001) == 5.0
    assert px.clip_grad_norm_((a, b), max_norm=100, norm_type=2) == 5.0
    assert px.clip_grad_norm_([], 1.0) == 0.0
    c = px.zeros([2])
    assert px.clip_grad_norm_([c, px.zeros([3])], 1.0) == 0.0 and c.grad is None


def test_clip_grad_norm_with_an_infinite_norm_type_uses_the_largest_magnitude():
    a, b = with_grads([3.0, -1.0], [-4.0])
    assert px.clip_grad_norm_([a, b], 100.0, math.inf) == 4.0
    assert px.clip_grad_norm_([a, b], 100.0, -math.inf) == 1.0
    assert px.clip_grad_norm_([a, b], 2.0, math.inf) == 4.0
    coefficient = 2.0 / (4.0 + 1e-6)
    assert a.grad.tolist() == [3.0 * coefficient, -1.0 * coefficient] and b.grad.tolist() == [-4.0 * coefficient]


def test_clip_grad_norm_refuses_a_non_positive_or_nan_bound_before_reading():
    a, = with_grads([3.0])
    for bound, text in ((0.0, "0"), (-1.0, "-1"), (math.nan, "NaN"), (-math.inf, "-inf")):
        with pytest.raises(ValueError) as info:
            px.clip_grad_norm_([a], bound)
        assert str(info.value) == "clip_grad_norm_: max_norm must be positive, got " + text
    assert a.grad.tolist() == [3.0]


def test_a_tensor_listed_twice_counts_twice_and_is_scaled_twice():
    a, = with_grads([3.0])
    before = a.grad
    total = px.clip_grad_norm_([a, a], 1.0)
    assert total == math.sqrt(18.0)
    c = 1.0 / (total + 1e-6)
    assert a.grad.tolist() == [3.0 * c * c]
    assert before.tolist() == [3.0]  # a gradient read out earlier keeps its values


def test_clip_grad_value():
    a, = with_grads([1.0, -2.0, 0.25])
    assert px.clip_grad_value_([a], 0.5) is None
    assert a.grad.tolist() == [0.5, -0.5, 0.25]
    n, = with_grads([math.nan])
    px.clip_grad_value_([n], 1.0)
    assert math.isnan(n.grad.tolist()[0])
    with pytest.raises(ValueError, match="^clip_grad_value_: clip_value must be positive, got 0$"):
        px.clip_grad_value_([a], 0.0)
    assert px.clip_grad_value_([px.zeros([1])], math.nan) is None
    with pytest.raises(px.PanicException):
        px.clip_grad_value_([px.zeros([1]), a], math.nan)
    assert a.grad.tolist() == [0.5, -0.5, 0.25]


def test_argument_errors():
    a, = with_grads([1.0])
    cases = [
        (lambda: px.clip_grad_norm_("ab", 1.0), "argument 'parameters': Can't convert a 'str' to a sequence of values"),
        (lambda: px.clip_grad_norm_([1.0], 1.0), "argument 'parameters': 'float' object cannot be converted to 'Tensor'"),
        (lambda: px.clip_grad_norm_(a, 1.0), "argument 'parameters': 'Tensor' object cannot be converted to 'Sequence'"),
        (lambda: px.clip_grad_norm_([a], "1"), "argument 'max_norm': must be real number, not str"),
        (lambda: px.clip_grad_value_([a]), "clip_grad_value_() missing 1 required positional argument: 'clip_value'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text


def test_clipping_records_nothing_and_later_passes_add_on_top():
    t = px.Tensor([1.0, 1.0], requires_grad=True)
    y = px.sum(t)
    y.backward()
    px.clip_grad_value_([t], 0.5)
    assert t.grad.tolist() == [0.5, 0.5] and t.grad_fn is None and t.requires_grad
    y.backward()
    assert t.grad.tolist() == [1.5, 1.5]


def test_docs():
    assert px.clip_grad_norm_.__text_signature__ == "(parameters, max_norm, norm_type=2.0)"
    assert px.clip_grad_norm_.__doc__ == (
        "Clip the global gradient norm of a list of parameters.\n\n"
        "Rescales gradients so that their global Lp norm does not exceed `max_norm`.\n"
        "Returns the global norm before clipping.")
