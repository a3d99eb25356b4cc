#include "fft/scratch.hpp"

#include <cstring>

#include "fft/share_indices.hpp"
#include "fft/thread_holder.hpp"

namespace ostrel {
namespace {
struct CodeletPool {
  FftScratchPool pool;
};
struct RadixPool {
  FftScratchPool pool;
};
}  // namespace

FftScratchPool::Fresh::Fresh(std::size_t need) {
  if (need == 0) return;  // an empty buffer owns nothing
  if (need > dwellmire::AlignedVec<Complex64>::kMaxCapacity) dwellmire::detail::aligned_vec_invalid_layout();
  bytes = need * sizeof(Complex64);
  void* p = dwellmire::LocalAllocator::alloc_zeroed(bytes, 64);
  if (p == nullptr) dwellmire::record_allocation_failed(bytes);
  ptr = static_cast<Complex64*>(p);
}

FftScratchPool::Fresh::~Fresh() {
  if (ptr != nullptr) dwellmire::LocalAllocator::dealloc(ptr, bytes, 64);
}

void FftScratchPool::grow_slot(dwellmire::AlignedVec<Complex64>& slot, std::size_t need) {
  // Values from which the workers zero (and so first touch) a slot's new part: a fresh buffer of hundreds of
  // megabytes takes seconds to fault in on one thread.
  constexpr std::size_t kSpreadValues = std::size_t{1} << 20;
  constexpr std::size_t kChunkValues = std::size_t{1} << 16;
  if (need <= slot.size() || need - slot.size() < kSpreadValues) {
    slot.resize_zeroed(need);
    return;
  }
  slot.resize_zeroed_by(need, [](Complex64* first, std::size_t count) {
    share_ranges(count, kChunkValues, [first](std::uint64_t start, std::uint64_t end) {
      std::memset(static_cast<void*>(first + start), 0, (end - start) * sizeof(Complex64));
    });
  });
}

FftScratchPool& fft_scratch_pool(std::size_t index) { return thread_holder<FftScratchPools>().pools[index]; }
FftScratchPool& codelet_scratch_pool() { return thread_holder<CodeletPool>().pool; }
FftScratchPool& radix_scratch_pool() { return thread_holder<RadixPool>().pool; }

}  // namespace ostrel
