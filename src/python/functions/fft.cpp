// The one-dimensional FFT from Python: the class ComplexTensor (the complex result of fft; four read-only
// properties and its text form, no constructor) and the functions fft, ifft and fft_energy.
//
// fft(input: Tensor) -> ComplexTensor, ifft(input: ComplexTensor) -> Tensor and fft_energy(input: Tensor) ->
// Tensor of shape [1]; the transforms run with the interpreter lock released and record the nodes "fft_1d",
// "ifft_1d" and "fft_energy" under the recording rule. fft's result is built without the no-grad detach (it has
// no slot to detach when recording is off); ifft's and fft_energy's results take it.
#include <span>
#include <vector>

#include "autograd/ops/nn/fft.hpp"
#include "ops/fft.hpp"
#include "python/arguments.hpp"
#include "python/objects.hpp"
#include "python/tables.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

using orlix_autograd::ComplexVar;
using ComplexRef = Shared<ComplexVar>;

Outcome<ComplexRef> extract_ref_ComplexTensor(PyObject* object) {
  return extract_ref<ComplexVar>(object, complex_tensor_class);
}

// ---- ComplexTensor --------------------------------------------------------------------------------------------

Outcome<Ref> get_shape(PyObject* self) {
  ORLIX_PY_LET(c, extract_ref_ComplexTensor(self));
  std::vector<Ref> items;
  for (std::uint64_t e : (*c)->data.shape()) items.push_back(py_int(e));
  return list_from_objects(std::move(items));
}

// The row-major values, each turned into one list item by item(value) (a new reference, or null with the Python
// error set). The list is filled in place from the tensor's values (no native copy of them when they are
// contiguous). A list or item the interpreter cannot make is its own MemoryError, raised as such: the tensor is
// untouched and the program can go on (the list made so far is released).
template <class Item>
Outcome<Ref> value_list(PyObject* self, Item&& item) {
  ORLIX_PY_LET(c, extract_ref_ComplexTensor(self));
  const orlix::ComplexTensorData values = (*c)->data.contiguous_complex();
  const std::span<const Complex64> s = values.as_slice();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(s.size())));
  if (!list) return Error::fetch();
  for (std::size_t i = 0; i < s.size(); ++i) {
    PyObject* o = item(s[i]);
    if (o == nullptr) return Error::fetch();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list;
}

Outcome<Ref> get_data(PyObject* self) {
  return value_list(self, [](const Complex64& v) -> PyObject* {
    PyObject* re = PyFloat_FromDouble(v.re);
    if (re == nullptr) return nullptr;
    PyObject* im = PyFloat_FromDouble(v.im);
    if (im == nullptr) {
      Py_DECREF(re);
      return nullptr;
    }
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) {
      Py_DECREF(re);
      Py_DECREF(im);
      return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, re);
    PyTuple_SET_ITEM(pair, 1, im);
    return pair;
  });
}
Outcome<Ref> get_real(PyObject* self) {
  return value_list(self, [](const Complex64& v) { return PyFloat_FromDouble(v.re); });
}
Outcome<Ref> get_imag(PyObject* self) {
  return value_list(self, [](const Complex64& v) { return PyFloat_FromDouble(v.im); });
}

PyObject* complex_tensor_repr(PyObject* self) noexcept {
  return call_boundary([&]() -> Outcome<Ref> {
    ORLIX_PY_LET(c, extract_ref_ComplexTensor(self));
    return py_str("ComplexTensor(shape=" + shape_text((*c)->data.shape()) + ")");
  });
}

PyGetSetDef complex_tensor_getset[] = {
    {"shape", getter_entry<get_shape>, nullptr, "Extents of the axes, as a new list of ints.", nullptr},
    {"data", getter_entry<get_data>, nullptr, "The values as a new list of (real, imaginary) tuples, row-major.",
     nullptr},
    {"real", getter_entry<get_real>, nullptr, "The real parts as a new list of floats, row-major.", nullptr},
    {"imag", getter_entry<get_imag>, nullptr, "The imaginary parts as a new list of floats, row-major.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot complex_tensor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<ComplexVar>)},
    {Py_tp_repr, reinterpret_cast<void*>(&complex_tensor_repr)},
    {Py_tp_getset, complex_tensor_getset},
    {0, nullptr},
};

// ---- functions ----------------------------------------------------------------------------------------------

constexpr const char* kInput[] = {"input"};
constexpr FunctionSignature kFft{"fft", kInput, 1, 1};
constexpr FunctionSignature kIfft{"ifft", kInput, 1, 1};
constexpr FunctionSignature kFftEnergy{"fft_energy", kInput, 1, 1};

Outcome<Ref> fft(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kFft);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  ComplexVar result = run_unlocked([&] { return orlix_autograd::fft(**input); });
  return create_object(complex_tensor_class, std::move(result));
}

Outcome<Ref> ifft(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kIfft);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_ComplexTensor));
  return wrap_result_Tensor(run_unlocked([&] { return orlix_autograd::ifft(**input); }));
}

Outcome<Ref> fft_energy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kFftEnergy);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  return wrap_result_Tensor(run_unlocked([&] { return orlix_autograd::fft_energy(**input); }));
}

}  // namespace

PyMethodDef fft_functions[] = {
    fast_method<fft>("fft", "fft(input)\n--\n\nOstrel-backed 1-D FFT."),
    fast_method<ifft>("ifft", "ifft(input)\n--\n\nOstrel-backed 1-D inverse FFT."),
    fast_method<fft_energy>("fft_energy",
                            "fft_energy(input)\n--\n\nSum of squared FFT magnitudes with gradient to the real input."),
    {nullptr, nullptr, 0, nullptr},
};

ClassDef complex_tensor_class{
    "ComplexTensor",
    nullptr,
    "Python-exposed complex tensor returned by FFT operations.",
    static_cast<int>(sizeof(Instance<ComplexVar>)),
    complex_tensor_slots,
};

}  // namespace orlix::py
