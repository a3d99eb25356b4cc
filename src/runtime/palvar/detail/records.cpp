#include "runtime/palvar/detail/records.hpp"

#include <atomic>

#include "alloc/dwellmire.hpp"

namespace palvar::detail {
namespace {

std::atomic<std::uint64_t> g_allocations_before_failure{kRecordsNeverFail};

// Whether the test hook fails this allocation (one atomic load while it is off).
bool hook_fails() noexcept {
  std::uint64_t left = g_allocations_before_failure.load(std::memory_order_relaxed);
  while (left != kRecordsNeverFail) {
    if (left == 0) return true;
    if (g_allocations_before_failure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return false;
  }
  return false;
}

}  // namespace

void* allocate_record(std::size_t bytes, std::size_t align) noexcept {
  if (hook_fails()) return nullptr;
  return dwellmire::LocalAllocator::alloc(bytes, align);
}

void* allocate_record_or_throw(std::size_t bytes, std::size_t align) {
  void* mem = allocate_record(bytes, align);
  if (mem == nullptr) throw RecordAllocationFailed(bytes);
  return mem;
}

void free_record(void* ptr, std::size_t bytes, std::size_t align) noexcept {
  dwellmire::LocalAllocator::dealloc(ptr, bytes, align);
}

void fail_records_after(std::uint64_t allocations) noexcept {
  g_allocations_before_failure.store(allocations, std::memory_order_relaxed);
}

}  // namespace palvar::detail
