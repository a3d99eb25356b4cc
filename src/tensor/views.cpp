// Views (reshape, broadcast) and contiguous copies of tensor values.
#include <string>

#include "base/failure.hpp"
#include "strided/convert.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix {

namespace {

// The addressed elements in row-major order, written straight into a new storage of the source's shape.
template <class T>
BasicTensorData<T> materialized(const BasicTensorData<T>& source) {
  BasicTensorData<T> out = BasicTensorData<T>::uninit(source.shape());
  zuna::materialize_into(source.layout, source.storage_elements(), out.mut_elements())
      .expect("orlix-zuna contiguous materialization failed");
  return out;
}

}  // namespace

template <class T>
BasicTensorData<T> BasicTensorData<T>::reshape(ShapeVec shape) const {
  Layout out = zuna::reshape_layout(layout, shape.span()).expect("orlix-zuna reshape validation failed");
  return BasicTensorData(std::move(out), storage);
}

template <class T>
BasicTensorData<T> BasicTensorData<T>::broadcast_to(ShapeVec shape) const {
  Layout out = zuna::broadcast_layout(layout, shape.span()).expect("orlix-zuna broadcast validation failed");
  return BasicTensorData(std::move(out), storage);
}

template <class T>
BasicTensorData<T> BasicTensorData<T>::contiguous() const {
  // Already dense with offset 0: share the storage, touch no element.
  if (layout.is_dense_row_major() && layout.offset == 0) return *this;
  return materialized(*this);
}

template <class T>
BasicTensorData<T> BasicTensorData<T>::contiguous_b() const
  requires kReal
{
  return contiguous();
}

template <class T>
BasicTensorData<T> BasicTensorData<T>::contiguous_complex() const
  requires(!kReal)
{
  return contiguous();
}

template TensorData TensorData::reshape(ShapeVec) const;
template ComplexTensorData ComplexTensorData::reshape(ShapeVec) const;
template TensorData TensorData::broadcast_to(ShapeVec) const;
template ComplexTensorData ComplexTensorData::broadcast_to(ShapeVec) const;
template TensorData TensorData::contiguous() const;
template ComplexTensorData ComplexTensorData::contiguous() const;
template TensorData TensorData::contiguous_b() const;
template ComplexTensorData ComplexTensorData::contiguous_complex() const;

}  // namespace orlix
