// Shape and view functions (t, flip, flatten, permute, reshape, squeeze, unsqueeze, swapaxes, movedim,
// broadcast_to), diff, tile, meshgrid and broadcast_tensors; and the Tensor members that mirror them (reshape,
// view, flatten, permute, transpose, swapaxes, flip, repeat, and the property T).
//
// Each function converts its arguments, runs its own checks with the interpreter lock held (ValueError before any
// work), releases the lock around the differentiable operation and wraps the result, detached inside no_grad.
// Unsigned axes refuse negative values in their conversion (OverflowError); the signed axes of swapaxes,
// movedim and diff count from the end.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "autograd/ops/arithmetic.hpp"
#include "autograd/ops/shape/all.hpp"
#include "autograd/ops/unary.hpp"
#include "base/diag.hpp"
#include "python/functions/mirrored.hpp"
#include "python/functions/tensor_lists.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

using orlix::Var;
using u64 = std::uint64_t;
using i64 = std::int64_t;

std::string num(u64 v) { return std::to_string(v); }
std::string num(i64 v) { return std::to_string(v); }

// A signed axis counted from the end when negative; empty when it is out of range either way.
std::optional<u64> signed_axis(i64 axis, std::size_t rank) {
  const i64 r = static_cast<i64>(rank);
  const i64 a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) return std::nullopt;
  return static_cast<u64>(a);
}

Outcome<std::optional<u64>> optional_u64(PyObject* o) {
  if (o == Py_None) return std::optional<u64>();
  ORLIX_PY_LET(v, to_u64(o));
  return std::optional<u64>(*v);
}

// A shape argument as the value's own extent list. An exact list or tuple of at most ShapeVec::kInline exact ints,
// the common case, is read in place: converting those runs no Python code and allocates nothing. Anything else
// goes through the general conversion, which gives the same values and the same failures.
Outcome<orlix::ShapeVec> to_shape_vec(PyObject* o) {
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const Py_ssize_t n = Py_SIZE(o);
    PyObject* const* items = PySequence_Fast_ITEMS(o);
    if (n <= static_cast<Py_ssize_t>(orlix::ShapeVec::kInline)) {
      u64 extents[orlix::ShapeVec::kInline];
      Py_ssize_t i = 0;
      for (; i < n && PyLong_CheckExact(items[i]); ++i) {
        ORLIX_PY_LET(e, to_extent(items[i]));
        extents[i] = *e;
      }
      if (i == n) return orlix::ShapeVec(std::span<const u64>(extents, static_cast<std::size_t>(n)));
    }
  }
  ORLIX_PY_LET(v, to_shape(o));
  return orlix::ShapeVec(std::span<const u64>(*v));
}

// True when the shape operation on `x` is a view made in time proportional to the rank: the value is dense
// row-major (nothing to copy) and no node will be recorded (a recorded result gets a zero-filled gradient cell
// of its shape). Such work runs with the interpreter lock held: it ends within a fraction of a microsecond, less
// than releasing and retaking the lock would cost.
bool constant_time_view(const Var& x) {
  return x.data.layout.is_dense_row_major() && !orlix::should_record({&x});
}

template <class Work>
Outcome<Ref> run(Work&& work) {
  return wrap_result_Tensor(run_unlocked(std::forward<Work>(work)));
}

// ---- t(input) -----------------------------------------------------------------------------------------------

Outcome<Ref> t_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  const Var& x = **input;
  return run([&] { return orlix_autograd::transpose_2d(x); });
}

// ---- flip(input, axis) --------------------------------------------------------------------------------------

Outcome<Ref> flip_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(axis, a.convert(1, to_u64));
  const Var& x = **input;
  return run([&] { return orlix_autograd::flip(x, *axis); });
}

// ---- flatten(input, start_dim=0, end_dim=None) -----------------------------------------------------------------

