#include "platform/vmem.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace orlix::platform {

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return size;
}

std::uint64_t physical_memory() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * page_size();
}

void* vmem_reserve(std::size_t bytes) noexcept {
  if (bytes == 0) return nullptr;
  // Counted against the system's commit limit: a request the system cannot back fails here, where the caller
  // can report it, instead of when its pages are first touched (which would end the process).
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool vmem_release(void* base, std::size_t bytes) noexcept {
  if (bytes == 0) return true;
  return munmap(base, bytes) == 0;
}

bool vmem_decommit(void* addr, std::size_t bytes) noexcept {
  if (bytes == 0) return true;
  return madvise(addr, bytes, MADV_DONTNEED) == 0;
}

bool vmem_free_lazily(void* addr, std::size_t bytes) noexcept {
  if (bytes == 0) return true;
#ifdef MADV_FREE
  return madvise(addr, bytes, MADV_FREE) == 0;
#else
  return false;
#endif
}

bool vmem_guard(void* addr, std::size_t bytes) noexcept {
  if (bytes == 0) return true;
  return mprotect(addr, bytes, PROT_NONE) == 0;
}

bool vmem_hugepage_hint(void* addr, std::size_t bytes) noexcept {
  if (bytes == 0) return true;
#ifdef MADV_HUGEPAGE
  return madvise(addr, bytes, MADV_HUGEPAGE) == 0;
#else
  return false;
#endif
}

}  // namespace orlix::platform
