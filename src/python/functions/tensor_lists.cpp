#include "python/functions/tensor_lists.hpp"

#include "python/arguments.hpp"
#include "python/objects.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {

Outcome<std::vector<Ref>> to_tensor_objects(PyObject* o) {
  return to_sequence<Ref>(o, [](PyObject* item) -> Outcome<Ref> {
    if (!is_tensor(item)) return conversion_error(item, "Tensor");
    return Ref::borrow(item);
  });
}

std::vector<orlix::Var> tensor_values(const std::vector<Ref>& objects) {
  std::vector<orlix::Var> out;
  out.reserve(objects.size());
  for (const Ref& o : objects) {
    const TensorRef borrow = TensorRef::momentary(o.get());
    out.push_back(*borrow);
  }
  return out;
}

Outcome<Ref> tensor_list(std::vector<orlix::Var> values, bool detach) {
  std::vector<Ref> items;
  items.reserve(values.size());
  for (orlix::Var& v : values) {
    ORLIX_PY_LET(item, detach ? wrap_result_Tensor(std::move(v)) : create_py_object_Tensor(std::move(v)));
    items.push_back(std::move(*item));
  }
  return list_from_objects(std::move(items));
}

}  // namespace orlix::py
