// Joining and cutting (cat, stack, chunk, split), rolling and triangles (roll, tril, triu), gathering and
// scattering by index (gather, index_select, scatter_add, index_put), masks (nonzero, masked_fill,
// masked_select) and one-hot encoding and interleaved repetition (one_hot, repeat_interleave).
//
// Each function converts its arguments and runs its own checks with the interpreter lock held (ValueError
// before any work); the element work runs with the lock released. Results that can carry a graph are detached
// inside no_grad; the pieces of chunk and split carry a node exactly when the split recorded one.
// Positions travel as the float elements of ordinary tensors.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "autograd/ops/select.hpp"
#include "autograd/ops/shape/all.hpp"
#include "base/failure.hpp"
#include "python/functions/tensor_lists.hpp"
#include "python/objects.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

using orlix::TensorData;
using orlix::Var;
using u64 = std::uint64_t;
using i64 = std::int64_t;

std::string num(u64 v) { return std::to_string(v); }

template <class Work>
Outcome<Ref> run(Work&& work) {
  return wrap_result_Tensor(run_unlocked(std::forward<Work>(work)));
}

// The elements of `t` in row-major order of its logical indices (a value without axes is its one element).
std::vector<double> row_major(const TensorData& t) {
  if (t.rank() == 0) {
    const auto all = t.storage_elements();
    if (t.offset() >= all.size()) orlix::invariant_failure("tensor element offset beyond its storage");
    return {all[t.offset()]};
  }
  const TensorData dense = t.contiguous();
  const auto s = dense.as_slice();
  return std::vector<double>(s.begin(), s.end());
}

// Mask test of nonzero, masked_fill and masked_select: set when not equal to zero (NaN is set, ±0.0 are not).
bool is_set(double v) { return v != 0.0; }

#define ORLIX_PY_SIGNATURE(var, name, required, ...)                       \
  constexpr const char* var##_params[] = {__VA_ARGS__};                     \
  constexpr FunctionSignature var{name, var##_params, std::size(var##_params), required};

// ---- cat(inputs, dim), stack(inputs, dim) ------------------------------------------------------------------

ORLIX_PY_SIGNATURE(kCat, "cat", 2, "inputs", "dim")
ORLIX_PY_SIGNATURE(kStack, "stack", 2, "inputs", "dim")

template <const FunctionSignature& Sig, Var (*Join)(std::span<const Var>, std::uint64_t)>
Outcome<Ref> join(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(objects, a.convert(0, to_tensor_objects));
  ORLIX_PY_LET(dim, a.convert(1, to_u64));
  // Copies taken with the lock held; the work reads only them.
  std::vector<Var> values = tensor_values(*objects);
  return run([&] { return Join(values, *dim); });
}

Var cat_values(std::span<const Var> v, u64 dim) { return orlix_autograd::cat(v, dim); }
Var stack_values(std::span<const Var> v, u64 dim) { return orlix_autograd::stack(v, dim); }

// ---- chunk(input, chunks, dim=0), split(input, chunk_size, dim) ------------------------------------------------

ORLIX_PY_SIGNATURE(kChunk, "chunk", 2, "input", "chunks", "dim")
ORLIX_PY_SIGNATURE(kSplit, "split", 3, "input", "chunk_size", "dim")

Outcome<Ref> pieces(const Var& x, u64 chunk_size, u64 dim) {
  std::vector<Var> out = run_unlocked([&] { return orlix_autograd::split(x, chunk_size, dim); });
  return tensor_list(std::move(out), false);
}

Outcome<Ref> chunk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kChunk);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(chunks, a.convert(1, to_u64));
  ORLIX_PY_LET(dim, a.convert_or<u64>(2, 0, to_u64));
  const Var& x = **input;
  if (*chunks == 0) return value_error("chunk: chunks must be greater than zero");
  const std::size_t rank = x.data.rank();
  if (*dim >= rank) return value_error("chunk: dim " + num(*dim) + " out of range for rank " + num(rank));
  const u64 extent = x.data.shape()[*dim];
  if (extent == 0) return tensor_list({}, false);
  const u64 size = extent / *chunks + (extent % *chunks != 0 ? 1 : 0);
  return pieces(x, size, *dim);
}

