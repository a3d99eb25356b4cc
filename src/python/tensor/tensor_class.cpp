// The Python `Tensor` class: constructor, properties, conversion, text form, `backward` and the in-place members.
//
// Members that compute (backward, tolist, fill_, the in-place operators) run their work with the interpreter lock
// released while they hold their borrows; the in-place members hold the exclusive borrow for that whole time, so
// other threads meet the flag. The constructor and the properties keep the lock: their work is a copy of a few
// words or one fill of a fresh buffer; only a large array read through its buffer (buffer_input.cpp) is copied
// with the lock released.
// Indexing and iteration are in indexing.cpp. The methods that mirror module functions join this class as the
// operations they call land (each is one table row plus a body shared with the module function of the same name).
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "autograd/backward.hpp"
#include "base/failure.hpp"
#include "autograd/grad_mode.hpp"
#include "ops/backend.hpp"
#include "platform/vmem.hpp"
#include "python/arguments.hpp"
#include "python/tables.hpp"
#include "python/functions/math.hpp"
#include "python/functions/softmax.hpp"
#include "python/tensor/buffer_input.hpp"
#include "python/tensor/indexing.hpp"
#include "python/tensor/operators.hpp"
#include "python/tensor/tensor_object.hpp"
#include "python/tensor/text_form.hpp"

