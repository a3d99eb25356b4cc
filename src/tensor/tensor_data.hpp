// TensorData: the n-dimensional value every operation reads and produces.
//
// A tensor value is a `Layout` (shape, strides, element offset) over a shared `StorageRef`. Copying one
// (`clone_tensor_data`, or the copy constructor) copies the two small lists and adds a reference on the same
// storage: no element is copied. Writes go through `StorageRef::make_mut`, which copies a shared buffer first,
// so a copy never sees writes made through another.
//
// Every constructor returns a dense row-major layout with offset 0 over a new storage of exactly the shape's
// element count. Views (reshape, broadcast, squeeze, unsqueeze) return other layouts over the same storage; the
// contiguous forms return a dense row-major value with offset 0, sharing the storage when the value already is
// one and copying the addressed elements otherwise.
//
// The value exists for two element types: 64-bit floats (`TensorData`) and `Complex64` pairs
// (`ComplexTensorData`, used by the FFT). They share every rule; real-only constructors are constrained.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "core/dtype.hpp"
#include "core/layout.hpp"
#include "core/shape_vec.hpp"
#include "core/storage.hpp"

namespace orlix {

template <class T>
class BasicTensorData;

using TensorData = BasicTensorData<double>;
using ComplexTensorData = BasicTensorData<Complex64>;

template <class T>
class BasicTensorData {
 public:
  using element_type = T;
  static constexpr bool kReal = std::same_as<T, double>;

  Layout layout;
  StorageRef storage;

  BasicTensorData() = default;
  BasicTensorData(Layout layout_, StorageRef storage_) : layout(std::move(layout_)), storage(std::move(storage_)) {}

  const ShapeVec& shape() const noexcept { return layout.shape; }
  const ShapeVec& strides() const noexcept { return layout.strides; }
  std::uint64_t offset() const noexcept { return layout.offset; }
  std::size_t rank() const noexcept { return layout.rank(); }
  std::uint64_t numel() const noexcept { return layout.numel(); }

  // ---- constructors (each takes over a ShapeVec or growable array it is given) -----------------------------

  static BasicTensorData zeros(ShapeVec shape);
  static BasicTensorData zeros_slice(std::span<const std::uint64_t> shape) { return zeros(ShapeVec(shape)); }
  static BasicTensorData zeros_vec(std::vector<std::uint64_t> shape) { return zeros(ShapeVec(shape)); }
  static BasicTensorData zeros_1d(std::uint64_t n) { return zeros(ShapeVec{n}); }
  static BasicTensorData zeros_2d(std::uint64_t a, std::uint64_t b) { return zeros(ShapeVec{a, b}); }
  static BasicTensorData zeros_3d(std::array<std::uint64_t, 3> s) { return zeros(ShapeVec(s)); }
  static BasicTensorData zeros_4d(std::array<std::uint64_t, 4> s) { return zeros(ShapeVec(s)); }
  static BasicTensorData zeros_5d(std::array<std::uint64_t, 5> s) { return zeros(ShapeVec(s)); }

  static BasicTensorData ones(ShapeVec shape)
    requires kReal;
  static BasicTensorData ones_1d(std::uint64_t n)
    requires kReal
  {
    return ones(ShapeVec{n});
  }
  static BasicTensorData ones_2d(std::uint64_t a, std::uint64_t b)
    requires kReal
  {
    return ones(ShapeVec{a, b});
  }
  static BasicTensorData ones_vec(std::vector<std::uint64_t> shape)
    requires kReal
  {
    return ones(ShapeVec(shape));
  }
  static BasicTensorData full(std::span<const std::uint64_t> shape, double value)
    requires kReal;
  // Shape [1] (rank 1, not rank 0) holding `value`.
  static BasicTensorData scalar(double value)
    requires kReal;

  // Elements left unwritten: for outputs that a kernel writes in full before anyone reads them.
  static BasicTensorData uninit(ShapeVec shape);
  static BasicTensorData uninit_3d(std::array<std::uint64_t, 3> s) { return uninit(ShapeVec(s)); }

  // Copies of `data`, whose length must equal the shape's element count (equality-check failure
  // "data size mismatch for shape", checked before anything is allocated).
  static BasicTensorData from_vec(std::vector<std::uint64_t> shape, std::span<const T> data) {
    return from_vec_shapevec(ShapeVec(shape), data);
  }
  static BasicTensorData from_vec_shapevec(ShapeVec shape, std::span<const T> data);
  static BasicTensorData from_vec_1d(std::uint64_t n, std::span<const T> data) {
    return from_vec_shapevec(ShapeVec{n}, data);
  }
  static BasicTensorData from_vec_2d(std::uint64_t a, std::uint64_t b, std::span<const T> data) {
    return from_vec_shapevec(ShapeVec{a, b}, data);
  }
  static BasicTensorData from_vec_3d(std::array<std::uint64_t, 3> s, std::span<const T> data) {
    return from_vec_shapevec(ShapeVec(s), data);
  }
  static ComplexTensorData from_vec_complex(ShapeVec shape, std::span<const Complex64> data) {
    return ComplexTensorData::from_vec_shapevec(std::move(shape), data);
  }

  // Fills a new tensor of `shape` with fn(i) for each element position i in row-major order.
  template <class F>
  static BasicTensorData from_fn(ShapeVec shape, F&& fn) {
    BasicTensorData t = uninit(std::move(shape));
    std::span<T> out = t.mut_elements();
    for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = fn(i);
    return t;
  }

  // ---- views ---------------------------------------------------------------------------------------------

  // Same elements under a new shape; the source must be dense row-major with an equal element count and ranks
  // 1 to 6 on both sides ("orlix-zuna reshape validation failed").
  BasicTensorData reshape(ShapeVec shape) const;
  BasicTensorData reshape_slice(std::span<const std::uint64_t> shape) const { return reshape(ShapeVec(shape)); }
  BasicTensorData reshape_vec(std::vector<std::uint64_t> shape) const { return reshape(ShapeVec(shape)); }
  BasicTensorData reshape_array5(std::array<std::uint64_t, 5> shape) const { return reshape(ShapeVec(shape)); }

  // Repeats extent-1 and missing leading axes with stride 0 ("orlix-zuna broadcast validation failed").
  BasicTensorData broadcast_to(ShapeVec shape) const;

  BasicTensorData squeeze(std::size_t axis) const;
  BasicTensorData unsqueeze(std::size_t axis) const;

  // ---- contiguous copies ---------------------------------------------------------------------------------

  // Dense row-major with offset 0: this value's storage when it already is so, else a new storage holding the
  // addressed elements in row-major order of the logical indices ("orlix-zuna contiguous materialization
  // failed" for ranks outside 1 to 6 and layouts that do not fit their storage).
  BasicTensorData contiguous() const;
  BasicTensorData contiguous_b() const
    requires kReal;
  BasicTensorData contiguous_complex() const
    requires(!kReal);

  // Read access to the element count of consecutive elements from the offset; the layout must be dense
  // row-major ("as_slice requires contiguous tensor").
  std::span<const T> as_slice() const;

  // Every element of the storage, for writing (copy-on-write). Used by constructors and kernels that own their
  // output; a caller writing through a view must address through the layout.
  std::span<T> mut_elements();
  std::span<const T> storage_elements() const noexcept;
};

// A copy sharing the storage: new shape and stride lists, one more reference on the buffer.
template <class T>
BasicTensorData<T> clone_tensor_data(const BasicTensorData<T>& t) {
  return t;
}

extern template class BasicTensorData<double>;
extern template class BasicTensorData<Complex64>;

}  // namespace orlix
