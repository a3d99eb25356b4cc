// Temporary allocator over the C library, kept until the size-class heaps land.
#include <cstdlib>
#include <cstring>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"

namespace dwellmire {

namespace {
std::size_t effective_align(std::size_t align) { return align < alignof(std::max_align_t) ? alignof(std::max_align_t) : align; }
}  // namespace

void* LocalAllocator::alloc(std::size_t size, std::size_t align) noexcept {
  void* p = nullptr;
  if (posix_memalign(&p, effective_align(align), size == 0 ? 1 : size) != 0) return nullptr;
  return p;
}

void LocalAllocator::dealloc(void* ptr, std::size_t, std::size_t) noexcept { std::free(ptr); }

void* LocalAllocator::realloc(void* ptr, std::size_t size, std::size_t align, std::size_t new_size) noexcept {
  void* p = alloc(new_size, align);
  if (p == nullptr) return nullptr;
  std::memcpy(p, ptr, size < new_size ? size : new_size);
  dealloc(ptr, size, align);
  return p;
}

void* LocalAllocator::alloc_zeroed(std::size_t size, std::size_t align) noexcept {
  void* p = alloc(size, align);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void record_allocation_failed(std::size_t bytes) noexcept { orlix::allocation_failure_abort(bytes); }

}  // namespace dwellmire
