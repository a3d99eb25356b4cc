// Virtual memory for the allocator: large private regions taken from and given back to the operating system.
//
// A reservation is readable and writable at once and reads as zero; physical memory is only taken as pages are
// first touched. The reservation is charged against the system's commit limit when it is made (the Linux
// overcommit model replaces the separate reserve and commit steps), so a request the system cannot back is
// refused at once. Decommitting gives a range's memory back while the addresses stay
// mapped and usable: the range reads as zero afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orlix::platform {

// Size of a virtual-memory page in bytes (4,096 on x86-64 Linux).
std::size_t page_size() noexcept;

// Bytes of physical memory the machine has (0 when the system does not say).
std::uint64_t physical_memory() noexcept;

// Maps `bytes` (> 0) of fresh zero-filled read-write memory at an address of the system's choice, page-aligned.
// Null when the system refuses (more than it can back, address space or map count exhausted).
void* vmem_reserve(std::size_t bytes) noexcept;

// Unmaps [base, base + bytes). Precondition: base is page-aligned and the range lies within mappings made by
// `vmem_reserve` (a part of one may be released, e.g. an unused head or tail). Returns false when the system
// refuses, in which case the range is still mapped.
bool vmem_release(void* base, std::size_t bytes) noexcept;

// Returns the memory behind [addr, addr + bytes) to the system at once; the range stays mapped and reads as
// zero afterwards. Precondition: page-aligned range inside a reservation. False when the system refuses; the
// memory then stays as it was.
bool vmem_decommit(void* addr, std::size_t bytes) noexcept;

// Tells the system it may take the memory of the range back whenever it likes (the contents become undefined
// until rewritten; cheaper than `vmem_decommit` when the range is reused soon). False when unsupported.
bool vmem_free_lazily(void* addr, std::size_t bytes) noexcept;

// Makes [addr, addr + bytes) inaccessible: any read or write of it faults (a guard page, for tests that place a
// buffer flush against one). Precondition: page-aligned range inside a reservation. False when the system
// refuses; the range then stays as it was.
bool vmem_guard(void* addr, std::size_t bytes) noexcept;

// Asks for transparent huge pages on a range (a hint; false when the system ignores it).
bool vmem_hugepage_hint(void* addr, std::size_t bytes) noexcept;

}  // namespace orlix::platform
