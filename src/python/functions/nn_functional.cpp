// Functional network operations: dropout, scaled_dot_product_attention, interpolate, pad, diag, diagonal and
// einsum.
//
// dropout on its identity path (training false or p exactly 0) returns the input's Var at once, keeping the lock
// and the history even inside no_grad. interpolate computes on plain data and never carries a gradient; its
// resampling runs on the calling thread with the lock released.
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "autograd/dropout.hpp"
#include "autograd/ops/nn/attention.hpp"
#include "autograd/ops/shape/einsum.hpp"
#include "autograd/ops/shape/structure.hpp"
#include "base/failure.hpp"
#include "python/arguments.hpp"
#include "python/functions/tensor_lists.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

namespace ag = orlix_autograd;

// An absent slot or None gives no value; anything else converts as a float.
Outcome<std::optional<double>> optional_f64(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::optional<double>();
  ORLIX_PY_LET(v, to_f64(o));
  return std::optional<double>(*v);
}

// ---- dropout(input, p=0.5, training=False) ------------------------------------------------------------------
constexpr const char* kDropoutParams[] = {"input", "p", "training"};
constexpr FunctionSignature kDropout{"dropout", kDropoutParams, 3, 1, true};

Outcome<Ref> dropout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kDropout);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(p, a.convert_or(1, 0.5, to_f64));
  ORLIX_PY_LET(training, a.convert_or(2, false, to_bool));
  const double prob = *p;
  // The identity: the same data, grad slot and history, without a lock release or the no_grad detach.
  if (prob == 0.0 || !*training) return create_py_object_Tensor(**input);
  const orlix::Var x = **input;
  return wrap_result_Tensor(run_unlocked([&] {
    if (!(prob >= 0.0 && prob < 1.0)) orlix::invariant_failure("Dropout probability must be in [0.0, 1.0)");
    return orlix::dropout_with_seed(x, prob, true, 42);
  }));
}

// ---- scaled_dot_product_attention(query, key, value, attn_mask=None, scale=None, is_causal=False) ------------
constexpr const char* kAttentionParams[] = {"query", "key", "value", "attn_mask", "scale", "is_causal"};
constexpr FunctionSignature kAttention{"scaled_dot_product_attention", kAttentionParams, 6, 3, true};

Outcome<std::optional<TensorRef>> optional_tensor(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::optional<TensorRef>();
  ORLIX_PY_LET(t, extract_ref_Tensor(o));
  return std::optional<TensorRef>(std::move(*t));
}

