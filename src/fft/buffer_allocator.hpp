// BufferAllocator: the standard-allocator adaptor for containers whose length follows the caller's input (work
// vectors of a transform length). Like dwellmire::StdAllocator it allocates through dwellmire, but a block that
// cannot be had fails the call ("memory allocation of <bytes> bytes failed") instead of ending the process.
#pragma once

#include <cstddef>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"

namespace ostrel {

template <class T>
struct BufferAllocator {
  using value_type = T;
  BufferAllocator() noexcept = default;
  template <class U>
  BufferAllocator(const BufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > (static_cast<std::size_t>(-1) >> 1) / sizeof(T)) dwellmire::detail::capacity_overflow();
    void* p = dwellmire::LocalAllocator::alloc(n * sizeof(T), alignof(T));
    if (p == nullptr) orlix::buffer_allocation_failure(n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { dwellmire::LocalAllocator::dealloc(p, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const BufferAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace ostrel
