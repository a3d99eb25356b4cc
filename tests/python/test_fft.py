"""fft, ifft, fft_energy and ComplexTensor against numpy.fft; the gradients of the FFT nodes."""
import numpy as np
import pytest

import pyorlix as px

from oracle import arr

# Powers of two on every Stockham route, codelet lengths, and lengths of the other classes; then two with padded
# convolutions of 2^20 points, run by columns and rows (a prime and two Rader columns of that prime), and the prime
# powers 521^2 and 67^3, split by Cooley-Tukey.
LENGTHS = [1, 2, 3, 4, 5, 7, 8, 16, 28, 31, 32, 36, 53, 57, 59, 64, 100, 128, 144, 180, 256, 360, 361, 484, 722,
           841, 1000, 1024, 2048, 2622, 4096, 6859, 10007, 30030, 32805, 65537, 262147, 524294, 271441, 300763]


def spectrum(c):
    return np.array(c.real) + 1j * np.array(c.imag)


@pytest.mark.parametrize("n", LENGTHS)
def test_fft_and_ifft_match_numpy(n):
    x = np.random.default_rng(n).uniform(-1, 1, n)
    c = px.fft(px.Tensor(x.tolist()))
    assert c.shape == [n]
    want = np.fft.fft(x)
    assert np.max(np.abs(spectrum(c) - want)) <= 1e-12 * max(1.0, np.max(np.abs(want)))
    back = arr(px.ifft(c))
    # Twiddles come from recurrences, so the round-trip error grows with the transform length.
    np.testing.assert_allclose(back, x, rtol=0, atol=1e-12 + 3e-16 * n)


def test_worked_examples_and_properties():
    c = px.fft(px.Tensor([1.0, 0.0, 0.0, 0.0]))
    assert c.data == [(1.0, 0.0)] * 4
    ones = px.fft(px.Tensor([1.0, 1.0, 1.0, 1.0]))
    assert ones.data == [(4.0, 0.0), (0.0, 0.0), (0.0, 0.0), (0.0, 0.0)]
    assert repr(ones) == "ComplexTensor(shape=[4])" == str(ones)
    assert ones.real == [4.0, 0.0, 0.0, 0.0] and ones.imag == [0.0, 0.0, 0.0, 0.0]
    assert ones.data is not ones.data  # a new list on every access
    # Strided input is read in logical order and gives exactly the transform of its contiguous copy.
    m = px.Tensor(np.random.default_rng(5).uniform(-1, 1, (1000, 3)).tolist())
    col = px.t(m)[1]
    assert col.shape == [1000]
    strided = px.fft(col)
    assert strided.data == px.fft(px.Tensor(col.tolist())).data
    np.testing.assert_allclose(spectrum(strided), np.fft.fft(arr(col)), atol=1e-14)
    assert arr(px.fft_energy(px.Tensor([1.0, 2.0]))).tolist() == [10.0]
    assert arr(px.fft_energy(px.Tensor([3.0]))).tolist() == [9.0]
    assert arr(px.fft_energy(px.Tensor([1.0, 2.0, 3.0, 4.0]))).tolist() == [120.0]


def test_errors():
    with pytest.raises(TypeError, match="No constructor defined for ComplexTensor"):
        px.ComplexTensor()
    with pytest.raises(TypeError, match="argument 'input': 'Tensor' object cannot be converted to 'ComplexTensor'"):
        px.ifft(px.Tensor([1.0, 2.0]))
    c = px.fft(px.Tensor([1.0, 2.0]))
    with pytest.raises(TypeError, match="cannot be converted to 'Tensor'"):
        px.fft(c)
    with pytest.raises(TypeError, match="cannot be converted to 'Tensor'"):
        px.fft_energy(c)
    with pytest.raises(px.PanicException, match="fft_1d requires 1-D input") as e:
        px.fft(px.zeros([2, 3]))
    assert "left: 2" in str(e.value)
    with pytest.raises(px.PanicException, match="^fft_1d_slice_typed requires non-zero length"):
        px.fft(px.zeros([0]))
    with pytest.raises(px.PanicException, match="^fft_1d_slice_typed requires non-zero length"):
        px.fft_energy(px.zeros([0]))
    assert px.fft(input=px.Tensor([2.0])).data == [(2.0, 0.0)]


def test_gradient_examples():
    # ifft(fft(x)) returns x; a seed of ones reaches x as ones.
    x = px.Tensor([1.0, 2.0, 3.0, 4.0], requires_grad=True)
    y = px.ifft(px.fft(x))
    np.testing.assert_allclose(arr(y), [1.0, 2.0, 3.0, 4.0], atol=1e-15)
    assert y.grad_fn == "ifft_1d"
    y.backward(px.Tensor([1.0, 1.0, 1.0, 1.0]))
    assert arr(x.grad).tolist() == [1.0, 1.0, 1.0, 1.0]
    # fft_energy: 120 and the gradient 2 n x.
    x = px.Tensor([1.0, 2.0, 3.0, 4.0], requires_grad=True)
    e = px.fft_energy(x)
    assert e.grad_fn == "fft_energy"
    e.backward(px.Tensor([1.0]))
    assert arr(x.grad).tolist() == [8.0, 16.0, 24.0, 32.0]
    # The gradient of the forward transform through a non-trivial spectrum weight.
    rng = np.random.default_rng(3)
    xv = rng.uniform(-1, 1, 12)
    seed = rng.uniform(-1, 1, 12)
    x = px.Tensor(xv.tolist(), requires_grad=True)
    px.ifft(px.fft(x)).backward(px.Tensor(seed.tolist()))
    np.testing.assert_allclose(arr(x.grad), seed, atol=1e-13)


def test_history_shared_with_the_rest_of_the_graph_is_counted_once():
    # x = 2 w feeds both the FFT pair and a plain sum: every path reaches w exactly once.
    w = px.Tensor([1.0, -2.0, 0.5, 3.0, 0.25], requires_grad=True)
    x = w * 2.0
    z = px.sum(px.ifft(px.fft(x))) + px.sum(x)
    z.backward()
    np.testing.assert_allclose(arr(w.grad), [4.0] * 5, atol=1e-13)
    # Two FFT branches of one input, and the energy beside them.
    w = px.Tensor([0.5, 1.5, -1.0, 2.0], requires_grad=True)
    x = w * 3.0
    z = px.sum(px.ifft(px.fft(x))) + px.sum(px.ifft(px.fft(x))) + px.fft_energy(x)
    z.backward()
    want = 3.0 * (2.0 + 2 * 4 * 3.0 * np.array([0.5, 1.5, -1.0, 2.0]))
    np.testing.assert_allclose(arr(w.grad), want, rtol=1e-13)


def test_recording_rules():
    plain = px.fft(px.Tensor([1.0, 2.0, 3.0]))
    assert px.ifft(plain).requires_grad is False
    x = px.Tensor([1.0, 2.0, 3.0], requires_grad=True)
    with px.no_grad():
        c = px.fft(x)
        e = px.fft_energy(x)
    assert px.ifft(c).requires_grad is False
    assert e.requires_grad is False and e.grad_fn is None
    assert px.ifft(px.fft(x)).requires_grad is True
