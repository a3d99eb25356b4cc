// AlignedVec: a growable scratch buffer whose storage starts on a 64-byte boundary, for vector kernels (FFT
// buffers of complex numbers, kernel scratch). A plain length-and-capacity vector over dwellmire: storage is
// capacity x sizeof(T) bytes with alignment 64, obtained and returned with exactly that size and alignment.
//
// Growth doubles the capacity, and dwellmire keeps a block in place while the larger size still fits it, so
// a buffer reused across calls reaches its working size after a few reallocations and then never allocates.
// Elements are trivially copyable values (they are moved by byte copies and never destroyed).
//
// Storage of kDirectBlockBytes or more is a mapping of its own, made for it and unmapped when it is freed
// (`scratch_block_alloc`): these buffers (and the FFT tables, which use the same blocks) are sized by a transform
// length, and a freed one is rarely wanted again at the same size, so it goes back to the system at once instead
// of waiting in the allocator's pool of freed large mappings, where it would stay resident. The allocator's own
// behaviour is unchanged for every other caller.
//
// The size follows the caller's input, so storage that cannot be had fails the call with "memory allocation of
// <bytes> bytes failed" (`buffer_failed`); the vector keeps its old storage and contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "alloc/dwellmire.hpp"

namespace dwellmire {

namespace detail {
// Raises "AlignedVec: invalid layout: LayoutError".
[[noreturn]] void aligned_vec_invalid_layout();
}  // namespace detail

// Blocks from this size on are mappings of their own (see above).
inline constexpr std::size_t kDirectBlockBytes = std::size_t{1} << 20;

// A block of `bytes` (> 0) aligned to `align` (a power of two up to 4096): from dwellmire below
// kDirectBlockBytes, otherwise a fresh zero-filled mapping. `zeroed` asks for zero bytes (a fresh mapping is).
// Null when memory cannot be had.
void* scratch_block_alloc(std::size_t bytes, std::size_t align, bool zeroed) noexcept;
// Frees a block of scratch_block_alloc with the same size and alignment.
void scratch_block_free(void* ptr, std::size_t bytes, std::size_t align) noexcept;

template <class T>
class AlignedVec {
  static_assert(std::is_trivially_copyable_v<T>, "AlignedVec holds plain values");

 public:
  static constexpr std::size_t kAlign = 64;
  // The byte size must stay at or below 2^63 - 64 so that a 64-aligned layout of it exists.
  static constexpr std::size_t kMaxCapacity = ((std::size_t{1} << 63) - kAlign) / sizeof(T);

  AlignedVec() noexcept = default;
  AlignedVec(const AlignedVec&) = delete;
  AlignedVec& operator=(const AlignedVec&) = delete;
  AlignedVec(AlignedVec&& other) noexcept : ptr_(other.ptr_), len_(other.len_), capacity_(other.capacity_) {
    other.ptr_ = nullptr;
    other.len_ = other.capacity_ = 0;
  }
  AlignedVec& operator=(AlignedVec&& other) noexcept {
    if (this != &other) {
      release();
      ptr_ = other.ptr_;
      len_ = other.len_;
      capacity_ = other.capacity_;
      other.ptr_ = nullptr;
      other.len_ = other.capacity_ = 0;
    }
    return *this;
  }
  ~AlignedVec() { release(); }

  // Length 0 and capacity n; n = 0 allocates nothing.
  static AlignedVec with_capacity(std::size_t n) {
    AlignedVec v;
    if (n == 0) return v;
    if (n > kMaxCapacity) detail::aligned_vec_invalid_layout();
    void* p = scratch_block_alloc(n * sizeof(T), kAlign, false);
    if (p == nullptr) buffer_failed(n * sizeof(T));
    v.ptr_ = static_cast<T*>(p);
    v.capacity_ = n;
    return v;
  }

  // Makes the storage hold exactly n elements (n above the current capacity), keeping the first `len`. When the
  // storage cannot be had the call fails and the vector is unchanged.
  void set_capacity(std::size_t n) {
    if (n > kMaxCapacity || capacity_ > kMaxCapacity) detail::aligned_vec_invalid_layout();
    const std::size_t bytes = n * sizeof(T);
    const std::size_t old_bytes = capacity_ * sizeof(T);
    void* p = nullptr;
    if (capacity_ != 0 && bytes < kDirectBlockBytes) {
      p = LocalAllocator::realloc(ptr_, old_bytes, kAlign, bytes);  // both small: dwellmire's blocks
    } else {
      p = scratch_block_alloc(bytes, kAlign, false);
      if (p != nullptr && capacity_ != 0) {
        std::memcpy(p, static_cast<const void*>(ptr_), len_ * sizeof(T));
        scratch_block_free(ptr_, old_bytes, kAlign);
      }
    }
    if (p == nullptr) buffer_failed(bytes);
    ptr_ = static_cast<T*>(p);
    capacity_ = n;
  }

  // Frees the storage: length and capacity 0.
  void release_storage() noexcept { release(); }

  // Makes `len` at least n with the new elements zero; never shrinks.
  void resize_zeroed(std::size_t n) {
    resize_zeroed_by(n, [](T* first, std::size_t count) {
      std::memset(static_cast<void*>(first), 0, count * sizeof(T));
    });
  }

  // The same, with the new elements [size(), n) set to zero by zero(first, count): for a caller that spreads
  // the zeroing (the first touch of fresh pages) of a large growth over several threads.
  template <class Zero>
  void resize_zeroed_by(std::size_t n, const Zero& zero) {
    if (n <= len_) return;
    if (n > capacity_) set_capacity(2 * capacity_ > n ? 2 * capacity_ : n);
    zero(ptr_ + len_, n - len_);
    len_ = n;
  }

  T* data() noexcept { return ptr_; }
  const T* data() const noexcept { return ptr_; }
  std::size_t size() const noexcept { return len_; }
  std::size_t capacity() const noexcept { return capacity_; }
  T& operator[](std::size_t i) noexcept { return ptr_[i]; }
  const T& operator[](std::size_t i) const noexcept { return ptr_[i]; }
  T* begin() noexcept { return ptr_; }
  T* end() noexcept { return ptr_ + len_; }

 private:
  void release() noexcept {
    if (capacity_ != 0) scratch_block_free(ptr_, capacity_ * sizeof(T), kAlign);
    ptr_ = nullptr;
    len_ = capacity_ = 0;
  }

  T* ptr_ = nullptr;
  std::size_t len_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace dwellmire
