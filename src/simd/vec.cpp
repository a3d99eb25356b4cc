#include "simd/vec.hpp"

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"

namespace tavrel {

namespace {
// Placeholder address of an empty vector: aligned, non-null, never dereferenced.
alignas(64) double g_empty_placeholder[1];
}  // namespace

SimdVec SimdVec::with_capacity(std::uint64_t n) {
  SimdVec v;
  v.align = 64;
  if (n == 0) {
    v.data = g_empty_placeholder;
    return v;
  }
  if (n > (std::uint64_t{1} << 61) - 1) orlix::invariant_failure("Capacity overflow");
  const std::uint64_t bytes = 8 * n;
  if (bytes >= (std::uint64_t{1} << 63) - 63) {
    orlix::invariant_failure("align is power-of-2, size validated by checked_mul");
  }
  const std::uint64_t request = bytes < 64 ? 64 : bytes;
  void* p = dwellmire::LocalAllocator::alloc(request, 64);
  if (p == nullptr) orlix::buffer_allocation_failure(bytes);  // sized by the product: fail the call only
  v.data = static_cast<double*>(p);
  v.capacity = n;
  return v;
}

void SimdVec::release() noexcept {
  if (data == nullptr || capacity == 0) return;
  double* block = data;
  const std::uint64_t cap = capacity;
  data = nullptr;
  len = 0;
  capacity = 0;
  // The block was obtained as max(64, 8 * capacity) bytes; hand the same size back.
  const std::uint64_t bytes = 8 * cap < 64 ? 64 : 8 * cap;
  dwellmire::LocalAllocator::dealloc(block, bytes, align);
}

}  // namespace tavrel
