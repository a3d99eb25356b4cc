#include "python/nn/layer.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace orlix::py {

orlix::Var clone_tensor(const Ref& tensor) { return orlix::Var(*Shared<orlix::Var>::momentary(tensor.get())); }

std::optional<orlix::Var> clone_optional_tensor(const Ref& tensor) {
  if (!tensor) return std::nullopt;
  return clone_tensor(tensor);
}

void zero_tensor_grad(const Ref& tensor) {
  auto borrow = Shared<orlix::Var>::momentary(tensor.get());
  if (!borrow->grad) return;
  // The whole storage of the gradient, written through copy-on-write; the cell itself stays, so graph nodes
  // sharing it see the zeros.
  borrow->grad->with_value([](orlix::TensorData& value) {
    std::span<double> all = value.mut_elements();
    std::fill(all.begin(), all.end(), 0.0);
  });
}

void set_tensor_value(const Ref& tensor, orlix::TensorData value) {
  Exclusive<orlix::Var>::momentary(tensor.get())->data = std::move(value);
}

Outcome<Ref> new_tensor_object(orlix::Var value) { return create_py_object_Tensor(std::move(value)); }

Outcome<Ref> new_optional_tensor_object(std::optional<orlix::Var> value) {
  if (!value) return Ref();
  return create_py_object_Tensor(std::move(*value));
}

Outcome<void> load_tensor_fields(std::span<const Ref* const> tensors, std::span<const char* const> keys,
                                 const orlix::NamedTensorMap& state, const char* class_name) {
  // 1. Every value to install, checked against the shape the layer's tensor has now.
  struct Install {
    PyObject* tensor;
    const orlix::TensorData* value;
  };
  std::vector<Install> installs;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Ref& tensor = *tensors[i];
    if (!tensor) continue;  // a tensor the layer was built without: its key is never looked at
    auto it = state.find(std::string_view(keys[i]));
    if (it == state.end()) continue;
    const orlix::ShapeVec current = Shared<orlix::Var>::momentary(tensor.get())->data.shape();
    if (!(it->second.shape() == current)) {
      return value_error(std::string(class_name) + ".load_state_dict: '" + keys[i] + "' has shape " +
                         shape_text(it->second.shape()) + ", expected " + shape_text(current));
    }
    installs.push_back({tensor.get(), &it->second});
  }
  // 2. Every exclusive borrow before any write: a refused one releases those taken and changes nothing.
  std::vector<Exclusive<orlix::Var>> writers;
  writers.reserve(installs.size());
  for (const Install& install : installs) writers.push_back(Exclusive<orlix::Var>::momentary(install.tensor));
  // 3. The values (sharing the dictionary's storage); grad slot and grad_fn stay.
  for (std::size_t i = 0; i < installs.size(); ++i) writers[i]->data = *installs[i].value;
  return {};
}

}  // namespace orlix::py
