// Views (reshape, broadcast) and contiguous copies of tensor values.
#include <string>

#include "base/failure.hpp"
#include "tensor/detail/zuna_bridge.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix {

namespace {

template <class T>
BasicTensorData<T> materialized(const BasicTensorData<T>& source) {
  const std::span<const T> elements = source.storage_elements();
  auto buffer = detail::materialize_contiguous<T>(source.layout, elements.data(), elements.size())
                    .expect("orlix-zuna contiguous materialization failed");
  return BasicTensorData<T>::from_vec_shapevec(source.shape(), std::span<const T>(buffer.data(), buffer.size()));
}

}  // namespace

template <class T>
BasicTensorData<T> BasicTensorData<T>::reshape(ShapeVec shape) const {
  Layout out = detail::reshape_layout(layout, shape.span()).expect("orlix-zuna reshape validation failed");
  return BasicTensorData(std::move(out), storage);
}

template <class T>
BasicTensorData<T> BasicTensorData<T>::broadcast_to(ShapeVec shape) const {
  Layout out = detail::broadcast_layout(layout, shape.span()).expect("orlix-zuna broadcast validation failed");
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
  if (layout.is_dense_row_major() && layout.offset == 0) return *this;
  return materialized(*this);
}

template <class T>
BasicTensorData<T> BasicTensorData<T>::contiguous_complex() const
  requires(!kReal)
{
  if (layout.is_dense_row_major() && layout.offset == 0) return *this;
  return materialized(*this);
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