Outcome<Ref> scaled_dot_product_attention(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<6> a(kAttention);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(q, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(k, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(v, a.convert(2, extract_ref_Tensor));
  ORLIX_PY_LET(mask, a.convert(3, optional_tensor));
  ORLIX_PY_LET(given_scale, a.convert(4, optional_f64));
  ORLIX_PY_LET(causal, a.convert_or(5, false, to_bool));
  const orlix::Var query = **q, key = **k, value = **v;
  std::optional<orlix::Var> m;
  if (*mask) m = ***mask;
  const double scale = *given_scale ? **given_scale : ag::default_attention_scale(query.data);
  const bool is_causal = *causal;
  return wrap_result_Tensor(run_unlocked([&] {
    const orlix::Var* mp = m ? &*m : nullptr;
    return ag::sdp_attention_output(query, key, value, mp, scale, is_causal);
  }));
}

// ---- interpolate(input, size=None, scale_factor=None, mode="nearest") -----------------------------------------
constexpr const char* kInterpolateParams[] = {"input", "size", "scale_factor", "mode"};
constexpr FunctionSignature kInterpolate{"interpolate", kInterpolateParams, 4, 1, true};

Outcome<std::optional<std::vector<std::uint64_t>>> optional_sizes(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::optional<std::vector<std::uint64_t>>();
  ORLIX_PY_LET(v, to_shape(o));
  return std::optional<std::vector<std::uint64_t>>(std::move(*v));
}

// The shortest decimal that reads back to `v`, without an exponent; "NaN", "inf", "-inf".
std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// ceil(extent · factor) as an unsigned count, saturating.
std::uint64_t scaled_extent(std::uint64_t extent, double factor) {
  const double c = std::ceil(static_cast<double>(extent) * factor);
  if (!(c > 0.0)) return 0;
  if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

// Source coordinates along one axis.
std::uint64_t nearest_index(std::uint64_t k, std::uint64_t in, std::uint64_t out) {
  const double q = ((static_cast<double>(k) + 0.5) * static_cast<double>(in)) / static_cast<double>(out);
  if (q >= 18446744073709551616.0) return in - 1;
  return std::min(static_cast<std::uint64_t>(q), in - 1);
}

struct Linear {
  std::uint64_t i0, i1;
  double lambda;
};

Linear linear_index(std::uint64_t k, std::uint64_t in, std::uint64_t out) {
  double s = ((static_cast<double>(k) + 0.5) * static_cast<double>(in)) / static_cast<double>(out) - 0.5;
  if (s < 0.0) s = 0.0;
  const double f = std::floor(s);
  const std::uint64_t i0 = static_cast<std::uint64_t>(f);
  return Linear{i0, std::min(i0 + 1, in - 1), s - f};
}

// An interpolated axis of extent 0 has no element to read from while an output element must be written.
void require_source(std::uint64_t in, std::uint64_t out, std::uint64_t lines) {
  if (in == 0 && out != 0 && lines != 0) orlix::invariant_failure("index out of bounds: the len is 0 but the index is 0");
}

TensorData interpolate_1d(const TensorData& input, std::uint64_t out_l, bool linear) {
  const TensorData x = input.contiguous();
  const std::uint64_t n = x.shape()[0], c = x.shape()[1], len = x.shape()[2];
  require_source(len, out_l, n * c);
  TensorData out = TensorData::zeros(orlix::ShapeVec{n, c, out_l});
  if (n == 0 || c == 0 || out_l == 0) return out;
  const std::span<const double> v = x.as_slice();
  std::span<double> o = out.mut_elements();
  for (std::uint64_t line = 0; line < n * c; ++line) {
    const double* src = v.data() + line * len;
    double* dst = o.data() + line * out_l;
    for (std::uint64_t k = 0; k < out_l; ++k) {
      if (linear) {
        const Linear l = linear_index(k, len, out_l);
        dst[k] = l.lambda * src[l.i1] + (1.0 - l.lambda) * src[l.i0];
      } else {
        dst[k] = src[nearest_index(k, len, out_l)];
      }
    }
  }
  return out;
}

TensorData interpolate_2d(const TensorData& input, std::uint64_t out_h, std::uint64_t out_w, bool linear) {
  const TensorData x = input.contiguous();
  const std::uint64_t n = x.shape()[0], c = x.shape()[1], h = x.shape()[2], w = x.shape()[3];
  require_source(h, out_h, n * c * out_w);
  require_source(w, out_w, n * c * out_h);
  TensorData out = TensorData::zeros(orlix::ShapeVec{n, c, out_h, out_w});
  if (n == 0 || c == 0 || out_h == 0 || out_w == 0) return out;
  const std::span<const double> v = x.as_slice();
  std::span<double> o = out.mut_elements();
  for (std::uint64_t plane = 0; plane < n * c; ++plane) {
    const double* src = v.data() + plane * h * w;
    for (std::uint64_t r = 0; r < out_h; ++r) {
      double* dst = o.data() + (plane * out_h + r) * out_w;
      if (!linear) {
        const double* row = src + nearest_index(r, h, out_h) * w;
        for (std::uint64_t q = 0; q < out_w; ++q) dst[q] = row[nearest_index(q, w, out_w)];
        continue;
      }
      const Linear ly = linear_index(r, h, out_h);
      const double* r0 = src + ly.i0 * w;
      const double* r1 = src + ly.i1 * w;
      for (std::uint64_t q = 0; q < out_w; ++q) {
        const Linear lx = linear_index(q, w, out_w);
        const double a11 = r1[lx.i1] * ly.lambda * lx.lambda;
        const double a10 = r1[lx.i0] * ly.lambda * (1.0 - lx.lambda);
        const double a01 = r0[lx.i1] * (1.0 - ly.lambda) * lx.lambda;
        const double a00 = r0[lx.i0] * (1.0 - ly.lambda) * (1.0 - lx.lambda);
        dst[q] = a11 + (a10 + (a01 + a00));
      }
    }
  }
  return out;
}

Outcome<Ref> interpolate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kInterpolate);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(size, a.convert(1, optional_sizes));
  ORLIX_PY_LET(factor, a.convert(2, optional_f64));
  ORLIX_PY_LET(mode, a.convert_or(3, std::string("nearest"), to_string));
  if (*mode != "nearest" && *mode != "bilinear")
    return value_error("interpolate: unknown mode '" + *mode + "'; expected 'nearest' or 'bilinear'");
  if (*size && *factor) return value_error("interpolate: only one of size or scale_factor may be specified");
  if (!*size && !*factor) return value_error("interpolate: exactly one of size or scale_factor must be specified");
  const orlix::TensorData& x = (**input).data;
  const std::size_t rank = x.rank();
  std::vector<std::uint64_t> sizes;
  if (*size) {
    sizes = std::move(**size);
  } else {
    const double f = **factor;
    if (!(f > 0.0) || std::isinf(f))
      return value_error("interpolate: scale_factor must be a positive finite number, got " + plain_decimal(f));
    if (rank == 3 || rank == 4)
      for (std::size_t d = 2; d < rank; ++d) sizes.push_back(scaled_extent(x.shape()[d], f));
  }
  const bool linear = *mode == "bilinear";
  if (rank == 3) {
    if (sizes.size() != 1)
      return value_error("interpolate: 1-D (3-rank) input needs one spatial dim, got " + std::to_string(sizes.size()));
    return create_py_object_Tensor(plain_var(run_unlocked([&] { return interpolate_1d(x, sizes[0], linear); })));
  }
  if (rank == 4) {
    if (sizes.size() != 2)
      return value_error("interpolate: 2-D (4-rank) input needs two spatial dims, got " + std::to_string(sizes.size()));
    return create_py_object_Tensor(
        plain_var(run_unlocked([&] { return interpolate_2d(x, sizes[0], sizes[1], linear); })));
  }
  return value_error("interpolate: expected 3-D or 4-D input, got " + std::to_string(rank) + "-D");
}

// ---- pad(input, pads, value=0.0), diag(v, k=0), diagonal(m, k=0) ---------------------------------------------
constexpr const char* kPadParams[] = {"input", "pads", "value"};
constexpr FunctionSignature kPad{"pad", kPadParams, 3, 2, true};

// A sequence of (before, after) tuples of unsigned integers.
Outcome<std::vector<ag::PadPair>> pad_pairs(PyObject* o) {
  return to_sequence<ag::PadPair>(o, [](PyObject* item) -> Outcome<ag::PadPair> {
    if (!PyTuple_Check(item)) return conversion_error(item, "tuple");
    const Py_ssize_t n = PyTuple_GET_SIZE(item);
    if (n != 2) return value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
    ORLIX_PY_LET(before, to_u64(PyTuple_GET_ITEM(item, 0)));
    ORLIX_PY_LET(after, to_u64(PyTuple_GET_ITEM(item, 1)));
    return ag::PadPair{*before, *after};
  });
}

Outcome<Ref> pad(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kPad);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(pads, a.convert(1, pad_pairs));
  ORLIX_PY_LET(value, a.convert_or(2, 0.0, to_f64));
  const double fill = *value;
  return wrap_result_Tensor(run_unlocked([&] { return ag::pad(**input, *pads, fill); }));
}

