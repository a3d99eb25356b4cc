// Per-thread scratch pools: reusable 64-byte-aligned work buffers of Complex64, lent in strict nesting order.
//
// A pool has four slots and a depth (the number of slots lent at this moment). A borrow at depth d < 4 takes
// slot d, grows it to the needed length (new elements zero, capacity at least doubled) and lends its first
// `need` elements; a borrow at depth 4 uses a fresh zero-filled buffer that is freed afterwards. The depth is
// restored when the borrow ends, also when the action fails. A lent buffer is uninitialised work space: it may
// hold what an earlier borrower of the same slot left.
//
// Every thread owns three holders: `fft_scratch_pools` (four pools: 0 for the Stockham entries, the four-step
// transform, the plan kernels, the sub-transform dispatch and the panels of the prime-power split; 1 for the
// Good-Thomas drivers; 2 for the Rader permutation steps; 3 for the Bluestein-based Rader convolution, the chirp-z
// transform and the work buffer of the prime-power split), `codelet_scratch_pool` (the 64- and 128-point split
// transforms) and `radix_scratch_pool` (the radix-composite transforms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "alloc/aligned_vec.hpp"
#include "alloc/dwellmire.hpp"
#include "fft/complex.hpp"

namespace ostrel {

class FftScratchPool {
 public:
  static constexpr std::uint8_t kSlots = 4;

  // Runs action(Complex64* buffer, std::size_t need) and returns its result.
  template <class Action>
  decltype(auto) borrow(std::size_t need, Action&& action) {
    const std::uint8_t d = depth_;
    if (d >= kSlots) {
      Fresh fresh(need);
      return std::forward<Action>(action)(fresh.ptr, need);
    }
    DepthScope scope(*this, d);
    dwellmire::AlignedVec<Complex64>& slot = slots_[d];
    grow_slot(slot, need);
    if (need > period_need_[d]) period_need_[d] = need;
    return std::forward<Action>(action)(slot.data(), need);
  }

  std::uint8_t depth() const noexcept { return depth_; }
  const dwellmire::AlignedVec<Complex64>& slot(std::size_t i) const noexcept { return slots_[i]; }

  // Frees every idle slot of more than kScratchKeepBytes that the borrows since the last call used for less than
  // half of its capacity, then starts a new period of use.
  void release_idle() noexcept;

 private:
  struct DepthScope {
    DepthScope(FftScratchPool& p, std::uint8_t d) noexcept : pool(p), saved(d) { pool.depth_ = static_cast<std::uint8_t>(d + 1); }
    ~DepthScope() { pool.depth_ = saved; }
    FftScratchPool& pool;
    std::uint8_t saved;
  };
  // A buffer used while every slot is lent: zero-filled, freed when the borrow ends.
  struct Fresh {
    explicit Fresh(std::size_t need);
    ~Fresh();
    Fresh(const Fresh&) = delete;
    Fresh& operator=(const Fresh&) = delete;
    Complex64* ptr = nullptr;
    std::size_t bytes = 0;
  };

  // slot.resize_zeroed(need), with the zeroing of a growth of many values shared out to the workers.
  static void grow_slot(dwellmire::AlignedVec<Complex64>& slot, std::size_t need);

  dwellmire::AlignedVec<Complex64> slots_[kSlots];
  std::size_t period_need_[kSlots] = {};
  std::uint8_t depth_ = 0;
};

// Slots up to this size are kept for the life of the thread whatever their use.
inline constexpr std::size_t kScratchKeepBytes = std::size_t{4} << 20;

// The slots of the calling thread's pools only grew, up to the largest transform the thread ever ran, and were
// kept until the thread ended. They now follow the transforms: each transform request (a new plan period) first
// frees the large slots that the thread's previous transform did not need (less than half of them used), so a
// thread keeps the work space of the length it runs, not of the largest it ever ran; a repeated length keeps
// its buffers. Touches only holders that are alive; creates none.
void release_idle_scratch() noexcept;

struct FftScratchPools {
  FftScratchPool pools[4];
};

// The calling thread's holders (created on first use; the thread-local access failure after teardown).
FftScratchPool& fft_scratch_pool(std::size_t index);
FftScratchPool& codelet_scratch_pool();
FftScratchPool& radix_scratch_pool();

}  // namespace ostrel