Outcome<Ref> split(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kSplit);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(chunk_size, a.convert(1, to_u64));
  ORLIX_PY_LET(dim, a.convert(2, to_u64));
  return pieces(**input, *chunk_size, *dim);
}

// ---- roll(input, shifts, dims), tril(input, k=0), triu(input, k=0) ----------------------------------------------

ORLIX_PY_SIGNATURE(kRoll, "roll", 3, "input", "shifts", "dims")

Outcome<Ref> roll(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kRoll);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(shifts, a.convert(1, to_i64_list));
  ORLIX_PY_LET(dims, a.convert(2, to_u64_list));
  const Var& x = **input;
  if (shifts->size() != dims->size())
    return value_error("roll: shifts (" + num(shifts->size()) + ") and dims (" + num(dims->size()) +
                       ") must have equal length");
  const std::size_t rank = x.data.rank();
  for (u64 d : *dims)
    if (d >= rank) return value_error("roll: dim " + num(d) + " out of range for " + num(rank) + "-D tensor");
  return run([&] { return orlix_autograd::roll(x, *shifts, *dims); });
}

ORLIX_PY_SIGNATURE(kTril, "tril", 1, "input", "k")
ORLIX_PY_SIGNATURE(kTriu, "triu", 1, "input", "k")

template <const FunctionSignature& Sig, Var (*Triangle)(const Var&, std::int64_t)>
Outcome<Ref> triangle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(k, a.convert_or<i64>(1, 0, to_i64));
  const Var& x = **input;
  if (x.data.rank() < 2)
    return value_error(std::string(Sig.name) + ": requires at least 2-D input, got " + num(x.data.rank()) + "-D");
  return run([&] { return Triangle(x, *k); });
}

// ---- gather, index_select, scatter_add, index_put -------------------------------------------------------------

ORLIX_PY_SIGNATURE(kGather, "gather", 3, "input", "dim", "index")
ORLIX_PY_SIGNATURE(kIndexSelect, "index_select", 3, "input", "dim", "index")
ORLIX_PY_SIGNATURE(kScatterAdd, "scatter_add", 4, "input", "dim", "index", "src")
ORLIX_PY_SIGNATURE(kIndexPut, "index_put", 3, "input", "indices", "values", "accumulate")

Outcome<Ref> gather(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kGather);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert(1, to_u64));
  ORLIX_PY_LET(index, a.convert(2, extract_ref_Tensor));
  const Var& x = **input;
  const TensorData& idx = (*index)->data;
  return run([&] { return orlix_autograd::gather(x, *dim, idx); });
}

Outcome<Ref> index_select(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kIndexSelect);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert(1, to_u64));
  ORLIX_PY_LET(index, a.convert(2, extract_ref_Tensor));
  const Var& x = **input;
  const TensorData& idx = (*index)->data;
  if (idx.rank() != 1) return value_error("index_select: index must be 1-D, got " + num(idx.rank()) + "-D");
  if (*dim >= x.data.rank())
    return value_error("index_select: dim " + num(*dim) + " out of range for rank " + num(x.data.rank()));
  return run([&] { return orlix_autograd::index_select(x, *dim, idx); });
}

Outcome<Ref> scatter_add(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kScatterAdd);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert(1, to_u64));
  ORLIX_PY_LET(index, a.convert(2, extract_ref_Tensor));
  ORLIX_PY_LET(src, a.convert(3, extract_ref_Tensor));
  const Var& x = **input;
  const TensorData& idx = (*index)->data;
  const Var& s = **src;
  return run([&] { return orlix_autograd::scatter_add(x, *dim, idx, s); });
}

