#include "tensor/tensor_data.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/failure.hpp"

namespace orlix {

namespace {

// Element count of a shape that sizes a new buffer. A count that does not fit in 64 bits is refused with the
// allocation failure, never wrapped into a smaller buffer than the layout addresses.
std::uint64_t buffer_count(const ShapeVec& shape) {
  std::uint64_t n;
  if (!checked_product(shape.span(), n)) invariant_failure(kStorageAllocationFailed);
  return n;
}

}  // namespace

template <class T>
BasicTensorData<T> BasicTensorData<T>::uninit(ShapeVec shape) {
  const std::uint64_t n = buffer_count(shape);
  StorageRef storage = StorageRef::allocate(n, sizeof(T));
  return BasicTensorData(Layout::contiguous(std::move(shape)), std::move(storage));
}

template <class T>
BasicTensorData<T> BasicTensorData<T>::zeros(ShapeVec shape) {
  // The allocator clears the buffer, and leaves untouched one that comes straight from the system (its pages
  // are zero until first written), so a gradient cell that is never written costs no pass over its memory.
  const std::uint64_t n = buffer_count(shape);
  StorageRef storage = StorageRef::allocate_zeroed(n, sizeof(T));
  return BasicTensorData(Layout::contiguous(std::move(shape)), std::move(storage));
}

template <class T>
BasicTensorData<T> BasicTensorData<T>::ones(ShapeVec shape)
  requires kReal
{
  BasicTensorData t = uninit(std::move(shape));
  std::span<double> out = t.mut_elements();
  std::fill(out.begin(), out.end(), 1.0);
  return t;
}

template <class T>
BasicTensorData<T> BasicTensorData<T>::full(std::span<const std::uint64_t> shape, double value)
  requires kReal
{
  BasicTensorData t = uninit(ShapeVec(shape));
  std::span<double> out = t.mut_elements();
  std::fill(out.begin(), out.end(), value);
  return t;
}

template <class T>
BasicTensorData<T> BasicTensorData<T>::scalar(double value)
  requires kReal
{
  const std::uint64_t one[] = {1};
  return full(one, value);
}

template <class T>
BasicTensorData<T> BasicTensorData<T>::from_vec_shapevec(ShapeVec shape, std::span<const T> data) {
  // The length check comes before any allocation.
  const std::uint64_t n = buffer_count(shape);
  if (n != data.size())
    equality_failure("data size mismatch for shape", std::to_string(n), std::to_string(data.size()));
  BasicTensorData t = uninit(std::move(shape));
  std::span<T> out = t.mut_elements();
  if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), data.data(), out.size() * sizeof(T));
  return t;
}

template <class T>
std::span<T> BasicTensorData<T>::mut_elements() {
  if constexpr (kReal) {
    return storage.make_mut();
  } else {
    return storage.make_mut_complex();
  }
}

template <class T>
std::span<const T> BasicTensorData<T>::storage_elements() const noexcept {
  if constexpr (kReal) {
    return storage.as_f64();
  } else {
    return storage.as_complex();
  }
}

template <class T>
std::span<const T> BasicTensorData<T>::as_slice() const {
  if (!layout.is_dense_row_major()) invariant_failure("as_slice requires contiguous tensor");
  const std::uint64_t n = layout.numel();
  std::uint64_t end;
  if (__builtin_add_overflow(layout.offset, n, &end))
    invariant_failure("slice index starts at " + std::to_string(layout.offset) + " but ends at overflow");
  if (end > storage.len())
    invariant_failure("range end index " + std::to_string(end) + " out of range for slice of length " +
                      std::to_string(storage.len()));
  return storage_elements().subspan(layout.offset, n);
}

template <class T>
BasicTensorData<T> BasicTensorData<T>::squeeze(std::size_t axis) const {
  const std::size_t r = rank();
  if (axis >= r)
    invariant_failure("squeeze: axis " + std::to_string(axis) + " out of bounds for ndim " + std::to_string(r));
  const std::uint64_t extent = layout.shape[axis];
  if (extent != 1)
    equality_failure("squeeze: axis " + std::to_string(axis) + " has size " + std::to_string(extent) +
                         ", expected 1",
                     std::to_string(extent), "1");
  Layout out = layout;
  out.shape.erase(axis);
  out.strides.erase(axis);
  return BasicTensorData(std::move(out), storage);
}

template <class T>
BasicTensorData<T> BasicTensorData<T>::unsqueeze(std::size_t axis) const {
  const std::size_t r = rank();
  if (axis > r)
    invariant_failure("unsqueeze: axis " + std::to_string(axis) + " out of bounds for ndim " + std::to_string(r));
  // The new axis borrows the stride of the axis it is inserted before (or of the last axis when appended), so
  // a dense value stays dense.
  const std::uint64_t stride = axis < r ? layout.strides[axis] : (r > 0 ? layout.strides[r - 1] : 1);
  Layout out = layout;
  out.shape.insert(axis, 1);
  out.strides.insert(axis, stride);
  return BasicTensorData(std::move(out), storage);
}

template class BasicTensorData<double>;
template class BasicTensorData<Complex64>;

}  // namespace orlix
