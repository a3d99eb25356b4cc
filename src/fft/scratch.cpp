#include "fft/scratch.hpp"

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

FftScratchPool& fft_scratch_pool(std::size_t index) { return thread_holder<FftScratchPools>().pools[index]; }
FftScratchPool& codelet_scratch_pool() { return thread_holder<CodeletPool>().pool; }
FftScratchPool& radix_scratch_pool() { return thread_holder<RadixPool>().pool; }

}  // namespace ostrel