namespace orlix::py {

// ---- the object's services (tensor_object.hpp) ------------------------------------------------------------

Outcome<std::optional<double>> scalar_operand(PyObject* object) {
  auto f = to_f64(object);
  if (!f) {
    Error e = std::move(f).error();
    if (e.is_exactly(PyExc_TypeError)) return std::optional<double>();
    return e;
  }
  return std::optional<double>(*f);
}

Outcome<orlix::Var> extract_tensor_value(PyObject* object) {
  ORLIX_PY_LET(borrow, extract_ref_Tensor(object));
  return orlix::Var(**borrow);
}

orlix::Var detach_if_no_grad(orlix::Var value) {
  if (orlix::no_grad_depth() != 0) {
    value.grad = nullptr;
    value.grad_fn = nullptr;
  }
  return value;
}

orlix::Var plain_var(orlix::TensorData data) { return orlix::Var(std::move(data)); }

orlix::Var leaf_var(orlix::TensorData data, bool requires_grad) { return orlix::Var::leaf(std::move(data), requires_grad); }

std::string shape_text(const orlix::ShapeVec& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

namespace {

Outcome<Ref> none() { return Ref::borrow(Py_None); }
Outcome<Ref> new_float(double v) {
  PyObject* o = PyFloat_FromDouble(v);
  if (o == nullptr) return Error::fetch();
  return Ref::steal(o);
}

// ---- Tensor(data, requires_grad=False) ----------------------------------------------------------------------

constexpr const char* kNewParams[] = {"data", "requires_grad"};
constexpr FunctionSignature kNew{"Tensor.__new__", kNewParams, 2, 1};

bool is_nested(PyObject* o) { return PySequence_Check(o) && !PyUnicode_Check(o) && !PyBytes_Check(o); }

Error ragged(std::size_t depth, const std::string& what) {
  return value_error("Tensor(): nested sequence is not rectangular at depth " + std::to_string(depth) + ": " + what);
}

constexpr const char* kTooDeepWhere = " while reading a nested sequence";

Error too_deep() {
  return Error::lazy(PyExc_RecursionError, std::string("maximum recursion depth exceeded") + kTooDeepWhere);
}

// Reads a rectangular nested sequence of numbers in row-major order. The shape comes from the first element at
// each depth; every other element must match it.
struct NestedReader {
  std::vector<std::uint64_t> shape;
  std::vector<double> values;

  Outcome<void> infer(PyObject* o) {
    Ref cur = Ref::borrow(o);
    // A list that holds itself first would nest without end; no deeper data can be read anyway (see `read`).
    const auto deepest = static_cast<std::size_t>(Py_GetRecursionLimit());
    while (is_nested(cur.get())) {
      if (shape.size() >= deepest) return too_deep();
      Py_ssize_t n = PySequence_Size(cur.get());
      if (n < 0) return Error::fetch();
      shape.push_back(static_cast<std::uint64_t>(n));
      if (n == 0) break;
      Ref first = Ref::steal(PySequence_GetItem(cur.get(), 0));
      if (!first) return Error::fetch();
      cur = std::move(first);
    }
    return {};
  }

  // One level of nesting per call: the interpreter's recursion limit bounds the depth (RecursionError), so a
  // sequence nested thousands deep cannot exhaust the native stack.
  Outcome<void> read(PyObject* o, std::size_t depth) {
    if (Py_EnterRecursiveCall(kTooDeepWhere) != 0) return Error::fetch();
    Outcome<void> r = read_level(o, depth);
    Py_LeaveRecursiveCall();
    return r;
  }

  Outcome<void> read_level(PyObject* o, std::size_t depth) {
    if (depth == shape.size()) {
      if (is_nested(o)) return ragged(depth, "expected a number, got a sequence");
      ORLIX_PY_LET(v, number_value(o));
      values.push_back(*v);
      return {};
    }
    if (!is_nested(o)) return ragged(depth, "expected a sequence, got '" + type_qualname(o) + "'");
    // A list is read in place, so converting an element (a `__float__` or `__len__` of Python code) can change
    // it: each element is held while it is read, and the length is checked again before every element and at
    // the end. A list that changed length is ragged.
    Ref fast = Ref::steal(PySequence_Fast(o, "expected a sequence"));
    if (!fast) return Error::fetch();
    for (Py_ssize_t i = 0;; ++i) {
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
      if (static_cast<std::uint64_t>(n) != shape[depth]) {
        return ragged(depth, "expected " + std::to_string(shape[depth]) + " items, got " + std::to_string(n));
      }
      if (i == n) return {};
      Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i));
      ORLIX_PY_TRY(read(item.get(), depth + 1));
    }
  }
};

// A number, or a nested sequence read element by element.
Outcome<orlix::TensorData> tensor_data_from_sequence(PyObject* data) {
  NestedReader reader;
  if (!is_nested(data)) {
    // A single number gives a one-element tensor of shape [1], like a scalar operand.
    ORLIX_PY_LET(v, number_value(data));
    return orlix::TensorData::scalar(*v);
  }
  ORLIX_PY_TRY(reader.infer(data));
  ORLIX_PY_TRY(reader.read(data, 0));
  return orlix::TensorData::from_vec(std::move(reader.shape), reader.values);
}

Outcome<orlix::TensorData> tensor_data_from(PyObject* data);

// The object an exporter gives to read instead of its buffer (its `tolist()`, which may be another exporter: a 0-d
// object array holding an array), read as any data; an object that gives itself back nests without end.
Outcome<orlix::TensorData> tensor_data_instead(PyObject* element) {
  if (Py_EnterRecursiveCall(kTooDeepWhere) != 0) return Error::fetch();
  Outcome<orlix::TensorData> r = tensor_data_from(element);
  Py_LeaveRecursiveCall();
  return r;
}

Outcome<orlix::TensorData> tensor_data_from(PyObject* data) {
  // A Tensor would convert as a number (its one element) or fail as one; neither is what was meant.
  if (is_tensor(data)) {
    return type_error("expected a number or a rectangular nested sequence of numbers, got '" + type_qualname(data) +
                      "'");
  }
  // An array of numbers (numpy's, a memoryview, an array.array ...) is read in one pass over its memory, giving
  // what its nested lists would give. Python numbers (numpy's float64 among them) and strings are read as
  // before: bytes export their memory too, but are refused like str.
  if (!PyFloat_Check(data) && !PyLong_Check(data) && !PyUnicode_Check(data) && !PyBytes_Check(data) &&
      PyObject_CheckBuffer(data)) {
    ORLIX_PY_LET(input, read_buffer_input(data));
    if (input->use == BufferInput::Use::values) return std::move(input->values);
    if (input->use == BufferInput::Use::element) return tensor_data_instead(input->element.get());
  }
  return tensor_data_from_sequence(data);
}

Outcome<Ref> tensor_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(data, a.convert(0, tensor_data_from));
  ORLIX_PY_LET(rg, a.convert_or(1, false, to_bool));
  return create_py_object_Tensor(leaf_var(std::move(*data), *rg));
}

// ---- properties ---------------------------------------------------------------------------------------------

Outcome<Ref> get_shape(PyObject* self) {
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  const orlix::ShapeVec& shape = (*t)->data.shape();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(shape.size())));
  if (!list) return Error::fetch();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(shape[i]);
    if (v == nullptr) return Error::fetch();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

Outcome<Ref> get_requires_grad(PyObject* self) {
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  return Ref::borrow((*t)->grad ? Py_True : Py_False);
}

Outcome<Ref> get_grad(PyObject* self) {
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  if (!(*t)->grad) return none();
  // Shares the cell's storage: a later write to the cell copies first, so this read keeps its values.
  return create_py_object_Tensor(plain_var((*t)->grad->snapshot()));
}

