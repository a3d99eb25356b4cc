// Composite layers: layers whose parameters live in sub-layer objects of the module's own classes (a feed-forward
// block's two `Linear` objects, a transformer layer's norms, attentions and feed-forward block).
//
// A composite payload lists its sub-layers in declaration order, each as the member holding the object and the
// sub-layer's payload type:
//
//     struct PyFeedForward {
//       Ref linear1, linear2;
//       static constexpr std::tuple kSubLayers{SubLayer<&PyFeedForward::linear1, PyLinear>{},
//                                              SubLayer<&PyFeedForward::linear2, PyLinear>{}};
//     };
//
// A stack holds a list of layers of one class instead:
//
//     struct PyStack {
//       std::vector<Ref> layers;
//       using layer_payload = PyTransformerEncoderLayer;
//       static constexpr auto kLayerList = &PyStack::layers;
//     };
//
// Its parameter list is the concatenation of its sub-layers' lists, and clearing its gradients clears theirs, in
// that order; each sub-layer object is borrowed shared only for its own step (a sub-layer found exclusively
// borrowed fails with PanicException "Already mutably borrowed: ..."). Sub-layers may be composites themselves.
#pragma once

#include <concepts>
#include <tuple>
#include <utility>
#include <vector>

#include "python/nn/layer.hpp"

namespace orlix::py {

template <auto Member, class Sub>
struct SubLayer {
  using payload = Sub;
  template <class Payload>
  static PyObject* object(const Payload& layer) {
    return (layer.*Member).get();
  }
};

template <class Payload>
concept StackPayload = requires(const Payload& p) {
  typename Payload::layer_payload;
  { p.*Payload::kLayerList } -> std::convertible_to<const std::vector<Ref>&>;
};

template <class Payload>
concept CompositePayload = requires { Payload::kSubLayers; } || StackPayload<Payload>;

// Runs f(sub-layer payload) for each sub-layer in order, each under a momentary shared borrow.
template <CompositePayload Payload, class F>
void for_each_sub_layer(const Payload& layer, F&& f) {
  if constexpr (StackPayload<Payload>) {
    using Sub = typename Payload::layer_payload;
    for (const Ref& object : layer.*Payload::kLayerList) f(*Shared<Sub>::momentary(object.get()));
  } else {
    std::apply(
        [&](auto... sub) {
          auto visit = [&](auto s) {
            using Sub = typename decltype(s)::payload;
            const Shared<Sub> borrow = Shared<Sub>::momentary(decltype(s)::object(layer));
            f(*borrow);
          };
          (visit(sub), ...);
        },
        Payload::kSubLayers);
  }
}

// The parameters of a layer, plain or composite, appended in order.
template <class Payload>
void append_layer_parameters(const Payload& layer, std::vector<Ref>& items) {
  if constexpr (CompositePayload<Payload>) {
    for_each_sub_layer(layer, [&](const auto& sub) { append_layer_parameters(sub, items); });
  } else {
    append_parameters(layer, items);
  }
}

// Clears the gradients of a layer, plain or composite, in parameter order.
template <class Payload>
void clear_layer_grads(const Payload& layer) {
  if constexpr (CompositePayload<Payload>) {
    for_each_sub_layer(layer, [&](const auto& sub) { clear_layer_grads(sub); });
  } else {
    clear_grads(layer);
  }
}

namespace detail {

template <CompositePayload Payload>
Outcome<Ref> composite_parameters_body(PyObject* self) {
  ORLIX_PY_LET(layer, extract_ref<Payload>(self));
  std::vector<Ref> items;
  append_layer_parameters(**layer, items);
  return list_from_objects(std::move(items));
}

template <CompositePayload Payload>
Outcome<Ref> composite_zero_grad_body(PyObject* self) {
  ORLIX_PY_LET(layer, extract_ref<Payload>(self));
  clear_layer_grads(**layer);
  return Ref::borrow(Py_None);
}

}  // namespace detail

template <CompositePayload Payload>
constexpr PyMethodDef composite_parameters_method(const char* doc) {
  return noarg_method<detail::composite_parameters_body<Payload>>("parameters", doc);
}
template <CompositePayload Payload>
constexpr PyMethodDef composite_zero_grad_method(const char* doc) {
  return noarg_method<detail::composite_zero_grad_body<Payload>>("zero_grad", doc);
}

}  // namespace orlix::py
