// SharedArray: an immutable array shared through an atomic reference count (twiddle tables, radix lists,
// index maps). The count and the elements live in one block, the elements 64-byte aligned: from dwellmire, or
// from 1 MiB on a mapping of its own that is unmapped when the last reference goes (`scratch_block_alloc`), so
// that an evicted table gives its memory back to the system.
// The array is filled once by its builder and never written after it is published; releasing the last
// reference frees the block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "alloc/aligned_vec.hpp"
#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"

namespace ostrel {

template <class T>
class SharedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

  struct alignas(64) Header {
    std::atomic<std::size_t> refs;
    std::size_t len;
  };
  static constexpr std::size_t kMaxLen = ((std::size_t{1} << 62) - sizeof(Header)) / sizeof(T);

 public:
  // Bytes of the block besides the elements.
  static constexpr std::size_t kHeaderBytes = sizeof(Header);

  SharedArray() noexcept = default;
  SharedArray(const SharedArray& o) noexcept : h_(o.h_) {
    if (h_) h_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedArray(SharedArray&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  SharedArray& operator=(SharedArray o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~SharedArray() { release(); }

  // A new array of `len` elements filled by fill(T* elements); "capacity overflow" when the byte size does not
  // fit. The length follows the caller's input (a transform length), so a block that cannot be had fails the
  // call ("memory allocation of <bytes> bytes failed") instead of ending the process; a failure inside fill()
  // frees the block.
  template <class Fill>
  static SharedArray build(std::size_t len, Fill&& fill) {
    if (len > kMaxLen) dwellmire::detail::capacity_overflow();
    const std::size_t bytes = sizeof(Header) + len * sizeof(T);
    void* mem = dwellmire::scratch_block_alloc(bytes, alignof(Header), false);
    if (mem == nullptr) orlix::buffer_allocation_failure(bytes);
    SharedArray a;
    a.h_ = ::new (mem) Header{{1}, len};
    fill(a.elements());
    return a;
  }

  explicit operator bool() const noexcept { return h_ != nullptr; }
  const T* data() const noexcept { return h_ ? const_cast<SharedArray*>(this)->elements() : nullptr; }
  std::size_t size() const noexcept { return h_ ? h_->len : 0; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size(); }
  // Number of references (for tests).
  std::size_t use_count() const noexcept { return h_ ? h_->refs.load(std::memory_order_acquire) : 0; }
  bool same_as(const SharedArray& o) const noexcept { return h_ == o.h_; }

 private:
  T* elements() noexcept { return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(h_) + sizeof(Header)); }
  void release() noexcept {
    if (h_ && h_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      const std::size_t bytes = sizeof(Header) + h_->len * sizeof(T);
      h_->~Header();
      dwellmire::scratch_block_free(h_, bytes, alignof(Header));
    }
    h_ = nullptr;
  }

  Header* h_ = nullptr;
};

}  // namespace ostrel
