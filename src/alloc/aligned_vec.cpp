#include "alloc/aligned_vec.hpp"

#include <cstring>

#include "base/failure.hpp"
#include "platform/vmem.hpp"

namespace dwellmire::detail {

void aligned_vec_invalid_layout() { orlix::expectation_failure("AlignedVec: invalid layout", "LayoutError"); }

}  // namespace dwellmire::detail

namespace dwellmire::detail {

void capacity_overflow() { orlix::invariant_failure("capacity overflow"); }

}  // namespace dwellmire::detail

namespace dwellmire {

namespace {
// Mappings from this size on are offered huge pages, as the allocator does for its own large mappings.
constexpr std::size_t kHugePageMinimum = std::size_t{4} << 20;

std::size_t mapping_bytes(std::size_t bytes) noexcept {
  const std::size_t page = orlix::platform::page_size();
  return (bytes + page - 1) / page * page;
}
}  // namespace

void* scratch_block_alloc(std::size_t bytes, std::size_t align, bool zeroed) noexcept {
  if (bytes < kDirectBlockBytes) {
    return zeroed ? LocalAllocator::alloc_zeroed(bytes, align) : LocalAllocator::alloc(bytes, align);
  }
  if (align > orlix::platform::page_size() || bytes > (std::size_t{1} << 62)) return nullptr;
  const std::size_t length = mapping_bytes(bytes);
  void* p = orlix::platform::vmem_reserve(length);  // zero-filled: `zeroed` needs nothing more
  if (p != nullptr && length >= kHugePageMinimum) (void)orlix::platform::vmem_hugepage_hint(p, length);
  return p;
}

void scratch_block_free(void* ptr, std::size_t bytes, std::size_t align) noexcept {
  if (ptr == nullptr) return;
  if (bytes < kDirectBlockBytes) {
    LocalAllocator::dealloc(ptr, bytes, align);
    return;
  }
  // A refused release leaves the range mapped: only its addresses are lost, and its memory is given back.
  const std::size_t length = mapping_bytes(bytes);
  if (!orlix::platform::vmem_release(ptr, length)) (void)orlix::platform::vmem_decommit(ptr, length);
}

}  // namespace dwellmire
