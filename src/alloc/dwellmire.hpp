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

// Runs the periodic sweep of the calling thread's heap now (idle worker threads call it before they park):
// remote frees are taken back, emptied pages filed for reuse and empty segments beyond the third released.
// False, and nothing done, when the thread has no live heap or its heap is already inside a slow operation.
bool collect_thread_heap() noexcept;

// Whether the calling thread has a live heap (it made a small allocation and has not begun to exit).
bool has_thread_heap() noexcept;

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

// Standard-allocator adaptor for buffers whose size follows the caller's input (scratch of kernels, copies, sort
// counts): a failed allocation stops the call with the failure "memory allocation of <bytes> bytes failed"
// (`buffer_failed`), which unwinds like any other failure, so the process and every tensor stay intact. Only
// small records of fixed size keep `StdAllocator`, whose failure ends the process.
template <class T>
struct BufferStdAllocator {
  using value_type = T;
  BufferStdAllocator() noexcept = default;
  template <class U>
  BufferStdAllocator(const BufferStdAllocator<U>&) noexcept {}

  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n) noexcept {
    LocalAllocator::dealloc(p, n * sizeof(T), alignof(T));
  }
  template <class U>
  bool operator==(const BufferStdAllocator<U>&) const noexcept { return true; }
};

// Writes "memory allocation of <bytes> bytes failed" to standard error and ends the process.
[[noreturn]] void record_allocation_failed(std::size_t bytes) noexcept;
// Stops the call with the failure "memory allocation of <bytes> bytes failed" (orlix::buffer_allocation_failure).
[[noreturn]] void buffer_failed(std::size_t bytes);

namespace detail {
// Raises the invariant failure "capacity overflow".
[[noreturn]] void capacity_overflow();
}  // namespace detail

template <class T>
T* StdAllocator<T>::allocate(std::size_t n) {
  if (n > (static_cast<std::size_t>(-1) >> 1) / sizeof(T)) detail::capacity_overflow();
  void* p = LocalAllocator::alloc(n * sizeof(T), alignof(T));
  if (p == nullptr) record_allocation_failed(n * sizeof(T));
  return static_cast<T*>(p);
}

template <class T>
T* BufferStdAllocator<T>::allocate(std::size_t n) {
  if (n > (static_cast<std::size_t>(-1) >> 1) / sizeof(T)) detail::capacity_overflow();
  void* p = LocalAllocator::alloc(n * sizeof(T), alignof(T));
  if (p == nullptr) buffer_failed(n * sizeof(T));
  return static_cast<T*>(p);
}

}  // namespace dwellmire
