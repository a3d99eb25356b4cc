// The Python `Tensor` object: one `Var` (value, optional grad slot, optional grad_fn) behind a borrow flag.
//
// Everything that hands tensors between Python and the native layers goes through here:
//   extract_ref_Tensor / extract_mut_Tensor   argument or receiver, shared or exclusive borrow (borrow.hpp)
//   extract_tensor_value                       a clone of the Var under a momentary shared borrow
//   create_py_object_Tensor                    moves a Var into a new object (no element copy), flag 0
//   detach_if_no_grad                          strips grad slot and grad_fn while the thread is inside no_grad
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "autograd/grad_mode.hpp"
#include "autograd/var.hpp"
#include "python/arguments.hpp"
#include "python/class_type.hpp"
#include "python/tables.hpp"

namespace orlix::py {

using TensorInstance = Instance<orlix::Var>;
using TensorRef = Shared<orlix::Var>;
using TensorMut = Exclusive<orlix::Var>;

inline Outcome<TensorRef> extract_ref_Tensor(PyObject* object) { return extract_ref<orlix::Var>(object, tensor_class); }
inline Outcome<TensorMut> extract_mut_Tensor(PyObject* object) { return extract_mut<orlix::Var>(object, tensor_class); }
inline bool is_tensor(PyObject* object) { return is_instance(object, tensor_class); }

// The number of a non-Tensor right operand of an arithmetic slot; empty (and no error) when the object does not
// convert to a float (TypeError), so the slot answers "not implemented" and the interpreter reports its own
// TypeError. Other conversion errors propagate.
Outcome<std::optional<double>> scalar_operand(PyObject* object);

// extract_tensor_list: the `Tensor` objects of a sequence argument, one new reference each, identities kept and
// nothing borrowed. Refused for a str, a non-sequence or any item that is not a Tensor.
inline Outcome<std::vector<Ref>> extract_tensor_list(PyObject* o) {
  return to_sequence<Ref>(o, [](PyObject* item) -> Outcome<Ref> {
    if (!is_tensor(item)) return conversion_error(item, "Tensor");
    return Ref::borrow(item);
  });
}

// A clone of the object's Var (storage, grad slot and grad_fn shared), taken under a momentary shared borrow.
Outcome<orlix::Var> extract_tensor_value(PyObject* object);

inline Outcome<Ref> create_py_object_Tensor(orlix::Var value) { return create_object(tensor_class, std::move(value)); }

// Drops the grad slot and grad_fn when the calling thread's no_grad depth is non-zero; keeps the data.
orlix::Var detach_if_no_grad(orlix::Var value);

// The result of an operation as a new Tensor: detached as above (read after the lock was taken back), then moved
// into the object. The same as create_py_object_Tensor(detach_if_no_grad(...)) without the intermediate moves.
inline Outcome<Ref> wrap_result_Tensor(orlix::Var&& result) {
  if (orlix::no_grad_depth() != 0) {
    result.grad = nullptr;
    result.grad_fn = nullptr;
  }
  return create_object(tensor_class, std::move(result));
}

// A Var without grad slot and grad_fn over (a copy of) `data`.
orlix::Var plain_var(orlix::TensorData data);

// The Var with a fresh zero-filled grad slot of its shape when `requires_grad`.
orlix::Var leaf_var(orlix::TensorData data, bool requires_grad);

// "[2, 3]".
std::string shape_text(const orlix::ShapeVec& shape);

}  // namespace orlix::py
