// The layer object pattern: what every layer class of the module shares.
//
// A layer is a Python object whose payload holds its learnable tensors as references to Python `Tensor` objects
// (the very objects its attributes return, `parameters()` lists and optimisers update) and its fixed settings as
// plain fields. A call never keeps native layer state: it clones the parameters' `Var`s under momentary shared
// borrows (a clone shares storage, grad slot and grad_fn), releases the interpreter lock, builds a transient
// core value from the clones, computes, and wraps the result (stripped of history inside no_grad).
//
// A layer class is declared, not written: a payload struct, a table of its tensors, and table rows.
//
//     struct PyLinear {
//       static constexpr ClassDef& kClass = linear_class;
//       Ref weight;
//       Ref bias;   // empty when built with bias=False: reads as None, skipped everywhere
//       static constexpr TensorField<PyLinear> kParameters[] = {{"weight", &PyLinear::weight},
//                                                               {"bias", &PyLinear::bias}};
//     };
//     PyMethodDef methods[] = {fast_method<forward>(...), parameters_method<PyLinear>(doc),
//                              zero_grad_method<PyLinear>(doc), state_dict_method<PyLinear>(doc),
//                              load_state_dict_method<PyLinear>(doc), kMethodEnd};
//     PyGetSetDef getset[] = {field<&PyLinear::weight>("weight", doc), ..., kGetSetEnd};
//     LayerSlots<PyLinear, linear_new> slots(methods, getset);
//     ClassDef linear_class{"Linear", "(in_features, out_features, bias=True)", "Python-exposed Linear layer.",
//                           sizeof(Instance<PyLinear>), slots.slots};
//
// `kParameters` lists the learnable tensors in payload order with their state keys: `parameters()` returns them
// in this order, `zero_grad()` clears their gradients, and, unless the payload also declares `kState` (tensors
// that are saved but not learned, such as running statistics, come after the parameters there), they are what
// `state_dict()` saves and `load_state_dict()` loads.
//
// Composite layers (a feed-forward block holding two Python `Linear` objects) keep references to their
// sub-layers' objects and reach their tensors under momentary shared borrows of those objects:
//     append_parameters(*Shared<PyLinear>::momentary(block.linear1.get()), items);
// Layers that write a tensor back after a call (running statistics) use `set_tensor_value`.
//
// Loading is checked and atomic: every key of the layer found in the dictionary must hold a tensor of the shape
// the layer's tensor has now, and every tensor to be replaced must be free to borrow exclusively; only then is
// any value replaced. Keys the layer does not have are ignored, keys it has but the dictionary lacks leave their
// tensor as it is. A refused load changes nothing: ValueError
//     "<Class>.load_state_dict: '<key>' has shape [5, 7], expected [2, 3]"
// or, for a tensor borrowed elsewhere, PanicException "Already borrowed: ...". The grad slot and grad_fn of a
// replaced tensor stay, and its `Tensor` object keeps its identity.
#pragma once

#include <Python.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "autograd/var.hpp"
#include "python/arguments.hpp"
#include "python/class_type.hpp"
#include "python/fields.hpp"
#include "python/state_dict.hpp"
#include "python/tensor/tensor_object.hpp"
#include "tensor/named_tensors.hpp"