Outcome<Ref> flatten_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(start, a.convert_or<u64>(1, 0, to_u64));
  ORLIX_PY_LET(end_dim, a.convert_or(2, std::optional<u64>(), optional_u64));
  const Var& x = **input;
  const orlix::ShapeVec& shape = x.data.shape();
  const std::size_t rank = shape.size();
  // A value without axes becomes its one element with one axis.
  if (rank == 0) return run([&] { return orlix_autograd::unsqueeze(x, 0); });
  const u64 end = end_dim->value_or(rank - 1);
  if (*start >= rank || end >= rank || end < *start)
    return value_error("flatten: dim range [" + num(*start) + ", " + num(end) + "] invalid for rank " + num(u64{rank}));
  std::vector<u64> out(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(*start));
  u64 merged = 1;
  for (u64 i = *start; i <= end; ++i) merged *= shape[i];
  out.push_back(merged);
  out.insert(out.end(), shape.begin() + static_cast<std::ptrdiff_t>(end + 1), shape.end());
  return run([&] { return orlix_autograd::reshape_vec(x, std::move(out)); });
}

// ---- permute(input, dims) -----------------------------------------------------------------------------------

Outcome<Ref> permute_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(dims, a.convert(1, to_u64_list));
  const Var& x = **input;
  return run([&] { return orlix_autograd::permute(x, *dims); });
}

// ---- reshape(input, shape) ----------------------------------------------------------------------------------

Outcome<Ref> reshape_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(shape, a.convert(1, to_shape_vec));
  const Var& x = **input;
  // Nothing is recorded on the constant-time path, so the result has no grad slot to detach.
  if (constant_time_view(x)) return create_py_object_Tensor(orlix_autograd::reshape(x, std::move(*shape)));
  return run([&] { return orlix_autograd::reshape(x, std::move(*shape)); });
}

// ---- squeeze(input, dim=None), unsqueeze(input, dim) ----------------------------------------------------------

Outcome<Ref> squeeze_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert_or(1, std::optional<u64>(), optional_u64));
  const Var& x = **input;
  if (*dim) {
    const u64 d = **dim;
    const std::size_t rank = x.data.rank();
    if (d >= rank) return value_error("squeeze: dim " + num(d) + " out of range for rank " + num(u64{rank}));
    const u64 extent = x.data.shape()[d];
    if (extent != 1) return value_error("squeeze: dim " + num(d) + " has extent " + num(extent) + ", expected 1");
  }
  return run([&] { return orlix_autograd::squeeze(x, *dim); });
}

Outcome<Ref> unsqueeze_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(dim, a.convert(1, to_u64));
  const Var& x = **input;
  const std::size_t rank = x.data.rank();
  if (*dim > rank) return value_error("unsqueeze: dim " + num(*dim) + " out of range for rank " + num(u64{rank}));
  return run([&] { return orlix_autograd::unsqueeze(x, *dim); });
}

// ---- swapaxes(input, axis0, axis1), transpose method (dim0, dim1) ---------------------------------------------

Outcome<Ref> swapaxes_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(axis0, a.convert(1, to_i64));
  ORLIX_PY_LET(axis1, a.convert(2, to_i64));
  const Var& x = **input;
  const std::size_t rank = x.data.rank();
  const std::optional<u64> a0 = signed_axis(*axis0, rank), a1 = signed_axis(*axis1, rank);
  if (!a0 || !a1)
    return value_error("swapaxes: axes " + num(*axis0) + ", " + num(*axis1) + " out of range for rank " +
                       num(u64{rank}));
  return run([&] { return orlix_autograd::transpose(x, *a0, *a1); });
}

Outcome<Ref> transpose_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(dim0, a.convert(1, to_u64));
  ORLIX_PY_LET(dim1, a.convert(2, to_u64));
  const Var& x = **input;
  return run([&] { return orlix_autograd::transpose(x, *dim0, *dim1); });
}

// ---- movedim(input, source, dest) ---------------------------------------------------------------------------

Outcome<Ref> movedim_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(source, a.convert(1, to_i64));
  ORLIX_PY_LET(dest, a.convert(2, to_i64));
  const Var& x = **input;
  const std::size_t rank = x.data.rank();
  const std::optional<u64> s = signed_axis(*source, rank), d = signed_axis(*dest, rank);
  if (!s || !d)
    return value_error("movedim: source " + num(*source) + " / dest " + num(*dest) + " out of range for rank " +
                       num(u64{rank}));
  if (*s == *d) return run([&] { return x; });
  std::vector<u64> perm;
  for (u64 i = 0; i < rank; ++i)
    if (i != *s) perm.push_back(i);
  perm.insert(perm.begin() + static_cast<std::ptrdiff_t>(*d), *s);
  return run([&] { return orlix_autograd::permute(x, perm); });
}

