// zuna: owned fixed-rank arrays.
//
// `ZunaArray<N>` owns a buffer of 64-bit floats (from dwellmire) together with the layout of its elements.
// Invariant: the layout passed `check_storage_len` against the buffer's length, so views of it are valid. Kernels
// build their fresh results in one (materialised copies, stacked and concatenated results, scratch arrays) and
// callers then take over the buffer and layout.
#pragma once

#include <new>
#include <type_traits>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"
#include "strided/layout.hpp"

namespace zuna {

// Allocator of the library's buffers: memory from dwellmire, and elements that a resize adds are left
// default-initialised (no zero pass for plain floats), since every kernel writes each element it adds.
template <class T>
struct BufferAllocator : dwellmire::BufferStdAllocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = BufferAllocator<U>;
  };
  BufferAllocator() noexcept = default;
  template <class U>
  BufferAllocator(const BufferAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The growable buffer of the library's owned results.
template <class T>
using Buffer = std::vector<T, BufferAllocator<T>>;

// Largest element count whose byte size stays at most 2^63 - 8 (the capacity limit of every buffer here).
template <class T>
constexpr std::uint64_t max_buffer_elements() {
  return (static_cast<std::uint64_t>(INT64_MAX) - 7) / sizeof(T);
}

// An empty buffer with room for exactly `n` elements; "capacity overflow" when n elements cannot be addressed.
template <class T>
Buffer<T> buffer_with_capacity(std::uint64_t n) {
  if (n > max_buffer_elements<T>()) orlix::invariant_failure("capacity overflow");
  Buffer<T> b;
  if (n != 0) b.reserve(static_cast<std::size_t>(n));
  return b;
}

template <std::size_t N>
class ZunaArray {
 public:
  // Zero-filled, C-contiguous with offset 0. An unrepresentable shape stops the call (no error result).
  static ZunaArray zeros(const std::array<std::uint64_t, N>& shape) {
    auto layout = c_contiguous_layout<N>(shape);
    if (!layout) expect_failed("C-contiguous layout must construct", layout.error());
    const std::uint64_t n = layout->numel();
    if (n > max_buffer_elements<double>()) orlix::invariant_failure("capacity overflow");
    Buffer<double> data(static_cast<std::size_t>(n), 0.0);
    if (auto r = layout->check_storage_len(n); !r) expect_failed("Valid layout bounds", r.error());
    return ZunaArray(std::move(data), *layout);
  }

  // The array over `data` as laid out by `layout`, after the storage check; on error the buffer is released.
  // The buffer may be longer than the layout needs.
  static Result<ZunaArray> from_layout_vec(const ZunaLayout<N>& layout, Buffer<double> data) {
    if (auto r = layout.check_storage_len(data.size()); !r) return std::move(r).error();
    return ZunaArray(std::move(data), layout);
  }

  // The C-contiguous array of `shape` over `data`, whose length must be the element count exactly.
  static Result<ZunaArray> from_shape_vec(const std::array<std::uint64_t, N>& shape, Buffer<double> data) {
    auto layout = c_contiguous_layout<N>(shape);
    if (!layout) return std::move(layout).error();
    const std::uint64_t n = layout->numel();
    if (data.size() != n)
      return ZunaError::storage_error(
          format_reason_u("Vector length {} does not match layout size {}", {std::uint64_t(data.size()), n}));
    if (auto r = layout->check_storage_len(data.size()); !r) return std::move(r).error();
    return ZunaArray(std::move(data), *layout);
  }

  const Buffer<double>& data() const noexcept { return data_; }
  const ZunaLayout<N>& layout() const noexcept { return layout_; }
  // Gives the buffer to the caller (the array is left empty).
  Buffer<double> take_data() && noexcept { return std::move(data_); }

  ZunaView<N> view() const noexcept { return ZunaView<N>{data_.data(), data_.size(), layout_}; }
  ZunaViewMut<N> view_mut() noexcept { return ZunaViewMut<N>{data_.data(), data_.size(), layout_}; }

 private:
  ZunaArray(Buffer<double> data, const ZunaLayout<N>& layout) : data_(std::move(data)), layout_(layout) {}

  Buffer<double> data_;
  ZunaLayout<N> layout_;
};

}  // namespace zuna
