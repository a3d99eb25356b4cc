// The runtime's own records (an executor's core and worker table, the rings of its queues, the latch of a
// parallel call) come from dwellmire through `allocate_record`. Where a record is made while an executor is
// built, a failed allocation raises `RecordAllocationFailed`, which the build turns into its `ExecutorError`
// instead of ending the process; a latch that cannot be had fails its call the same way.
//
// Test support: `fail_records_after(n)` makes every record allocation after the next `n` fail (as if memory had
// run out there) until `kRecordsNeverFail` is set again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace palvar::detail {

class RecordAllocationFailed : public std::bad_alloc {
 public:
  explicit RecordAllocationFailed(std::size_t bytes) noexcept : bytes_(bytes) {}
  std::size_t bytes() const noexcept { return bytes_; }
  const char* what() const noexcept override { return "runtime record allocation failed"; }

 private:
  std::size_t bytes_;
};

// A block for a record of `bytes` bytes aligned to `align`, or null when it cannot be had.
void* allocate_record(std::size_t bytes, std::size_t align) noexcept;
// The same, raising RecordAllocationFailed instead of returning null.
void* allocate_record_or_throw(std::size_t bytes, std::size_t align);
void free_record(void* ptr, std::size_t bytes, std::size_t align) noexcept;

inline constexpr std::uint64_t kRecordsNeverFail = ~std::uint64_t{0};
void fail_records_after(std::uint64_t allocations) noexcept;

// Standard-allocator adaptor over `allocate_record_or_throw` (the shared block of an executor's core).
template <class T>
struct RecordAllocator {
  using value_type = T;
  RecordAllocator() noexcept = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > (static_cast<std::size_t>(-1) >> 1) / sizeof(T)) throw RecordAllocationFailed(static_cast<std::size_t>(-1));
    return static_cast<T*>(allocate_record_or_throw(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_record(p, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const RecordAllocator<U>&) const noexcept { return true; }
};

}  // namespace palvar::detail