// ---- broadcast_to(input, target_shape) ------------------------------------------------------------------------

Outcome<Ref> broadcast_to_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(target, a.convert(1, to_shape));
  const Var& x = **input;
  if (target->size() != x.data.rank())
    return value_error("broadcast_to: target rank " + num(u64{target->size()}) + " must match input rank " +
                       num(u64{x.data.rank()}));
  return run([&] { return orlix_autograd::broadcast_to(x, orlix::ShapeVec(*target)); });
}

// ---- diff(input, n=1, dim=-1) ---------------------------------------------------------------------------------

Outcome<Ref> diff_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(n, a.convert_or<u64>(1, 1, to_u64));
  ORLIX_PY_LET(dim, a.convert_or<i64>(2, -1, to_i64));
  const Var& x = **input;
  const orlix::ShapeVec& shape = x.data.shape();
  const std::optional<u64> d = signed_axis(*dim, shape.size());
  if (!d) return value_error("diff: dim " + num(*dim) + " out of range for rank " + num(u64{shape.size()}));
  const u64 extent = shape[*d];
  if (*n > extent)
    return value_error("diff: order n=" + num(*n) + " exceeds dimension " + num(*d) + " extent " + num(extent));
  return run([&] {
    Var v = x;
    for (u64 k = 0; k < *n; ++k) {
      const u64 e = v.data.shape()[*d];
      std::vector<orlix::AxisRange> upper(v.data.rank()), lower(v.data.rank());
      for (std::size_t i = 0; i < v.data.rank(); ++i) upper[i] = lower[i] = {0, v.data.shape()[i]};
      upper[*d] = {1, e};
      lower[*d] = {0, e - 1};
      v = orlix_autograd::sub(orlix_autograd::slice(v, upper), orlix_autograd::slice(v, lower));
    }
    return v;
  });
}

// ---- tile(input, reps), repeat method (reps) ---------------------------------------------------------------------

Outcome<Ref> tile_body(MirroredArgs& a) {
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(reps, a.convert(1, to_u64_list));
  const Var& x = **input;
  return run([&] { return orlix_autograd::tile(x, *reps); });
}

// ---- meshgrid(tensors, indexing="ij") -------------------------------------------------------------------------

constexpr const char* kMeshgridParams[] = {"tensors", "indexing"};
constexpr FunctionSignature kMeshgrid{"meshgrid", kMeshgridParams, 2, 1};

Outcome<Ref> meshgrid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kMeshgrid);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(objects, a.convert(0, to_tensor_objects));
  ORLIX_PY_LET(indexing, a.convert_or(1, std::string("ij"), to_string));
  const bool xy = *indexing == "xy";
  if (!xy && *indexing != "ij") {
    std::string m = "meshgrid: indexing must be \"ij\" or \"xy\", got ";
    orlix::diag_append_text(m, *indexing);
    return value_error(std::move(m));
  }
  for (std::size_t k = 0; k < objects->size(); ++k) {
    const TensorRef t = TensorRef::momentary((*objects)[k].get());
    const std::size_t rank = t->data.rank();
    if (rank != 1)
      return value_error("meshgrid: tensor " + num(u64{k}) + " must be 1-D, got " + num(u64{rank}) + "-D");
  }
  std::vector<orlix::TensorData> inputs;
  for (const Ref& o : *objects) inputs.push_back(TensorRef::momentary(o.get())->data);
  std::vector<Var> grids = run_unlocked([&] {
    const std::size_t n = inputs.size();
    std::vector<u64> shape(n);
    for (std::size_t k = 0; k < n; ++k) shape[k] = inputs[k].shape()[0];
    if (xy && n >= 2) std::swap(shape[0], shape[1]);
    std::vector<Var> out;
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      // Grid k varies along axis a_k (the first two exchanged under "xy"): a view of the vector stretched over
      // the grid's shape, copied into a buffer of its own.
      const std::size_t axis = xy && n >= 2 && k < 2 ? 1 - k : k;
      orlix::ShapeVec view_shape(n, 1);
      view_shape[axis] = shape[axis];
      orlix::ShapeVec view_strides(n, 0);
      view_strides[axis] = inputs[k].strides()[0];
      const orlix::TensorData stretched(orlix::Layout(std::move(view_shape), std::move(view_strides),
                                                      inputs[k].offset()),
                                        inputs[k].storage);
      out.emplace_back(orlix_autograd::broadcast_to(Var(stretched), orlix::ShapeVec(shape)).data);
    }
    return out;
  });
  return tensor_list(std::move(grids), false);
}