constexpr const char* kDiagParams[] = {"v", "k"};
constexpr FunctionSignature kDiag{"diag", kDiagParams, 2, 1, true};
constexpr const char* kDiagonalParams[] = {"m", "k"};
constexpr FunctionSignature kDiagonal{"diagonal", kDiagonalParams, 2, 1, true};

template <const FunctionSignature& Sig, std::size_t Rank, orlix::Var (*Forward)(const orlix::Var&, std::int64_t)>
Outcome<Ref> diagonal_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(k, a.convert_or(1, std::int64_t{0}, to_i64));
  const std::size_t rank = (**input).data.rank();
  if (rank != Rank)
    return value_error(std::string(Sig.name) + ": input must be " + std::to_string(Rank) + "-D, got " +
                       std::to_string(rank) + "-D");
  const std::int64_t offset = *k;
  return wrap_result_Tensor(run_unlocked([&] { return Forward(**input, offset); }));
}

// ---- einsum(subscript, operands) -----------------------------------------------------------------------------
// The operands are cloned (each under a momentary shared borrow) while the lock is held; the computation runs
// on the clones, so the objects are free again while it runs.
constexpr const char* kEinsumParams[] = {"subscript", "operands"};
constexpr FunctionSignature kEinsum{"einsum", kEinsumParams, 2, 2, true};