Outcome<Ref> index_put(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<4> a(kIndexPut);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(indices, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(values, a.convert(2, extract_ref_Tensor));
  ORLIX_PY_LET(accumulate, a.convert_or(3, false, to_bool));
  const Var& x = **input;
  const TensorData& idx = (*indices)->data;
  const Var& v = **values;
  if (idx.rank() != 1) return value_error("index_put: indices must be 1-D, got " + num(idx.rank()) + "-D");
  return run([&] { return orlix_autograd::index_put(x, idx, v, *accumulate); });
}

// ---- nonzero(input), masked_fill(input, mask, value), masked_select(input, mask) --------------------------------

ORLIX_PY_SIGNATURE(kNonzero, "nonzero", 1, "input")
ORLIX_PY_SIGNATURE(kMaskedFill, "masked_fill", 3, "input", "mask", "value")
ORLIX_PY_SIGNATURE(kMaskedSelect, "masked_select", 2, "input", "mask")

Outcome<Ref> nonzero(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kNonzero);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const TensorData& x = (*input)->data;
  TensorData out = run_unlocked([&] {
    const std::vector<double> v = row_major(x);
    const std::size_t rank = x.rank();
    const orlix::ShapeVec& shape = x.shape();
    std::vector<double> coords;
    std::vector<u64> index(rank, 0);
    u64 count = 0;
    for (std::size_t j = 0; j < v.size(); ++j) {
      if (is_set(v[j])) {
        for (u64 c : index) coords.push_back(static_cast<double>(c));
        ++count;
      }
      for (std::size_t d = rank; d-- > 0;) {
        if (++index[d] < shape[d]) break;
        index[d] = 0;
      }
    }
    return TensorData::from_vec({count, rank}, coords);
  });
  return create_py_object_Tensor(plain_var(std::move(out)));
}

Error mask_shape_error(const char* op, const TensorData& input, const TensorData& mask) {
  return value_error(std::string(op) + ": input shape " + orlix::format_list(input.shape()) +
                     " must match mask shape " + orlix::format_list(mask.shape()));
}

Outcome<Ref> masked_fill(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kMaskedFill);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(mask, a.convert(1, extract_ref_Tensor));
  ORLIX_PY_LET(value, a.convert(2, to_f64));
  const Var& x = **input;
  const TensorData& m = (*mask)->data;
  if (!(x.data.shape() == m.shape())) return mask_shape_error("masked_fill", x.data, m);
  return run([&] { return orlix_autograd::masked_fill(x, m, *value); });
}

Outcome<Ref> masked_select(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kMaskedSelect);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(mask, a.convert(1, extract_ref_Tensor));
  const TensorData& x = (*input)->data;
  const TensorData& m = (*mask)->data;
  if (!(x.shape() == m.shape())) return mask_shape_error("masked_select", x, m);
  TensorData out = run_unlocked([&] {
    const std::vector<double> v = row_major(x);
    const std::vector<double> mv = row_major(m);
    std::vector<double> kept;
    for (std::size_t j = 0; j < v.size(); ++j)
      if (is_set(mv[j])) kept.push_back(v[j]);
    return TensorData::from_vec({kept.size()}, kept);
  });
  return create_py_object_Tensor(plain_var(std::move(out)));
}

// ---- one_hot(input, num_classes), repeat_interleave(input, repeats, dim) -----------------------------------------

ORLIX_PY_SIGNATURE(kOneHot, "one_hot", 2, "input", "num_classes")
ORLIX_PY_SIGNATURE(kRepeatInterleave, "repeat_interleave", 3, "input", "repeats", "dim")

Outcome<Ref> one_hot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kOneHot);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(num_classes, a.convert(1, to_u64));
  const TensorData& x = (*input)->data;
  if (x.rank() != 1) return value_error("one_hot: indices must be 1-D, got " + num(x.rank()) + "-D");
  const std::vector<double> v = run_unlocked([&] { return row_major(x); });
  const u64 classes = *num_classes;
  std::vector<u64> k(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double e = v[i];
    // Finite, not below zero (-0.0 is class 0) and integral.
    if (!std::isfinite(e) || e < 0.0 || e != std::trunc(e))
      return value_error("one_hot: index value " + number_text(e) + " is not a non-negative integer");
    k[i] = e >= 18446744073709551616.0 ? UINT64_MAX : static_cast<u64>(e);
    if (k[i] >= classes)
      return value_error("one_hot: index " + num(k[i]) + " out of range for num_classes=" + num(classes));
  }
  TensorData out = run_unlocked([&] {
    TensorData t = TensorData::zeros(orlix::ShapeVec{u64{k.size()}, classes});
    double* o = t.mut_elements().data();
    for (std::size_t i = 0; i < k.size(); ++i) o[i * classes + k[i]] = 1.0;
    return t;
  });
  return create_py_object_Tensor(plain_var(std::move(out)));
}