// ---- broadcast_tensors(tensors) -------------------------------------------------------------------------------

constexpr const char* kBroadcastTensorsParams[] = {"tensors"};
constexpr FunctionSignature kBroadcastTensors{"broadcast_tensors", kBroadcastTensorsParams, 1, 1};

Outcome<Ref> broadcast_tensors(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kBroadcastTensors);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(objects, a.convert(0, to_tensor_objects));
  if (objects->empty()) return tensor_list({}, false);
  std::vector<u64> common;
  for (std::size_t k = 0; k < objects->size(); ++k) {
    const TensorRef t = TensorRef::momentary((*objects)[k].get());
    const orlix::ShapeVec& s = t->data.shape();
    if (k == 0) {
      common.assign(s.begin(), s.end());
      continue;
    }
    const std::size_t r = common.size() > s.size() ? common.size() : s.size();
    std::vector<u64> folded(r);
    for (std::size_t i = 0; i < r; ++i) {
      const u64 c = i + common.size() >= r ? common[i + common.size() - r] : 1;
      const u64 e = i + s.size() >= r ? s[i + s.size() - r] : 1;
      if (c != 1 && e != 1 && c != e)
        return value_error("broadcast_tensors: shapes " + orlix::format_list(common) + " and " +
                           orlix::format_list(s) + " are incompatible");
      folded[i] = c == 1 ? e : c;
    }
    common = std::move(folded);
  }
  std::vector<Var> results;
  results.reserve(objects->size());
  for (const Ref& o : *objects) {
    const TensorRef t = TensorRef::momentary(o.get());
    const Var& x = *t;
    if (x.data.shape().span().size() == common.size() &&
        std::equal(common.begin(), common.end(), x.data.shape().begin())) {
      results.push_back(detach_if_no_grad(x));
      continue;
    }
    // The tensor, its shape padded with leading 1s, plus zeros of the common shape: its elements repeated
    // along the stretched axes, with a gradient that sums back through the addition and the reshape.
    std::vector<u64> padded(common.size() - x.data.rank(), 1);
    padded.insert(padded.end(), x.data.shape().begin(), x.data.shape().end());
    Var sum = orlix_autograd::add(orlix_autograd::reshape_vec(x, std::move(padded)),
                                  Var(orlix::TensorData::zeros(orlix::ShapeVec(common))));
    results.push_back(detach_if_no_grad(std::move(sum)));
  }
  return tensor_list(std::move(results), false);
}

}  // namespace

// ---- the property T ---------------------------------------------------------------------------------------------

// Rank 2 swaps the two axes; any other rank reverses all of them.
Outcome<Ref> tensor_transposed(PyObject* self) {
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  const Var& x = **t;
  const std::size_t rank = x.data.rank();
  if (rank == 2) return run([&] { return orlix_autograd::transpose(x, 0, 1); });
  // No axes to reverse: the value itself (its history shared, as a transpose of an axis with itself gives).
  if (rank == 0) return run([&] { return x; });
  std::vector<u64> reversed(rank);
  for (std::size_t i = 0; i < rank; ++i) reversed[i] = rank - 1 - i;
  return run([&] { return orlix_autograd::permute(x, reversed); });
}

