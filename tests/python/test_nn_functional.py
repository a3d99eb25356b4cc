"""Functional network operations: dropout, scaled_dot_product_attention, interpolate, pad, diag, diagonal."""
import math
import re

import numpy as np
import pytest

import pyorlix as px

from oracle import arr, numeric_grad


def bits(t):
    return np.array(t.tolist(), dtype=np.float64).view(np.int64).tolist()


class TestDropout:
    def test_identity_paths_keep_the_history(self):
        x = px.Tensor([1.0, -2.0, 3.0], requires_grad=True)
        y = px.relu(x)
        for args in [(), (0.5, False), (0.0, True), (1.5, False), (-1.0, False)]:
            d = px.dropout(y, *args)
            assert d.tolist() == y.tolist() and d.grad_fn == "relu" and d.requires_grad
        with px.no_grad():
            assert px.dropout(y).grad_fn == "relu"

    def test_seeded_mask_and_gradient(self):
        # From the seed 42 the first six draws put zeros at positions 0, 3 and 4 for p = 0.5.
        assert px.dropout(px.ones([6]), 0.5, True).tolist() == [0.0, 2.0, 2.0, 0.0, 0.0, 2.0]
        x = px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], requires_grad=True)
        y = px.dropout(x, p=0.5, training=True)
        assert y.tolist() == [[0.0, 4.0, 6.0], [0.0, 0.0, 12.0]]
        assert y.grad_fn == "dropout"
        y.backward(px.full([2, 3], 3.0))
        assert x.grad.tolist() == [[0.0, 6.0, 6.0], [0.0, 0.0, 6.0]]
        # Equal shapes and p give equal masks on every call.
        assert px.dropout(px.ones([2, 3]), 0.5, True).tolist() == px.dropout(px.ones([2, 3]), 0.5, True).tolist()
        with px.no_grad():
            assert px.dropout(x, 0.5, True).grad_fn is None

    @pytest.mark.parametrize("p", [1.0, -0.1, math.nan])
    def test_probability_range_when_training(self, p):
        with pytest.raises(px.PanicException, match=r"^Dropout probability must be in \[0\.0, 1\.0\)$"):
            px.dropout(px.ones([3]), p, True)

    def test_argument_kinds(self):
        with pytest.raises(TypeError, match=r"^argument 'training': 'int' object cannot be converted to 'bool'$"):
            px.dropout(px.ones([3]), 0.5, 1)
        assert px.dropout.__text_signature__ == "(input, p=0.5, training=False)"