Outcome<Ref> get_grad_fn(PyObject* self) {
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  if (!(*t)->grad_fn) return none();
  const std::string_view name = (*t)->grad_fn->name();
  PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (s == nullptr) return Error::fetch();
  return Ref::steal(s);
}

Outcome<Ref> detach_self(PyObject* self) {
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  return create_py_object_Tensor(plain_var((*t)->data));
}

// Assigning `data` gives the tensor another value while the object keeps its identity, grad slot and grad_fn.
// The new value is read first (so `t.data = t` works), then `self` is taken exclusively. A value of another shape
// resets the grad slot to zeros of that shape, so that the next reverse pass can accumulate into it.
Outcome<void> set_data(PyObject* self, PyObject* value) {
  if (!is_tensor(value)) return conversion_error(value, "Tensor");
  ORLIX_PY_LET(source, extract_tensor_value(value));
  ORLIX_PY_LET(t, extract_mut_Tensor(self));
  orlix::Var& var = **t;
  const bool reshaped = !(var.data.shape() == source->data.shape());
  var.data = std::move(source->data);
  if (reshaped && var.grad) var.grad->replace(orlix::TensorData::zeros(var.data.shape()));
  return {};
}

// ---- conversion and text form --------------------------------------------------------------------------------

// Row-major elements of a contiguous copy (made with the lock released: it may be a parallel copy). A value
// without dimensions (a row of a vector, t[i]) is its one element at the layout's offset: the strided copy
// handles ranks 1 to 6 only.
std::vector<double> row_major_values(const orlix::TensorData& data) {
  if (data.rank() == 0) {
    const auto all = data.storage_elements();
    if (data.offset() >= all.size()) orlix::invariant_failure("tensor element offset beyond its storage");
    return {all[data.offset()]};
  }
  return run_unlocked([&] {
    orlix::TensorData dense = data.contiguous();
    auto span = dense.as_slice();
    return std::vector<double>(span.begin(), span.end());
  });
}

Outcome<Ref> build_nested(const orlix::ShapeVec& shape, std::size_t depth, const double*& cursor) {
  if (depth == shape.size()) return new_float(*cursor++);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(shape[depth])));
  if (!list) return Error::fetch();
  for (std::uint64_t i = 0; i < shape[depth]; ++i) {
    ORLIX_PY_LET(item, build_nested(shape, depth + 1, cursor));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

// Rough bytes of the nested lists of `shape`: each list object, each of its slots and each float. Saturates, so
// that a tensor with huge extents but no elements (shape [2^40, 0]) is seen to be beyond any memory.
std::uint64_t nested_list_bytes(const orlix::ShapeVec& shape) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto mul = [](std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; };
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  std::uint64_t lists = 1, bytes = 0;  // lists at the current depth
  for (std::size_t d = 0; d < shape.size(); ++d) {
    bytes = add(bytes, mul(lists, sizeof(PyListObject)));
    lists = mul(lists, shape[d]);
    bytes = add(bytes, mul(lists, sizeof(PyObject*)));
  }
  return add(bytes, mul(lists, sizeof(PyFloatObject)));
}

Outcome<Ref> tolist(PyObject* self) {
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  static const std::uint64_t memory = orlix::platform::physical_memory();
  if (memory != 0 && nested_list_bytes((*t)->data.shape()) > memory) {
    PyErr_NoMemory();
    return Error::fetch();
  }
  std::vector<double> values = row_major_values((*t)->data);
  const double* cursor = values.data();
  return build_nested((*t)->data.shape(), 0, cursor);
}

Outcome<double> single_value(PyObject* self, const char* what) {
  ORLIX_PY_LET(t, extract_ref_Tensor(self));
  const std::uint64_t n = (*t)->data.numel();
  if (n != 1) {
    return value_error(std::string(what) + ": only a tensor with exactly one element converts to a Python float, " +
                       "this one has " + std::to_string(n));
  }
  return row_major_values((*t)->data)[0];
}

Outcome<Ref> item(PyObject* self) {
  ORLIX_PY_LET(v, single_value(self, "Tensor.item()"));
  return new_float(*v);
}

PyObject* tensor_float(PyObject* self) noexcept {
  return call_boundary([&]() -> Outcome<Ref> {
    ORLIX_PY_LET(v, single_value(self, "float(Tensor)"));
    return new_float(*v);
  });
}

PyObject* tensor_repr(PyObject* self) noexcept {
  return call_boundary([&]() -> Outcome<Ref> {
    ORLIX_PY_LET(t, extract_ref_Tensor(self));
    const std::string text = tensor_text(**t);
    PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (s == nullptr) return Error::fetch();
    return Ref::steal(s);
  });
}