namespace orlix::py {

// One tensor of a layer payload: its key in state dictionaries and the member holding its `Tensor` object.
template <class Payload>
struct TensorField {
  const char* key;
  Ref Payload::*member;
};

template <class Payload>
concept LayerPayload = ClassPayload<Payload>;

// The learnable tensors (`kParameters`; none for a layer without parameters, which declares no table).
template <LayerPayload Payload>
constexpr std::span<const TensorField<Payload>> parameter_fields() {
  if constexpr (requires { Payload::kParameters; }) {
    return Payload::kParameters;
  } else {
    return {};
  }
}

// The tensors `state_dict` saves and `load_state_dict` loads.
template <LayerPayload Payload>
constexpr std::span<const TensorField<Payload>> state_fields() {
  if constexpr (requires { Payload::kState; }) {
    return Payload::kState;
  } else {
    return parameter_fields<Payload>();
  }
}

// ---- tensors held by a payload --------------------------------------------------------------------------------

// A clone of the `Var` of a `Tensor` object the layer holds, under a momentary shared borrow (PanicException
// "Already mutably borrowed: ..." while the object is exclusively borrowed).
orlix::Var clone_tensor(const Ref& tensor);
// The same for an optional tensor (empty Ref: nothing).
std::optional<orlix::Var> clone_optional_tensor(const Ref& tensor);
// Zero-fills the gradient of a held `Tensor` object in place (a shared gradient buffer is copied first, so a
// Tensor read out of the gradient earlier keeps its values); a tensor without grad slot is left alone.
void zero_tensor_grad(const Ref& tensor);
// Replaces the value of a held `Tensor` object under a momentary exclusive borrow (PanicException "Already
// borrowed: ..." while anyone borrows it); its grad slot, grad_fn and identity stay.
void set_tensor_value(const Ref& tensor, orlix::TensorData value);
// A new `Tensor` object holding `value` (a parameter made by the constructor).
Outcome<Ref> new_tensor_object(orlix::Var value);
// The same for an optional value.
Outcome<Ref> new_optional_tensor_object(std::optional<orlix::Var> value);

// The checked, atomic load described above. `fields` lists the tensors and keys; `name` is the class name used in
// the message.
Outcome<void> load_tensor_fields(std::span<const Ref* const> tensors, std::span<const char* const> keys,
                                 const orlix::NamedTensorMap& state, const char* class_name);

// ---- the housekeeping operations, for payloads and for composite layers that reach their sub-layers ---------

// Appends the layer's present parameter objects to `items`, in `kParameters` order.
template <LayerPayload Payload>
void append_parameters(const Payload& layer, std::vector<Ref>& items) {
  for (const TensorField<Payload>& f : parameter_fields<Payload>()) {
    if (const Ref& t = layer.*f.member) items.push_back(Ref::borrow(t.get()));
  }
}

// `parameters()`: a new list of the layer's present parameter objects, in `kParameters` order.
template <LayerPayload Payload>
Ref parameter_list(const Payload& layer) {
  std::vector<Ref> items;
  append_parameters(layer, items);
  return list_from_objects(std::move(items));
}

// `zero_grad()`: clears the gradient of every present parameter, in `kParameters` order.
template <LayerPayload Payload>
void clear_grads(const Payload& layer) {
  for (const TensorField<Payload>& f : parameter_fields<Payload>()) {
    if (const Ref& t = layer.*f.member) zero_tensor_grad(t);
  }
}

// `state_dict()`: the saved tensors' values under their keys (sharing their storage, without history).
template <LayerPayload Payload>
orlix::NamedTensorMap state_of(const Payload& layer) {
  orlix::NamedTensorMap map;
  for (const TensorField<Payload>& f : state_fields<Payload>()) {
    if (const Ref& t = layer.*f.member) orlix::insert_named_tensor(map, f.key, clone_tensor(t).data);
  }
  return map;
}

// `load_state_dict()`.
template <LayerPayload Payload>
Outcome<void> load_state(const Payload& layer, const orlix::NamedTensorMap& state) {
  std::vector<const Ref*> tensors;
  std::vector<const char*> keys;
  for (const TensorField<Payload>& f : state_fields<Payload>()) {
    tensors.push_back(&(layer.*f.member));
    keys.push_back(f.key);
  }
  return load_tensor_fields(tensors, keys, state, Payload::kClass.name);
}

// ---- method bodies and table rows ---------------------------------------------------------------------------

namespace detail {

template <LayerPayload Payload>
Outcome<Ref> parameters_body(PyObject* self) {
  ORLIX_PY_LET(layer, extract_ref<Payload>(self));
  return parameter_list(**layer);
}

template <LayerPayload Payload>
Outcome<Ref> zero_grad_body(PyObject* self) {
  ORLIX_PY_LET(layer, extract_ref<Payload>(self));
  clear_grads(**layer);
  return Ref::borrow(Py_None);
}

template <LayerPayload Payload>
Outcome<Ref> state_dict_body(PyObject* self) {
  ORLIX_PY_LET(layer, extract_ref<Payload>(self));
  return create_py_object(PyStateDict{state_of(**layer)});
}

template <LayerPayload Payload, const char* Param>
Outcome<Ref> load_state_dict_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {Param};
  static const std::string kName = std::string(Payload::kClass.name) + ".load_state_dict";
  static const FunctionSignature kSig{kName.c_str(), kParams, 1, 1};
  Arguments<1> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<Payload>(self));
  ORLIX_PY_LET(state, a.convert(0, extract_ref_StateDict));
  ORLIX_PY_TRY(load_state(**layer, (*state)->map));
  return Ref::borrow(Py_None);
}

