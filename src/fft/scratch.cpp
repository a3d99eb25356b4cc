#include "fft/scratch.hpp"

#include <cstring>

#include "base/failure.hpp"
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
  // Sized by the transform: a buffer that cannot be had fails the call (nothing is lent, the depth unchanged).
  void* p = dwellmire::scratch_block_alloc(need * sizeof(Complex64), 64, true);
  if (p == nullptr) orlix::buffer_allocation_failure(need * sizeof(Complex64));
  bytes = need * sizeof(Complex64);
  ptr = static_cast<Complex64*>(p);
}

FftScratchPool::Fresh::~Fresh() {
  if (ptr != nullptr) dwellmire::scratch_block_free(ptr, bytes, 64);
}

namespace {
// Whether a slot of the calling thread's pools holds more than kScratchKeepBytes: only then is there anything for
// release_idle_scratch to give back, and the transforms of a thread whose slots are all small (every length up to
// a few hundred thousand values) skip its walk over the pools.
thread_local bool t_large_slot = false;

bool large(const dwellmire::AlignedVec<Complex64>& slot) noexcept {
  return slot.capacity() * sizeof(Complex64) > kScratchKeepBytes;
}
}  // namespace

void FftScratchPool::grow_slot(dwellmire::AlignedVec<Complex64>& slot, std::size_t need) {
  // Values from which the workers zero (and so first touch) a slot's new part: a fresh buffer of hundreds of
  // megabytes takes seconds to fault in on one thread.
  constexpr std::size_t kSpreadValues = std::size_t{1} << 20;
  constexpr std::size_t kChunkValues = std::size_t{1} << 16;
  if (need <= slot.size() || need - slot.size() < kSpreadValues) {
    slot.resize_zeroed(need);
  } else {
    slot.resize_zeroed_by(need, [](Complex64* first, std::size_t count) {
      share_ranges(count, kChunkValues, [first](std::uint64_t start, std::uint64_t end) {
        std::memset(static_cast<void*>(first + start), 0, (end - start) * sizeof(Complex64));
      });
    });
  }
  if (large(slot)) t_large_slot = true;
}

void FftScratchPool::release_idle() noexcept {
  for (std::size_t i = depth_; i < kSlots; ++i) {
    dwellmire::AlignedVec<Complex64>& s = slots_[i];
    const std::size_t bytes = s.capacity() * sizeof(Complex64);
    if (bytes > kScratchKeepBytes && 2 * period_need_[i] < s.capacity()) s.release_storage();
  }
  for (std::size_t& n : period_need_) n = 0;
}

void release_idle_scratch() noexcept {
  // While every slot is small the uses are not reset either: the first period after a slot grew large then counts
  // the uses since the last walk, which can only keep that slot one period longer.
  if (!t_large_slot) return;
  bool still_large = false;
  auto walk = [&](FftScratchPool& p) {
    p.release_idle();
    for (std::size_t i = 0; i < FftScratchPool::kSlots; ++i) still_large = still_large || large(p.slot(i));
  };
  if (ThreadHolder<FftScratchPools>::state == HolderState::Alive) {
    for (FftScratchPool& p : thread_holder<FftScratchPools>().pools) walk(p);
  }
  if (ThreadHolder<CodeletPool>::state == HolderState::Alive) walk(thread_holder<CodeletPool>().pool);
  if (ThreadHolder<RadixPool>::state == HolderState::Alive) walk(thread_holder<RadixPool>().pool);
  t_large_slot = still_large;
}

FftScratchPool& fft_scratch_pool(std::size_t index) { return thread_holder<FftScratchPools>().pools[index]; }
FftScratchPool& codelet_scratch_pool() { return thread_holder<CodeletPool>().pool; }
FftScratchPool& radix_scratch_pool() { return thread_holder<RadixPool>().pool; }

}  // namespace ostrel
