// `Tensor.__getitem__` (an int or a step-1 slice, on dimension 0), `Tensor.__iter__` and the `TensorIterator`
// class.
//
// An int i selects row i: the one-row slice [i, i + 1) of dimension 0 with that dimension then squeezed away, so
// the result has one dimension fewer (a row of a vector is a 0-dimensional tensor). A slice follows Python's rules
// for bounds (None, negatives counted from the end, clipping to the extent; a stop before the start gives no
// rows). Every result shares the tensor's elements and, unless recording is off on the calling thread, carries the
// slice (and squeeze) history so gradients reach the tensor.
#include "python/tensor/indexing.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "autograd/ops/shape/slice.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {

orlix::Var slice_unlocked(const orlix::Var& value, std::span<const orlix::AxisRange> ranges) {
  return run_unlocked([&] { return orlix_autograd::slice(value, ranges); });
}

namespace {

constexpr const char* kBadIndexType = "__getitem__: index must be an int or a slice";
constexpr const char* kRankZero = "__getitem__: cannot index a 0-dimensional tensor";
constexpr const char* kStepNotOne = "__getitem__: slice step must be 1";

// Ranges covering every dimension of `shape` whole, except dimension 0, which covers [start, end).
std::vector<orlix::AxisRange> rows(const orlix::ShapeVec& shape, std::uint64_t start, std::uint64_t end) {
  std::vector<orlix::AxisRange> ranges;
  ranges.reserve(shape.size());
  ranges.push_back({start, end});
  for (std::size_t d = 1; d < shape.size(); ++d) ranges.push_back({0, shape[d]});
  return ranges;
}

Outcome<Ref> wrap(orlix::Var result) { return wrap_result_Tensor(std::move(result)); }

// Row `index` of dimension 0. `overflowed` is null when the index fits a 64-bit integer; otherwise it holds the
// index as the caller wrote it, for the range message (which is only formatted when it is raised).
Outcome<Ref> take_row(PyObject* self, long long index, const std::string* overflowed) {
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  const orlix::Var& value = **t;
  const orlix::ShapeVec& shape = value.data.shape();
  if (shape.empty()) return index_error(kRankZero);
  const std::uint64_t n = shape[0];
  // Compared in the unsigned domain: the extent may exceed the signed range's half, the index may be negative.
  const bool negative = index < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(index) : static_cast<std::uint64_t>(index);
  if (overflowed != nullptr || (negative ? magnitude > n : magnitude >= n)) {
    const std::string index_text = overflowed != nullptr ? *overflowed : std::to_string(index);
    return index_error("__getitem__: index " + index_text + " out of range for dimension 0 of size " +
                       std::to_string(n));
  }
  const std::uint64_t i = negative ? n - magnitude : magnitude;
  const std::vector<orlix::AxisRange> ranges = rows(shape, i, i + 1);
  orlix::Var row = run_unlocked([&] { return orlix_autograd::squeeze(orlix_autograd::slice(value, ranges), 0); });
  return wrap(std::move(row));
}

Outcome<Ref> take_int(PyObject* self, PyObject* key) {
  Ref number = Ref::steal(PyNumber_Index(key));
  if (!number) return Error::fetch();
  int overflow = 0;
  const long long index = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (index == -1 && PyErr_Occurred()) return Error::fetch();
  if (overflow == 0) return take_row(self, index, nullptr);
  Ref s = Ref::steal(PyObject_Str(number.get()));
  if (!s) return Error::fetch();
  const char* utf8 = PyUnicode_AsUTF8(s.get());
  if (utf8 == nullptr) return Error::fetch();
  const std::string text = utf8;
  return take_row(self, index, &text);
}

Outcome<Ref> take_slice(PyObject* self, PyObject* key) {
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  const orlix::Var& value = **t;
  const orlix::ShapeVec& shape = value.data.shape();
  if (shape.empty()) return index_error(kRankZero);

  // The step is checked before the interpreter unpacks the slice, so a step of 0 gets the same message as 2.
  Ref step = Ref::steal(PyObject_GetAttrString(key, "step"));
  if (!step) return Error::fetch();
  if (step.get() != Py_None) {
    const Py_ssize_t s = PyNumber_AsSsize_t(step.get(), nullptr);
    if (s == -1 && PyErr_Occurred()) return Error::fetch();
    if (s != 1) return value_error(kStepNotOne);
  }
  Py_ssize_t start = 0, stop = 0, unit = 1;
  if (PySlice_Unpack(key, &start, &stop, &unit) < 0) return Error::fetch();
  const std::uint64_t n = shape[0];
  // Extents beyond the signed size range cannot be allocated, so the clipping below loses nothing.
  PySlice_AdjustIndices(static_cast<Py_ssize_t>(n), &start, &stop, 1);
  if (stop < start) stop = start;
  const std::vector<orlix::AxisRange> ranges =
      rows(shape, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(stop));
  return wrap(slice_unlocked(value, ranges));
}

Outcome<Ref> getitem(PyObject* self, PyObject* key) {
  if (PySlice_Check(key)) return take_slice(self, key);
  if (PyIndex_Check(key)) return take_int(self, key);
  return type_error(kBadIndexType);
}

// ---- TensorIterator ---------------------------------------------------------------------------------------------

// The tensor being walked and the next row. The tensor is dropped once the walk ends, so an exhausted iterator
// stays exhausted even if the tensor later gets more rows.
struct TensorWalk {
  Ref tensor;
  static constexpr std::tuple kReferences{&TensorWalk::tensor};
  std::uint64_t next = 0;
};
using TensorWalkInstance = Instance<TensorWalk>;

Outcome<Ref> iterator_self(PyObject* self) { return Ref::borrow(self); }

// The next row, or an empty result (the interpreter's end of iteration, without an exception object).
Outcome<Ref> iterator_next(PyObject* self) {
  Ref tensor;
  std::uint64_t i = 0;
  {
    // The walk's position is claimed and advanced under the iterator's own borrow, so two threads sharing one
    // iterator never get the same row; the row itself is taken after the borrow is given back.
    ORLIX_PY_LET(walk, extract_mut<TensorWalk>(self, tensor_iterator_class));
    if (!(*walk)->tensor) return Ref();
    std::uint64_t extent = 0;
    {
      ORLIX_PY_LET(t, extract_ref_Tensor((*walk)->tensor.get()));
      const orlix::ShapeVec& shape = (*t)->data.shape();
      extent = shape.empty() ? 0 : shape[0];
    }
    if ((*walk)->next >= extent) {
      (*walk)->tensor.reset();
      return Ref();
    }
    i = (*walk)->next++;
    tensor = Ref::borrow((*walk)->tensor.get());
  }
  return take_row(tensor.get(), static_cast<long long>(i), nullptr);
}

PyObject* iterator_iter_slot(PyObject* self) noexcept {
  return call_boundary([&] { return iterator_self(self); });
}

PyObject* iterator_next_slot(PyObject* self) noexcept {
  return call_boundary([&] { return iterator_next(self); });
}

PyType_Slot tensor_iterator_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<TensorWalk>)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_instance<TensorWalk>)},
    {Py_tp_iter, reinterpret_cast<void*>(&iterator_iter_slot)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iterator_next_slot)},
    {0, nullptr},
};

}  // namespace

PyObject* tensor_subscript(PyObject* self, PyObject* key) noexcept {
  return call_boundary([&] { return getitem(self, key); });
}

PyObject* tensor_iter(PyObject* self) noexcept {
  return call_boundary([&]() -> Outcome<Ref> {
    {
      ORLIX_PY_LET(t, extract_ref_Tensor(self));
      if ((*t)->data.shape().empty()) return type_error("__iter__: cannot iterate over a 0-dimensional tensor");
    }
    return create_object(tensor_iterator_class, TensorWalk{Ref::borrow(self), 0});
  });
}

ClassDef tensor_iterator_class{
    "TensorIterator",
    nullptr,
    "Iterator over the rows of a Tensor along dimension 0; each step gives t[i].",
    static_cast<int>(sizeof(TensorWalkInstance)),
    tensor_iterator_slots,
};

}  // namespace orlix::py