Outcome<Ref> einsum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kEinsum);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(subscript, a.convert(0, to_string));
  ORLIX_PY_LET(objects, a.convert(1, to_tensor_objects));
  std::vector<orlix::Var> operands = tensor_values(*objects);
  const std::string& text = *subscript;
  orlix::Var r = run_unlocked([&] { return ag::einsum3(text, operands); });
  operands.clear();
  return wrap_result_Tensor(std::move(r));
}

}  // namespace

PyMethodDef nn_functional_functions[] = {
    fast_method<dropout>("dropout", "dropout(input, p=0.5, training=False)\n--\n\nIn training, zeroes each element with probability p and scales the rest by 1/(1-p)."),
    fast_method<scaled_dot_product_attention>(
        "scaled_dot_product_attention",
        "scaled_dot_product_attention(query, key, value, attn_mask=None, scale=None, is_causal=False)\n--\n\n"
        "Functional (stateless) scaled dot-product attention.\n"
        "\n"
        "# Shapes\n"
        "- `query`:  `[batch, seq_q, d_k]`\n"
        "- `key`:    `[batch, seq_k, d_k]`\n"
        "- `value`:  `[batch, seq_k, d_v]`\n"
        "\n"
        "Returns the attended output `[batch, seq_q, d_v]`."),
    fast_method<interpolate>(
        "interpolate",
        "interpolate(input, size=None, scale_factor=None, mode=\"nearest\")\n--\n\n"
        "- `interpolate(x, [new_L], mode=...)` \xe2\x80\x94 explicit `size` for 1-D outputs.\n"
        "- `interpolate(x, [new_H, new_W], mode=...)` \xe2\x80\x94 explicit `size` for 2-D\n"
        "  outputs.\n"
        "- `interpolate(x, scale_factor=2.0, mode=...)` \xe2\x80\x94 uniform scale factor\n"
        "  applied to every spatial dim.\n"
        "\n"
        "Exactly one of `size` or `scale_factor` must be supplied; passing both or\n"
        "neither returns a typed `ValueError`."),
    fast_method<pad>("pad", "pad(input, pads, value=0.0)\n--\n\nThe input with value added around its last axes as pads gives."),
    fast_method<einsum>("einsum", "einsum(subscript, operands)\n--\n\nSums of products of the operands as the subscript string says."),
    fast_method<diagonal_function<kDiag, 1, ag::diag>>("diag", "diag(v, k=0)\n--\n\nThe square matrix with the vector v on diagonal k, zero elsewhere."),
    fast_method<diagonal_function<kDiagonal, 2, ag::diagonal>>("diagonal", "diagonal(m, k=0)\n--\n\nThe diagonal k of a matrix."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