// len(t): the extent of axis 0. In the mapping slots, so the interpreter's sequence check stays false for tensors
// and list-typed arguments keep refusing them.
Py_ssize_t tensor_len(PyObject* self) noexcept {
  return call_boundary_size([&]() -> Outcome<Py_ssize_t> {
    ORLIX_PY_LET(t, extract_ref_Tensor(self));
    const orlix::ShapeVec& shape = (*t)->data.shape();
    if (shape.empty()) return type_error("__len__: a 0-dimensional tensor has no length");
    return static_cast<Py_ssize_t>(shape[0]);
  });
}

// ---- backward(seed=None) -------------------------------------------------------------------------------------

constexpr const char* kBackwardParams[] = {"seed"};
constexpr FunctionSignature kBackward{"Tensor.backward", kBackwardParams, 1, 0};

Outcome<Ref> backward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kBackward);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(root, extract_ref_Tensor(self));
  std::optional<TensorRef> seed_ref;
  if (a.given(0) && a.slot(0) != Py_None) {
    ORLIX_PY_LET(s, a.convert(0, extract_ref_Tensor));
    seed_ref.emplace(std::move(*s));
  }
  const orlix::Var& var = **root;
  run_unlocked([&] {
    // Without a seed the pass starts from ones of the tensor's shape ([1] for a loss).
    orlix::TensorData seed = seed_ref ? orlix::TensorData((*seed_ref)->data) : orlix::TensorData::ones(var.data.shape());
    orlix::backward_with_seed(var, std::move(seed));
  });
  return none();
}

// ---- requires_grad_(requires_grad=True) ------------------------------------------------------------------------

constexpr const char* kRequiresGradParams[] = {"requires_grad"};
constexpr FunctionSignature kRequiresGrad{"Tensor.requires_grad_", kRequiresGradParams, 1, 0};

Outcome<Ref> requires_grad_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kRequiresGrad);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(t, extract_mut_Tensor(self));
  ORLIX_PY_LET(flag, a.convert_or(0, true, to_bool));
  orlix::Var& var = **t;
  if (*flag && !var.grad) var.grad = orlix::new_grad_cell(var.data.shape());
  if (!*flag) var.grad = nullptr;
  return Ref::borrow(self);
}

// ---- fill_(value) ---------------------------------------------------------------------------------------------

constexpr const char* kFillParams[] = {"value"};
constexpr FunctionSignature kFill{"Tensor.fill_", kFillParams, 1, 1};

Outcome<Ref> fill_(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kFill);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(t, extract_mut_Tensor(self));
  ORLIX_PY_LET(value, a.convert(0, to_f64));
  orlix::Var& var = **t;
  // A fresh buffer: holders of the old storage (views, detached copies, stored states) keep their values, as a
  // copy-on-write write would leave them.
  run_unlocked([&] { var.data = orlix::TensorData::full(var.data.shape(), *value); });
  return Ref::borrow(self);
}

// ---- in-place operators: += -= *= /= ----------------------------------------------------------------------------

// The right operand of an arithmetic slot: a Tensor, or any value that converts to a float (a one-element tensor
// of shape [1] without grad slot). Anything else is "not implemented", so the interpreter reports its own
// TypeError.
// Fills `out`; false (and no error) for any other kind of object. A Tensor's value is copied (sharing its storage)
// under a momentary shared borrow, released before the target is taken.
Outcome<bool> operand_data(PyObject* other, std::optional<orlix::TensorData>& out) {
  if (is_tensor(other)) {
    ORLIX_PY_LET(borrow, extract_ref_Tensor(other));
    out.emplace((*borrow)->data);
    return true;
  }
  ORLIX_PY_LET(f, scalar_operand(other));
  if (!*f) return false;
  out.emplace(orlix::TensorData::scalar(**f));
  return true;
}

using InplaceKernel = void (*)(orlix::TensorData&, const orlix::TensorData&);

// The operand is read first (momentary shared borrow, so `t += t` works), then `self` is held exclusively with
// the lock released while the target is updated copy-on-write. The value changes; grad slot and grad_fn stay, and
// no graph node is recorded. The target never grows: "In-place operation cannot expand the shape of the target
// tensor".
template <InplaceKernel Kernel>
PyObject* inplace_slot(PyObject* self, PyObject* other) noexcept {
  return call_boundary([&]() -> Outcome<Ref> {
    std::optional<orlix::TensorData> operand;
    ORLIX_PY_LET(ok, operand_data(other, operand));
    if (!*ok) return Ref::borrow(Py_NotImplemented);
    ORLIX_PY_LET(t, extract_mut_Tensor(self));
    orlix::Var& var = **t;
    const orlix::TensorData& rhs = *operand;
    run_unlocked([&] { Kernel(var.data, rhs); });
    return Ref::borrow(self);
  });
}