namespace {

constexpr const char* kInput[] = {"input"};
constexpr const char* kFlip[] = {"input", "axis"};
constexpr const char* kFlatten[] = {"input", "start_dim", "end_dim"};
constexpr const char* kPermute[] = {"input", "dims"};
constexpr const char* kReshape[] = {"input", "shape"};
constexpr const char* kSqueeze[] = {"input", "dim"};
constexpr const char* kSwapaxes[] = {"input", "axis0", "axis1"};
constexpr const char* kTranspose[] = {"input", "dim0", "dim1"};
constexpr const char* kMovedim[] = {"input", "source", "dest"};
constexpr const char* kBroadcastTo[] = {"input", "target_shape"};
constexpr const char* kDiff[] = {"input", "n", "dim"};
constexpr const char* kTile[] = {"input", "reps"};

ORLIX_PY_MIRRORED(t, kInput, 1, "", "The transpose of a matrix (rank 2).")
ORLIX_PY_MIRRORED(flip, kFlip, 2, ", axis", "The elements in reverse order along axis.")
ORLIX_PY_MIRRORED(flatten, kFlatten, 1, ", start_dim=0, end_dim=None", "The axes start_dim to end_dim merged into one.")
ORLIX_PY_MIRRORED(permute, kPermute, 2, ", dims", "The axes reordered as dims gives.")
ORLIX_PY_MIRRORED(reshape, kReshape, 2, ", shape", "The same elements under a new shape.")
ORLIX_PY_MIRRORED(view, kReshape, 2, ", shape", "The same elements under a new shape (as reshape).")
ORLIX_PY_MIRRORED(squeeze, kSqueeze, 1, ", dim=None", "The axes of extent 1 removed (only dim when given).")
ORLIX_PY_MIRRORED(unsqueeze, kSqueeze, 2, ", dim", "A new axis of extent 1 inserted at position dim.")
ORLIX_PY_MIRRORED(swapaxes, kSwapaxes, 3, ", axis0, axis1",
                  "Exchanges axes axis0 and axis1; negative axes count from the end.")
ORLIX_PY_MIRRORED(transpose, kTranspose, 3, ", dim0, dim1", "Exchanges axes dim0 and dim1.")
ORLIX_PY_MIRRORED(movedim, kMovedim, 3, ", source, dest",
                  "Moves axis source to position dest, keeping the order of the others; negative axes count from "
                  "the end.")
ORLIX_PY_MIRRORED(broadcast_to, kBroadcastTo, 2, ", target_shape", "The tensor broadcast to target_shape.")
ORLIX_PY_MIRRORED(diff, kDiff, 1, ", n=1, dim=...",
                  "The n-th order discrete difference along dim; a negative dim counts from the end.")
ORLIX_PY_MIRRORED(tile, kTile, 2, ", reps", "The tensor repeated reps[i] times along axis i.")
ORLIX_PY_MIRRORED(repeat, kTile, 2, ", reps", "The tensor repeated reps[i] times along axis i (as tile).")

// X(name, body)
#define ORLIX_PY_SHAPE_FUNCTIONS(X) \
  X(t, t_body)                      \
  X(flip, flip_body)                \
  X(flatten, flatten_body)          \
  X(permute, permute_body)          \
  X(reshape, reshape_body)          \
  X(squeeze, squeeze_body)          \
  X(unsqueeze, unsqueeze_body)      \
  X(swapaxes, swapaxes_body)        \
  X(movedim, movedim_body)          \
  X(broadcast_to, broadcast_to_body) \
  X(diff, diff_body)                \
  X(tile, tile_body)

#define ORLIX_PY_SHAPE_METHODS(X) \
  X(reshape, reshape_body)        \
  X(view, reshape_body)           \
  X(flatten, flatten_body)        \
  X(permute, permute_body)        \
  X(transpose, transpose_body)    \
  X(swapaxes, swapaxes_body)      \
  X(flip, flip_body)              \
  X(repeat, tile_body)

#define ORLIX_PY_FUNCTION(name, body) ORLIX_PY_MIRRORED_FUNCTION(name, body),
#define ORLIX_PY_METHOD(name, body) ORLIX_PY_MIRRORED_METHOD(name, body),

}  // namespace

PyMethodDef shape_functions[] = {
    ORLIX_PY_SHAPE_FUNCTIONS(ORLIX_PY_FUNCTION)
    fast_method<meshgrid>("meshgrid", "meshgrid(tensors, indexing=\"ij\")\n--\n\nCoordinate grids of the given vectors, indexed \"ij\" (matrix) or \"xy\" (Cartesian)."),
    fast_method<broadcast_tensors>("broadcast_tensors",
                                   "broadcast_tensors(tensors)\n--\n\nBroadcast a list of tensors to a common shape.\n\n"
                                   "Returns a list of tensors all expanded to the same broadcastable shape."),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef tensor_shape_methods[] = {
    ORLIX_PY_SHAPE_METHODS(ORLIX_PY_METHOD)
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