Outcome<Ref> repeat_interleave(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kRepeatInterleave);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(repeats, a.convert(1, to_u64));
  ORLIX_PY_LET(dim, a.convert(2, to_u64));
  const TensorData& x = (*input)->data;
  TensorData out = run_unlocked([&] {
    const u64 r = *repeats, d = *dim;
    if (r == 0) orlix::invariant_failure("repeat_interleave: repeats must be > 0");
    if (d >= x.rank())
      orlix::invariant_failure("repeat_interleave: dim " + num(d) + " out of range for " + num(x.rank()) +
                               "-D tensor");
    orlix::ShapeVec shape = x.shape();
    if (__builtin_mul_overflow(shape[d], r, &shape[d])) orlix::invariant_failure("capacity overflow");
    u64 outer = 1, inner = 1;
    for (std::size_t j = 0; j < d; ++j) outer *= x.shape()[j];
    for (std::size_t j = d + 1; j < x.rank(); ++j) inner *= x.shape()[j];
    const u64 extent = x.shape()[d];
    TensorData result = TensorData::uninit(std::move(shape));
    if (result.numel() == 0) return result;
    const TensorData dense = x.contiguous();
    const double* in = dense.as_slice().data();
    double* o = result.mut_elements().data();
    // Every slice along `dim` written `r` times in a row, in the result's row-major order.
    for (u64 p = 0; p < outer; ++p)
      for (u64 j = 0; j < extent; ++j) {
        const double* slice = in + (p * extent + j) * inner;
        if (inner == 1) {
          std::fill(o, o + r, *slice);
          o += r;
          continue;
        }
        for (u64 t = 0; t < r; ++t, o += inner) std::memcpy(o, slice, inner * sizeof(double));
      }
    return result;
  });
  return create_py_object_Tensor(plain_var(std::move(out)));
}

}  // namespace

PyMethodDef indexing_functions[] = {
    fast_method<join<kCat, cat_values>>("cat", "cat(inputs, dim)\n--\n\nThe tensors joined along the existing axis dim."),
    fast_method<join<kStack, stack_values>>("stack", "stack(inputs, dim)\n--\n\nThe tensors joined along a new axis dim."),
    fast_method<chunk>("chunk", "chunk(input, chunks, dim=0)\n--\n\nA list of up to chunks equal pieces of input along dim (the last may be smaller)."),
    fast_method<split>("split", "split(input, chunk_size, dim)\n--\n\nA list of pieces of chunk_size along dim (the last may be smaller)."),
    fast_method<roll>("roll", "roll(input, shifts, dims)\n--\n\nElements shifted cyclically by shifts along dims."),
    fast_method<triangle<kTril, orlix_autograd::tril>>("tril", "tril(input, k=0)\n--\n\nThe lower triangle (on and below diagonal k) of the last two axes; the rest zero."),
    fast_method<triangle<kTriu, orlix_autograd::triu>>("triu", "triu(input, k=0)\n--\n\nThe upper triangle (on and above diagonal k) of the last two axes; the rest zero."),
    fast_method<gather>("gather", "gather(input, dim, index)\n--\n\nElements of input picked along dim by index."),
    fast_method<index_select>("index_select", "index_select(input, dim, index)\n--\n\nThe slices of input along dim at the positions in index."),
    fast_method<scatter_add>("scatter_add", "scatter_add(input, dim, index, src)\n--\n\nA copy of input with src added at the positions index gives along dim."),
    fast_method<index_put>("index_put",
                           "index_put(input, indices, values, accumulate=False)\n--\n\n"
                           "Scatter-assign `values` into `input` at row indices given by `indices`."),
    fast_method<nonzero>("nonzero", "nonzero(input)\n--\n\nThe indices of the non-zero elements, one row per element."),
    fast_method<masked_fill>("masked_fill", "masked_fill(input, mask, value)\n--\n\nA copy of input with value where mask is non-zero."),
    fast_method<masked_select>("masked_select", "masked_select(input, mask)\n--\n\nThe elements of input where mask is non-zero, as a vector."),
    fast_method<one_hot>("one_hot", "one_hot(input, num_classes)\n--\n\nEach index as a row of num_classes values: 1.0 at the index, 0.0 elsewhere."),
    fast_method<repeat_interleave>("repeat_interleave", "repeat_interleave(input, repeats, dim)\n--\n\nEach slice along dim repeated repeats times in place."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