def np_attention(q, k, v, scale, mask=None, causal=False):
    s = scale * q @ np.swapaxes(k, 1, 2)
    keep = np.ones(s.shape, bool)
    if causal:
        keep &= np.tril(np.ones(s.shape[1:], bool))[None]
    if mask is not None:
        m = mask if mask.ndim == 1 else np.repeat(mask, q.shape[0] // mask.shape[0], axis=0)[:, None, :]
        keep &= m != 0.0
    s = np.where(keep, s, -np.inf)
    e = np.exp(s - s.max(axis=2, keepdims=True))
    return (e / e.sum(axis=2, keepdims=True)) @ v


class TestAttention:
    Q = np.sin(np.arange(24.0)).reshape(2, 3, 4)
    K = np.cos(np.arange(32.0)).reshape(2, 4, 4)
    V = np.sin(np.arange(40.0) * 0.7).reshape(2, 4, 5)

    @pytest.mark.parametrize("causal", [False, True])
    @pytest.mark.parametrize("mask", [None, [1.0, 0.0, 1.0, 1.0], [[1.0, 1.0, 0.0, 1.0], [1.0, 0.0, 1.0, 1.0]]])
    def test_values_and_gradients(self, causal, mask):
        q, k, v = (px.Tensor(a.tolist(), requires_grad=True) for a in (self.Q, self.K, self.V))
        m = None if mask is None else px.Tensor(mask)
        npm = None if mask is None else np.array(mask)
        y = px.scaled_dot_product_attention(q, k, v, attn_mask=m, is_causal=causal)
        ref = np_attention(self.Q, self.K, self.V, 0.5, npm, causal)
        np.testing.assert_allclose(arr(y), ref, rtol=1e-13, atol=1e-15)
        assert y.grad_fn == "sdp_attention"
        y.backward()
        for t, a, f in [(q, self.Q, lambda z: np_attention(z, self.K, self.V, 0.5, npm, causal)),
                        (k, self.K, lambda z: np_attention(self.Q, z, self.V, 0.5, npm, causal)),
                        (v, self.V, lambda z: np_attention(self.Q, self.K, z, 0.5, npm, causal))]:
            np.testing.assert_allclose(arr(t.grad), numeric_grad(f, a), rtol=1e-6, atol=1e-8)

    def test_worked_examples(self):
        q, k, v = px.ones([1, 2, 4]), px.ones([1, 3, 4]), px.Tensor(np.arange(15.0).reshape(1, 3, 5).tolist())
        out = px.scaled_dot_product_attention(q, k, v)
        assert out.shape == [1, 2, 5]
        assert out.tolist() == px.scaled_dot_product_attention(q, k, v, scale=0.5).tolist()
        assert out.tolist() == px.scaled_dot_product_attention(q, k, v, None, None).tolist()
        c = px.scaled_dot_product_attention(px.Tensor(self.Q.tolist()), px.Tensor(self.K[:, :3].tolist()),
                                            px.Tensor(self.V[:, :3].tolist()), is_causal=True)
        assert arr(c)[:, 0].tolist() == self.V[:, 0].tolist()
        # A mask that removes every key of a row gives that row NaN.
        nan_row = px.scaled_dot_product_attention(q, k, v, attn_mask=px.zeros([3])).tolist()
        assert all(math.isnan(e) for row in nan_row[0] for e in row)
        with px.no_grad():
            assert not px.scaled_dot_product_attention(px.ones([1, 2, 4], requires_grad=True), k, v).requires_grad

    @pytest.mark.parametrize("args, text", [
        (([2, 3, 4], [2, 5, 4], [2, 5, 3], [3, 5]), "mask batch extent 3 must divide the batch extent 2"),
        (([2, 3, 4], [2, 5, 4], [2, 5, 3], [0, 5]), "mask batch extent 0 must divide the batch extent 2"),
        (([2, 3, 4], [2, 5, 4], [2, 6, 3], None), "v key extent must equal k's"),
        (([2, 3, 4], [2, 5, 3], [2, 5, 3], None), "k feature extent must equal q's"),
        (([2, 3, 4], [3, 5, 4], [3, 5, 3], None), "k batch extent must equal q's"),
        (([3, 4], [2, 5, 4], [2, 5, 3], None), "index out of bounds: the len is 2 but the index is 2"),
    ])
    def test_shapes_are_refused_before_any_read(self, args, text):
        q, k, v = (px.zeros(s) for s in args[:3])
        m = None if args[3] is None else px.ones(args[3])
        with pytest.raises(px.PanicException, match=text):
            px.scaled_dot_product_attention(q, k, v, m)

    @pytest.mark.parametrize("shapes", [([0, 2, 3], [0, 4, 3], [0, 4, 5]), ([2, 0, 3], [2, 4, 3], [2, 4, 5]),
                                        ([2, 2, 0], [2, 4, 0], [2, 4, 5]), ([2, 2, 3], [2, 4, 3], [2, 4, 0]),
                                        ([2, 2, 3], [2, 0, 3], [2, 0, 5])])
    def test_zero_extents(self, shapes):
        q, k, v = (px.ones(s, requires_grad=True) for s in shapes)
        y = px.scaled_dot_product_attention(q, k, v)
        assert y.shape == [shapes[0][0], shapes[0][1], shapes[2][2]]
        out = arr(y).reshape(-1)
        if shapes[1][1] == 0:
            assert np.all(out == 0.0)  # no keys: zero rows
        else:
            assert np.all(out == 1.0)  # equal value rows of ones: every weighting gives ones, also without features
        y.backward()
        assert q.grad.shape == shapes[0] and k.grad.shape == shapes[1] and v.grad.shape == shapes[2]

    @pytest.mark.parametrize("causal, masked", [(False, False), (True, False), (False, True)])
    def test_every_route_gives_the_bits_of_smaller_batches(self, causal, masked):
        # 40 batch items of 110 rows take the parallel forward and the item-by-item backward; 4 items of the same
        # values take the calling thread and the backward phase by phase. Each element has fixed steps, so every
        # value and gradient of an item is the same to the bit whichever route ran it, also for a query given as a
        # transposed view, a mask shared by groups of items, and a second pass adding into the slots.
        rng = np.random.default_rng(7)
        b, lq, lk, d = 40, 110, 23, 9
        qa, ka, va = rng.standard_normal((b, d, lq)), rng.standard_normal((b, lk, d)), rng.standard_normal((b, lk, 5))
        ma = (rng.random((4, lk)) > 0.3).astype(float)
        ma[:, 0] = 1.0
        seed = rng.standard_normal((b, lq, 5))
        results = []
        for items in (b, 4):
            q = px.Tensor(qa[:items].tolist(), requires_grad=True)
            k, v = (px.Tensor(a[:items].tolist(), requires_grad=True) for a in (ka, va))
            m = px.Tensor(ma[: max(1, items // 10)].tolist()) if masked else None
            run = lambda: px.scaled_dot_product_attention(q.transpose(1, 2), k, v, attn_mask=m, is_causal=causal)
            y = run()
            y.backward(px.Tensor(seed[:items].tolist()))
            once = [bits(t.grad)[:4] for t in (q, k, v)]
            run().backward(px.Tensor(seed[:items].tolist()))
            results.append((bits(y)[:4], once, [bits(t.grad)[:4] for t in (q, k, v)]))
        assert results[0] == results[1]

    def test_doc(self):
        doc = px.scaled_dot_product_attention.__doc__
        assert doc.startswith("Functional (stateless) scaled dot-product attention.\n\n# Shapes\n")
        assert "- `key`:    `[batch, seq_k, d_k]`" in doc


class TestInterpolate:
    def test_examples(self):
        x = px.Tensor([[[1.0, 3.0]]])
        assert px.interpolate(x, [4]).tolist() == [[[1.0, 1.0, 3.0, 3.0]]]
        assert px.interpolate(x, [4], mode="bilinear").tolist() == [[[1.0, 1.5, 2.5, 3.0]]]
        assert px.interpolate(px.Tensor([[[1.0, 2.0, 3.0, 4.0]]]), [2]).tolist() == [[[2.0, 4.0]]]
        v = np.sin(np.arange(30.0)).reshape(1, 2, 3, 5)
        t = px.Tensor(v.tolist())
        for mode in ("nearest", "bilinear"):
            assert px.interpolate(t, [3, 5], mode=mode).tolist() == v.tolist()
        assert px.interpolate(px.zeros([1, 1, 5]), scale_factor=2.0).shape == [1, 1, 10]
        assert px.interpolate(px.zeros([1, 1, 5]), scale_factor=0.5).shape == [1, 1, 3]
        assert px.interpolate(px.zeros([2, 1, 3, 5]), scale_factor=0.5).shape == [2, 1, 2, 3]
        assert px.interpolate(px.zeros([1, 1, 5]), [0]).shape == [1, 1, 0]

    def test_bilinear_against_the_half_pixel_rule(self):
        v = np.cos(np.arange(12.0)).reshape(1, 1, 3, 4)

        def coords(k, n_in, n_out):
            s = max((k + 0.5) * n_in / n_out - 0.5, 0.0)
            i0 = int(math.floor(s))
            return i0, min(i0 + 1, n_in - 1), s - math.floor(s)

        out = arr(px.interpolate(px.Tensor(v.tolist()), [5, 7], mode="bilinear"))
        for r in range(5):
            y0, y1, ly = coords(r, 3, 5)
            for q in range(7):
                x0, x1, lx = coords(q, 4, 7)
                a = v[0, 0]
                expect = a[y1, x1] * ly * lx + (a[y1, x0] * ly * (1 - lx) + (a[y0, x1] * (1 - ly) * lx +
                                                                                a[y0, x0] * (1 - ly) * (1 - lx)))
                assert out[0, 0, r, q] == expect

    def test_errors_in_order(self):
        x = px.zeros([1, 1, 4])
        with pytest.raises(ValueError, match=r"^interpolate: unknown mode 'linear'; expected 'nearest' or 'bilinear'$"):
            px.interpolate(x, [2], 2.0, "linear")
        with pytest.raises(ValueError, match=r"^interpolate: unknown mode 'Nearest'"):
            px.interpolate(x, [2], mode="Nearest")
        with pytest.raises(ValueError, match=r"^interpolate: only one of size or scale_factor may be specified$"):
            px.interpolate(x, [4], 2.0)
        with pytest.raises(ValueError, match=r"^interpolate: exactly one of size or scale_factor must be specified$"):
            px.interpolate(x)
        for f, text in [(0.0, "0"), (-0.0, "-0"), (-1.5, "-1.5"), (math.nan, "NaN"), (math.inf, "inf"),
                        (-math.inf, "-inf"), (-3.0, "-3"), (-1e-7, "-0.0000001")]:
            with pytest.raises(ValueError, match=rf"^interpolate: scale_factor must be a positive finite number, got {text}$"):
                px.interpolate(x, scale_factor=f)
        assert px.interpolate(x, scale_factor=5e-324).shape == [1, 1, 1]
        with pytest.raises(ValueError, match=r"^interpolate: expected 3-D or 4-D input, got 2-D$"):
            px.interpolate(px.zeros([2, 3]), [4])
        with pytest.raises(ValueError, match=r"^interpolate: expected 3-D or 4-D input, got 1-D$"):
            px.interpolate(px.zeros([3]), scale_factor=2.0)
        with pytest.raises(ValueError, match=r"^interpolate: 1-D \(3-rank\) input needs one spatial dim, got 2$"):
            px.interpolate(x, [2, 2])
        with pytest.raises(ValueError, match=r"^interpolate: 2-D \(4-rank\) input needs two spatial dims, got 1$"):
            px.interpolate(px.zeros([1, 1, 2, 2]), [2])
        with pytest.raises(TypeError, match=r"^argument 'size': 'int' object cannot be converted to 'Sequence'$"):
            px.interpolate(x, 4)
        with pytest.raises(px.PanicException, match="index out of bounds"):
            px.interpolate(px.zeros([1, 1, 0]), [3])
        # Sizes are extents: one past the signed 64-bit range is refused while reading the argument, before any
        # output is sized from it.
        for sizes in ([2 ** 63], [2 ** 64 - 1], [1, 2 ** 63]):
            with pytest.raises(OverflowError):
                px.interpolate(x if len(sizes) == 1 else px.zeros([1, 1, 2, 2]), sizes)

    def test_no_gradient_and_views(self):
        x = px.Tensor(np.arange(8.0).reshape(2, 1, 4).tolist(), requires_grad=True)
        y = px.interpolate(x, [6], mode="bilinear")
        assert not y.requires_grad and y.grad_fn is None
        assert px.interpolate(x[1:2], [6]).tolist() == px.interpolate(px.Tensor([[[4.0, 5.0, 6.0, 7.0]]]), [6]).tolist()


class TestPadAndDiagonals:
    def test_pad(self):
        x = px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], requires_grad=True)
        y = px.pad(x, ((1, 1), (0, 2)), 9.0)
        expect = np.full((4, 5), 9.0)
        expect[1:3, :3] = [[1, 2, 3], [4, 5, 6]]
        assert y.tolist() == expect.tolist() and y.grad_fn == "pad"
        y.backward(px.Tensor(np.arange(20.0).reshape(4, 5).tolist()))
        assert x.grad.tolist() == [[5.0, 6.0, 7.0], [10.0, 11.0, 12.0]]
        z = px.pad(x, [(0, 0), (0, 0)])
        assert z.tolist() == x.tolist() and z.grad_fn == "pad"
        with px.no_grad():
            assert px.pad(x, [(1, 0), (0, 0)]).grad_fn is None

    def test_pad_errors(self):
        x = px.zeros([2, 3])
        with pytest.raises(px.PanicException, match=r"pad: pads.len\(\) must equal tensor ndim"):
            px.pad(x, [(1, 1)])
        with pytest.raises(TypeError, match=r"^argument 'pads': 'list' object cannot be converted to 'tuple'$"):
            px.pad(x, [[1, 1], [0, 0]])
        with pytest.raises(ValueError, match=r"^expected tuple of length 2, but got tuple of length 3$"):
            px.pad(x, [(1, 1, 1), (0, 0)])
        with pytest.raises(OverflowError):
            px.pad(x, [(-1, 1), (0, 0)])
        with pytest.raises(TypeError, match=r"^argument 'pads': "):
            px.pad(x, "ab")
        with pytest.raises(TypeError, match=r"^pad\(\) missing 1 required positional argument: 'pads'$"):
            px.pad(x)

    def test_diag_and_diagonal(self):
        v = px.Tensor([1.0, 2.0])
        assert px.diag(v).tolist() == [[1, 0], [0, 2]]
        assert px.diag(v, 1).tolist() == [[0, 1, 0], [0, 0, 2], [0, 0, 0]]
        assert px.diag(v, k=-1).tolist() == [[0, 0, 0], [1, 0, 0], [0, 2, 0]]
        assert px.diag(px.zeros([0])).shape == [0, 0]
        assert px.diag(px.zeros([0]), 2).tolist() == [[0, 0], [0, 0]]
        m = px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
        got = {k: px.diagonal(m, k).tolist() for k in (0, 1, 2, 3, -1, -2)}
        assert got == {0: [1, 5], 1: [2, 6], 2: [3], 3: [], -1: [4], -2: []}
        with pytest.raises(ValueError, match=r"^diag: input must be 1-D, got 2-D$"):
            px.diag(m)
        with pytest.raises(ValueError, match=r"^diagonal: input must be 2-D, got 3-D$"):
            px.diagonal(px.zeros([1, 2, 3]))

    def test_diagonal_gradients(self):
        v = px.Tensor([1.0, 2.0], requires_grad=True)
        y = px.diag(v, 1)
        assert y.grad_fn == "diag"
        y.backward(px.Tensor(np.arange(9.0).reshape(3, 3).tolist()))
        assert v.grad.tolist() == [1.0, 5.0]
        m = px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], requires_grad=True)
        d = px.diagonal(m, 1)
        assert d.grad_fn == "diagonal"
        d.backward(px.Tensor([10.0, 20.0]))
        assert m.grad.tolist() == [[0, 10, 0], [0, 0, 20]]


