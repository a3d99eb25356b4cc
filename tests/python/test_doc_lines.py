"""Doc lines that once promised something the function does not do: each is pinned beside the behaviour it
describes, so the text and the code cannot drift apart again."""
import math

import pytest

import pyorlix as px


def _diag_builds_only():
    assert px.diag(px.Tensor([1.0, 2.0]), 1).tolist() == [[0.0, 1.0, 0.0], [0.0, 0.0, 2.0], [0.0, 0.0, 0.0]]
    with pytest.raises(ValueError, match="diag: input must be 1-D, got 2-D"):
        px.diag(px.Tensor([[1.0, 2.0], [3.0, 4.0]]))


def _nansum_adds_infinities():
    assert px.nansum(px.Tensor([1.0, math.inf, math.nan])).tolist() == [math.inf]


def _nanmean_counts_infinities():
    assert px.nanmean(px.Tensor([1.0, -math.inf, math.nan])).tolist() == [-math.inf]


def _module_zero_grad_clears_what_parameters_returns():
    class Model(px.Module):
        def __init__(self):
            self.w = px.Tensor([1.0], requires_grad=True)

        def parameters(self):
            return [self.w]

    m = Model()
    (m.w * 2.0).sum().backward()
    assert m.zero_grad() is None and m.w.grad.tolist() == [0.0]
    m.eval()
    assert m.is_training is False


def _bilinear_takes_matrices():
    y = px.bilinear(px.ones([2, 3]), px.ones([2, 4]), px.ones([5, 3, 4]))
    assert y.shape == [2, 5] and y.tolist()[0] == [12.0] * 5
    with pytest.raises(ValueError, match="must be rank-2 tensors"):
        px.bilinear(px.ones([2, 2, 3]), px.ones([2, 2, 4]), px.ones([5, 3, 4]))


def _layer_norm_last_axis():
    assert px.layer_norm(px.ones([2, 3, 4]), 4).shape == [2, 3, 4]
    with pytest.raises(ValueError, match=r"norm_shape \(12\) must match input last dimension \(4\)"):
        px.layer_norm(px.ones([2, 3, 4]), 12)


@pytest.mark.parametrize("obj, doc, behaviour", [
    (px.diag, "The square matrix with the vector v on diagonal k, zero elsewhere.", _diag_builds_only),
    (px.nansum, "Sum of all elements, treating NaN as zero (infinities are added).", _nansum_adds_infinities),
    (px.nanmean, "Mean of the elements that are not NaN (infinities count).", _nanmean_counts_infinities),
    (px.Module.zero_grad, "Zero the gradients of all parameters returned by `parameters()`.",
     _module_zero_grad_clears_what_parameters_returns),
    (px.bilinear,
     "Bilinear map y[n, k] = input1[n]^T weight[k] input2[n] (+ bias[k]) of two [batch, features] matrices.",
     _bilinear_takes_matrices),
    (px.layer_norm, "Normalises over the last axis (of extent norm_shape), then scales by weight and adds bias.",
     _layer_norm_last_axis),
], ids=["diag", "nansum", "nanmean", "Module.zero_grad", "bilinear", "layer_norm"])
def test_doc_line_says_what_the_function_does(obj, doc, behaviour):
    assert obj.__doc__ == doc
    behaviour()


def test_module_class_doc_describes_the_default_members():
    doc = px.Module.__doc__
    assert "no-op" not in doc
    assert "- `zero_grad()` \u2014 iterates over `self.parameters()` and zeros each gradient.\n" in doc
    assert "- `train(mode=True)` / `eval()` \u2014 set the training flag that `is_training`\n" in doc
