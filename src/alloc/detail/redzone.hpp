// Address-sanitizer bookkeeping of dwellmire's blocks.
//
// The sanitizer sees our segments as plain mappings, so a kernel that runs past the end of a tensor's storage
// would go unnoticed. Under the sanitizer a live block therefore has the bytes after its request marked
// unaddressable: the rest of its class block for a small block, a fixed zone after a large one (every large
// mapping has at least a system page behind the block). A block that is not live is fully addressable again,
// so the allocator's own links, headers and pool bookkeeping never touch marked bytes. Without the sanitizer
// every function here is empty.
#pragma once

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define DWELLMIRE_REDZONES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DWELLMIRE_REDZONES 1
#endif
#endif

#if defined(DWELLMIRE_REDZONES)
#include <sanitizer/asan_interface.h>
#endif

#include "alloc/detail/segment.hpp"

namespace dwellmire::redzone {

#if defined(DWELLMIRE_REDZONES)
inline constexpr bool kActive = true;
#else
inline constexpr bool kActive = false;
#endif

// Bytes marked after a large block's request.
inline constexpr std::uint64_t kLargeZone = 64;

namespace detail {

inline bool is_small(const void* p) noexcept {
  const std::size_t index = page_index_of(p);
  return index != 0 && segment_of(p)->pages[index].block_size != 0;
}

// The end of the bytes `p` may own: its class block, or the end of a large block's mapping. 0 when the word
// before a large block does not name a plausible header; the free path then ends the process itself.
inline std::uintptr_t block_end(const void* p) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  if (is_small(p)) {
    const SmallPage* page = page_of(p);
    const std::uintptr_t start = page_start(page);
    return start + ((a - start) / page->block_size + 1) * page->block_size;
  }
  std::uint64_t h;
  __builtin_memcpy(&h, static_cast<const char*>(p) - 8, sizeof h);
  if (h == 0 || (h & kSegmentMask) != 0 || h >= a) return 0;
  const auto* s = reinterpret_cast<const Segment*>(h);
  const std::uint64_t base = s->mapping_base;
  if (base == 0 || base > h || h - base >= kSegmentSize) return 0;
  const std::uint64_t end = base + s->pages[0].block_size;
  return end > a ? end : 0;
}

}  // namespace detail

// Marks the bytes after the live block `p` of a (`size`, `align`) request unaddressable: from `size` on in a
// class block, from max(`size`, `align`) on after a large block (the bytes it was given).
inline void mark_live(void* p, std::uint64_t size, std::uint64_t align) noexcept {
#if defined(DWELLMIRE_REDZONES)
  if (p == nullptr) return;
  const bool small = detail::is_small(p);
  const std::uintptr_t end = detail::block_end(p);
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(p) + (small || size >= align ? size : align);
  if (end <= from) return;
  std::uintptr_t to = end;
  if (!small && end - from > kLargeZone) to = from + kLargeZone;
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(from), to - from);
#else
  (void)p;
  (void)size;
  (void)align;
#endif
}

// Makes every byte `p` may own addressable again, before it goes back to the allocator.
inline void mark_free(void* p) noexcept {
#if defined(DWELLMIRE_REDZONES)
  if (p == nullptr) return;
  const std::uintptr_t end = detail::block_end(p);
  if (end != 0) ASAN_UNPOISON_MEMORY_REGION(p, end - reinterpret_cast<std::uintptr_t>(p));
#else
  (void)p;
#endif
}

}  // namespace dwellmire::redzone