class TestEinsum:
    A = np.arange(6.0).reshape(2, 3) / 7
    B = np.cos(np.arange(12.0)).reshape(3, 4)
    C = np.sin(np.arange(20.0)).reshape(4, 5)

    def test_two_operands_with_gradients(self):
        a, b = px.Tensor(self.A.tolist(), requires_grad=True), px.Tensor(self.B.tolist(), requires_grad=True)
        y = px.einsum("ij,jk->ik", [a, b])
        np.testing.assert_allclose(arr(y), self.A @ self.B, rtol=1e-15)
        y.backward()
        np.testing.assert_allclose(arr(a.grad), np.ones((2, 4)) @ self.B.T, rtol=1e-15)
        np.testing.assert_allclose(arr(b.grad), self.A.T @ np.ones((2, 4)), rtol=1e-15)
        t = px.einsum("ij->ji", (a,))
        assert t.shape == [3, 2] and t.requires_grad
        # The backend's subscripts compute without history.
        bt = px.Tensor(self.B.T.tolist(), requires_grad=True)
        z = px.einsum("ij,kj->ik", [a, bt])
        np.testing.assert_allclose(arr(z), self.A @ self.B, rtol=1e-15)
        assert not z.requires_grad
        with px.no_grad():
            assert not px.einsum("ij,jk->ik", [a, b]).requires_grad
        # One object twice.
        sq = px.Tensor([[1.0, 2.0], [3.0, 4.0]])
        assert px.einsum("ij,jk->ik", [sq, sq]).tolist() == [[7.0, 10.0], [15.0, 22.0]]

    def test_three_operand_chains(self):
        ops = [px.Tensor(m.tolist()) for m in (self.A, self.B, self.C)]
        expect = self.A @ self.B @ self.C
        np.testing.assert_allclose(arr(px.einsum("ij,jk,kl->il", ops)), expect, rtol=1e-14)
        np.testing.assert_allclose(arr(px.einsum("  ij,jk,kl->il \n", ops)), expect, rtol=1e-14)
        with pytest.raises(px.PanicException, match=r"^einsum3: unsupported 3-operand pattern 'ij, jk, kl->il'$"):
            px.einsum("ij, jk, kl->il", ops)
        batched = [px.ones([2, 3, 4]), px.ones([2, 4, 5]), px.ones([2, 5, 6])]
        assert px.einsum("bij,bjk,bkl->bil", batched).shape == [2, 3, 6]
        with pytest.raises(px.PanicException, match=r"einsum: subscript has 3 operand\(s\) but 2 Var\(s\) provided"):
            px.einsum("ij,jk,kl->il", ops[:2])

    @pytest.mark.parametrize("sa, sb, refusal", [
        ((1, 3, 2), (4, 2, 5), None),  # a batch extent of 1 stands for every batch entry of the other operand
        ((4, 3, 2), (1, 2, 5), None),
        ((2, 3, 2), (3, 2, 4), "matmul: batch dimensions not broadcastable: 2 vs 3"),
        ((3, 3, 2), (2, 2, 4), "matmul: batch dimensions not broadcastable: 3 vs 2"),
        ((2, 3, 2), (2, 3, 4), "matmul: inner dimension mismatch: 2 vs 3"),
    ])
    def test_batched_product_ties_its_extents(self, sa, sb, refusal):
        rng = np.random.default_rng(7)
        va, vb = rng.uniform(-1, 1, sa), rng.uniform(-1, 1, sb)
        for record in (False, True):
            a, b = px.Tensor(va.tolist(), requires_grad=record), px.Tensor(vb.tolist(), requires_grad=record)
            if refusal is not None:
                with pytest.raises(px.PanicException, match=re.escape(refusal)):
                    px.einsum("bij,bjk->bik", [a, b])
                continue
            y = px.einsum("bij,bjk->bik", [a, b])
            np.testing.assert_allclose(arr(y), np.einsum("bij,bjk->bik", va, vb), rtol=1e-14, atol=1e-15)
            if record:
                g = rng.uniform(-1, 1, y.shape)
                y.backward(px.Tensor(g.tolist()))
                ga, gb = np.einsum("bik,bjk->bij", g, np.broadcast_to(vb, (g.shape[0],) + vb.shape[1:])), \
                    np.einsum("bij,bik->bjk", np.broadcast_to(va, (g.shape[0],) + va.shape[1:]), g)
                np.testing.assert_allclose(arr(a.grad), ga.sum(axis=0, keepdims=True) if sa[0] == 1 else ga,
                                           rtol=1e-13, atol=1e-14)
                np.testing.assert_allclose(arr(b.grad), gb.sum(axis=0, keepdims=True) if sb[0] == 1 else gb,
                                           rtol=1e-13, atol=1e-14)

    def test_argument_errors(self):
        a = px.ones([2, 2])
        with pytest.raises(TypeError, match=r"^argument 'subscript': "):
            px.einsum(3, [a])
        with pytest.raises(TypeError, match=r"^argument 'operands': "):
            px.einsum("ij->ji", "ab")
        with pytest.raises(TypeError, match=r"^argument 'operands': 'int' object cannot be converted to 'Tensor'$"):
            px.einsum("ij->ji", [1])
        with pytest.raises(px.PanicException, match=r"matmul: inner dimension mismatch"):
            px.einsum("ij,jk->ik", [px.ones([2, 3]), px.ones([2, 3])])
        assert px.einsum.__text_signature__ == "(subscript, operands)"
