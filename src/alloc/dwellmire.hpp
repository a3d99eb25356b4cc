// dwellmire: the allocator behind every native allocation of pyorlix.
//
// Four entry points serve the whole system: `alloc`, `dealloc`, `realloc` and `alloc_zeroed`. A request is a
// byte size and a power-of-two alignment; the same pair is given back on `dealloc`. Exhaustion is reported
// only by returning null. Python objects come from the interpreter's allocator, and the process-wide malloc
// and operator new stay untouched: libraries that free what they did not allocate through us keep working.
#pragma once

#include <cstddef>
#include <new>

namespace dwellmire {

struct LocalAllocator {
  // A block of at least `size` bytes aligned to `align` (a power of two), or null when memory is exhausted.
  static void* alloc(std::size_t size, std::size_t align) noexcept;
  // Returns a block obtained with the same `size` and `align`.
  static void dealloc(void* ptr, std::size_t size, std::size_t align) noexcept;
  // Resizes a block obtained with (`size`, `align`) to `new_size`, keeping the first min(size, new_size) bytes.
  // Null when memory is exhausted; the old block is then still valid.
  static void* realloc(void* ptr, std::size_t size, std::size_t align, std::size_t new_size) noexcept;
  // Like `alloc`, with every byte zero.
  static void* alloc_zeroed(std::size_t size, std::size_t align) noexcept;
};

// Standard-allocator adaptor so that containers of the native layers allocate through dwellmire.
// A failed allocation is a record that cannot be allocated: the process ends with the allocation report.
template <class T>
struct StdAllocator {
  using value_type = T;
  StdAllocator() noexcept = default;
  template <class U>
  StdAllocator(const StdAllocator<U>&) noexcept {}

  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n) noexcept {
    LocalAllocator::dealloc(p, n * sizeof(T), alignof(T));
  }
  template <class U>
  bool operator==(const StdAllocator<U>&) const noexcept { return true; }
};

[[noreturn]] void record_allocation_failed(std::size_t bytes) noexcept;

template <class T>
T* StdAllocator<T>::allocate(std::size_t n) {
  if (n > static_cast<std::size_t>(-1) / sizeof(T)) record_allocation_failed(static_cast<std::size_t>(-1));
  void* p = LocalAllocator::alloc(n * sizeof(T), alignof(T));
  if (p == nullptr) record_allocation_failed(n * sizeof(T));
  return static_cast<T*>(p);
}

}  // namespace dwellmire