template <auto Flag>
Outcome<Ref> train_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using Payload = typename MemberOf<Flag>::payload;
  static constexpr const char* kParams[] = {"mode"};
  static const std::string kName = std::string(Payload::kClass.name) + ".train";
  static const FunctionSignature kSig{kName.c_str(), kParams, 1, 0};
  Arguments<1> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_mut<Payload>(self));
  ORLIX_PY_LET(mode, a.convert_or(0, true, to_bool));
  (**layer).*Flag = *mode;
  return Ref::borrow(Py_None);
}

template <auto Flag>
Outcome<Ref> eval_body(PyObject* self) {
  using Payload = typename MemberOf<Flag>::payload;
  ORLIX_PY_LET(layer, extract_mut<Payload>(self));
  (**layer).*Flag = false;
  return Ref::borrow(Py_None);
}

}  // namespace detail

inline constexpr char kStateDictParam[] = "state_dict";

// `train(mode=True)` and `eval()` of a layer whose payload member `Flag` (a bool) is its training flag: both
// take the exclusive borrow of the object (RuntimeError "Already borrowed" while a call holds it), then set the
// flag; `mode` must be a bool (TypeError naming it, flag unchanged).
template <auto Flag>
constexpr PyMethodDef train_method(const char* doc) {
  return fast_method<detail::train_body<Flag>>("train", doc);
}
template <auto Flag>
constexpr PyMethodDef eval_method(const char* doc) {
  return noarg_method<detail::eval_body<Flag>>("eval", doc);
}

template <LayerPayload Payload>
constexpr PyMethodDef parameters_method(const char* doc) {
  return noarg_method<detail::parameters_body<Payload>>("parameters", doc);
}
template <LayerPayload Payload>
constexpr PyMethodDef zero_grad_method(const char* doc) {
  return noarg_method<detail::zero_grad_body<Payload>>("zero_grad", doc);
}
template <LayerPayload Payload>
constexpr PyMethodDef state_dict_method(const char* doc) {
  return noarg_method<detail::state_dict_body<Payload>>("state_dict", doc);
}
// `Param` names the argument in messages ("state_dict"; a layer whose load ignores the dictionary names it
// "_state_dict").
template <LayerPayload Payload, const char* Param = kStateDictParam>
constexpr PyMethodDef load_state_dict_method(const char* doc) {
  return fast_method<detail::load_state_dict_body<Payload, Param>>("load_state_dict", doc);
}

// The body of a layer's `forward(input)`: binds `input` under the name "<Class>.forward", takes shared borrows of
// the layer and the input (held until `body` returns) and returns `body(layer, input)`.
template <class Payload, class Body>
Outcome<Ref> input_forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body body) {
  static constexpr const char* kInput[] = {"input"};
  static const std::string kName = std::string(Payload::kClass.name) + ".forward";
  static const FunctionSignature kSig{kName.c_str(), kInput, 1, 1};
  Arguments<1> a(kSig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(layer, extract_ref<Payload>(self));
  ORLIX_PY_LET(input, a.convert(0, extract_ref_Tensor));
  return body(**layer, **input);
}

// The type slots of a layer class: its constructor, deallocation, methods and attributes, and the collector's
// slots when the payload lists references (its tensors or sub-layer objects).
template <class Payload, FastBody New>
struct LayerSlots {
  PyType_Slot slots[7];
  LayerSlots(PyMethodDef* methods, PyGetSetDef* getset)
      : slots{{Py_tp_new, reinterpret_cast<void*>(&new_entry<New>)},
              {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<Payload>)},
              {Py_tp_methods, methods},
              {Py_tp_getset, getset},
              {0, nullptr},
              {0, nullptr},
              {0, nullptr}} {
    if constexpr (HoldsReferences<Payload>) {
      const std::array<PyType_Slot, 2> collector = collector_slots<Payload>();
      slots[4] = collector[0];
      slots[5] = collector[1];
    }
  }
};

}  // namespace orlix::py