// ---- tables -------------------------------------------------------------------------------------------------

PyMethodDef tensor_methods[] = {
    fast_method<backward>("backward",
                          "backward($self, seed=None)\n--\n\n"
                          "Runs the reverse pass from this tensor. The seed (ones of this tensor's shape when None) "
                          "replaces this tensor's gradient; every other gradient on the way accumulates."),
    noarg_method<tolist>("tolist", "tolist($self)\n--\n\nThe elements as nested lists of floats, row-major."),
    noarg_method<item>("item", "item($self)\n--\n\nThe only element of a one-element tensor, as a float."),
    noarg_method<detach_self>("detach",
                              "detach($self)\n--\n\nA tensor sharing this one's elements, without gradient history."),
    fast_method<requires_grad_>("requires_grad_",
                                "requires_grad_($self, requires_grad=True)\n--\n\n"
                                "Gives this tensor a zero gradient slot (True) or removes it (False); returns self."),
    fast_method<fill_>("fill_", "fill_($self, value)\n--\n\nSets every element to value; returns self."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef tensor_getset[] = {
    {"shape", getter_entry<get_shape>, nullptr, "Extents of the axes, as a new list of ints.", nullptr},
    {"requires_grad", getter_entry<get_requires_grad>, nullptr, "True when the tensor has a gradient slot.", nullptr},
    {"grad", getter_entry<get_grad>, nullptr, "The accumulated gradient, or None.", nullptr},
    {"grad_fn", getter_entry<get_grad_fn>, nullptr, "Name of the operation that produced this tensor, or None.",
     nullptr},
    {"T", getter_entry<tensor_transposed>, nullptr,
     "The transpose: the two axes of a matrix exchanged, the axes of any other rank reversed.", nullptr},
    {"data", getter_entry<detach_self>, setter_entry<set_data>,
     "The value without gradient history; assigning a Tensor replaces the value and keeps the history.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot tensor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<tensor_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<orlix::Var>)},
    {Py_tp_repr, reinterpret_cast<void*>(&tensor_repr)},
    {Py_tp_getset, tensor_getset},
    {Py_nb_float, reinterpret_cast<void*>(&tensor_float)},
    {Py_mp_length, reinterpret_cast<void*>(&tensor_len)},
    {Py_mp_subscript, reinterpret_cast<void*>(&tensor_subscript)},
    {Py_tp_iter, reinterpret_cast<void*>(&tensor_iter)},
    {Py_nb_add, reinterpret_cast<void*>(&tensor_add)},
    {Py_nb_subtract, reinterpret_cast<void*>(&tensor_sub)},
    {Py_nb_multiply, reinterpret_cast<void*>(&tensor_mul)},
    {Py_nb_true_divide, reinterpret_cast<void*>(&tensor_div)},
    {Py_nb_matrix_multiply, reinterpret_cast<void*>(&tensor_matmul)},
    {Py_nb_power, reinterpret_cast<void*>(&tensor_pow)},
    {Py_nb_negative, reinterpret_cast<void*>(&tensor_neg)},
    {Py_nb_absolute, reinterpret_cast<void*>(&tensor_abs)},
    {Py_nb_inplace_add, reinterpret_cast<void*>(&inplace_slot<orlix_ops::add_inplace>)},
    {Py_nb_inplace_subtract, reinterpret_cast<void*>(&inplace_slot<orlix_ops::sub_inplace>)},
    {Py_nb_inplace_multiply, reinterpret_cast<void*>(&inplace_slot<orlix_ops::mul_inplace>)},
    {Py_nb_inplace_true_divide, reinterpret_cast<void*>(&inplace_slot<orlix_ops::div_inplace>)},
    {0, nullptr},
};

PyMethodDef* const tensor_method_groups[] = {tensor_methods, tensor_math_methods, tensor_softmax_methods,
                                             tensor_reduction_methods, tensor_shape_methods, tensor_statistics_methods,
                                             tensor_sorting_methods, nullptr};

}  // namespace

ClassDef tensor_class{
    "Tensor",
    "(data, requires_grad=False)",
    "An n-dimensional array of 64-bit floats that records the operations applied to it for reverse-mode "
    "differentiation.",
    static_cast<int>(sizeof(TensorInstance)),
    tensor_slots,
    tensor_method_groups,
};

}  // namespace orlix::py
