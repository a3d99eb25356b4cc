// Reading and rewriting the gradients of parameter tensors, shared by the gradient-clipping functions and the
// optimisers' clip_grad_norm.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "autograd/var.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {

// The gradient cell of a parameter (null without one), read under a momentary shared borrow.
inline Arc<GradCell> grad_cell_of(PyObject* parameter) {
  const TensorRef t = TensorRef::momentary(parameter);
  return t->grad;
}

// Applies `f` to every element of the cell's value, in place (copy-on-write: a gradient read out earlier keeps its
// values).
template <class F>
void map_in_place(GradCell& cell, F&& f) {
  cell.with_value([&](orlix::TensorData& v) {
    if (v.numel() == 0) return;
    if (v.rank() >= 1 && v.layout.is_dense_row_major()) {
      const std::span<double> all = v.storage.make_mut();
      for (std::uint64_t i = 0; i < v.numel(); ++i) all[v.offset() + i] = f(all[v.offset() + i]);
      return;
    }
    // Another layout (a value without axes, a view given as a seed): its dense copy takes its place.
    orlix::TensorData d = v.rank() == 0 ? orlix::TensorData::from_vec_shapevec(
                                              orlix::ShapeVec{}, v.storage_elements().subspan(v.offset(), 1))
                                        : v.contiguous();
    std::span<double> all = d.storage.make_mut();
    for (std::uint64_t i = 0; i < d.numel(); ++i) all[d.offset() + i] = f(all[d.offset() + i]);
    v = std::move(d);
  });
}

}  // namespace orlix::py
