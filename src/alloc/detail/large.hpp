// Large blocks: every request above 8192 bytes (after alignment) or aligned beyond what a class can give.
//
// Each large block lives alone in a mapping of b + max(64 KiB, align) + 2 MiB bytes:
//
//   mapping start .. header        slack, never touched (under 2 MiB)
//   header (2 MiB aligned)         segment header; page 0's descriptor records the mapping
//   block - 8                      address of the header
//   block                          first multiple of align at or above header + 64 KiB
//
// so the free path finds the bookkeeping from the block address alone. Freed mappings of up to 16 MiB wait
// in the huge pool of the node that first mapped them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alloc/detail/segment.hpp"

namespace dwellmire {

// A block of `b` bytes aligned to `align` (a power of two up to 2 MiB); null when b is 0 or negative as a
// signed value, align is not a power of two, the sizes overflow, or the system refuses a mapping.
void* alloc_large(std::uint64_t b, std::uint64_t align) noexcept;

// The same; `*fresh` (when not null) tells whether the block lies in a mapping made for it, whose bytes the
// system has cleared and nothing has written, rather than in a pooled one.
void* alloc_large(std::uint64_t b, std::uint64_t align, bool* fresh) noexcept;

// Frees a large block given the header address stored before it. A header that fails validation ends the
// process.
void free_large(void* block, std::uint64_t header) noexcept;

// Mapping length for a large request.
inline std::uint64_t large_mapping_size(std::uint64_t b, std::uint64_t align) noexcept {
  return b + (align > 65536 ? align : 65536) + kSegmentSize;
}

// The size realloc may grow a large block to in place: the recorded request, or when that is 0 the bytes
// from the block to the end of its mapping.
std::uint64_t large_usable_size(const void* block) noexcept;

}  // namespace dwellmire
