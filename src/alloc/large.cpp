// The large-block path: placement inside a pooled or fresh mapping, and the free that pools or releases it.
#include <cstring>

#include "alloc/detail/large.hpp"
#include "alloc/detail/os.hpp"
#include "alloc/detail/pool.hpp"

namespace dwellmire {

namespace {
constexpr std::uint64_t kSignedMax = ~std::uint64_t{0} >> 1;
// Fresh mappings from this size on are offered huge pages (smaller ones would rarely hold an aligned 2 MiB
// range, and the pooled segments of small blocks never are).
constexpr std::uint64_t kHugePageMinimum = std::uint64_t{4} << 20;
}

void* alloc_large(std::uint64_t b, std::uint64_t align) noexcept { return alloc_large(b, align, nullptr); }

void* alloc_large(std::uint64_t b, std::uint64_t align, bool* fresh) noexcept {
  if (fresh != nullptr) *fresh = false;
  if (b == 0 || b > kSignedMax) return nullptr;
  if (align == 0 || (align & (align - 1)) != 0) return nullptr;
  const std::uint64_t extra = (align > 65536 ? align : 65536) + kSegmentSize;
  if (b > kSignedMax - extra) return nullptr;
  const std::uint64_t n = b + extra;

  Segment* header = huge_pool().take_nearest(n, huge_first_class(n));
  if (header == nullptr) {
    void* mem = os::map(n);
    if (mem == nullptr) return nullptr;
    if (n >= kHugePageMinimum) os::prefer_huge_pages(mem, n);
    header = segment_init(reinterpret_cast<std::uintptr_t>(mem), thread_node());
    if (header == nullptr) {
      os::unmap(mem, n);
      return nullptr;
    }
    header->pages[0].block_size = n;
    if (fresh != nullptr) *fresh = true;
  }

  // The header of a reused mapping is recomputed from its start, as for a fresh one.
  const std::uint64_t base = header->mapping_base;
  const std::uint64_t h = (base + kSegmentMask) & ~std::uint64_t{kSegmentMask};
  const std::uint64_t first = h + 65536;
  if (h < base || first < h || first > ~std::uint64_t{0} - (align - 1)) {
    release_mapping(header);
    return nullptr;
  }
  const std::uint64_t block = (first + align - 1) & ~(align - 1);
  if (block >= ~std::uint64_t{0} - 65535 || b >= (~std::uint64_t{0} - 65535) - block) {
    release_mapping(header);
    return nullptr;
  }
  Segment* hs = reinterpret_cast<Segment*>(h);
  hs->pages[0].live_blocks = b;
  std::memcpy(reinterpret_cast<void*>(block - 8), &h, sizeof h);
  return reinterpret_cast<void*>(block);
}

void free_large(void* block, std::uint64_t header) noexcept {
  (void)block;
  if (header == 0 || (header & kSegmentMask) != 0) os::fail_fast();
  auto* s = reinterpret_cast<Segment*>(header);
  const std::uint64_t base = s->mapping_base;
  if (base == 0 || base > header || header - base >= kSegmentSize) os::fail_fast();
  huge_pool().put(s);
}

std::uint64_t large_usable_size(const void* block) noexcept {
  std::uint64_t h;
  std::memcpy(&h, static_cast<const char*>(block) - 8, sizeof h);
  const auto* s = reinterpret_cast<const Segment*>(h);
  if (s->pages[0].live_blocks != 0) return s->pages[0].live_blocks;
  return s->mapping_base + s->pages[0].block_size - reinterpret_cast<std::uint64_t>(block);
}

}  // namespace dwellmire
