// Cache-line-aligned scratch of the matrix kernels (packed operands, running sums), from the allocator of the
// calling thread (or its few kept buffers) and given back on scope exit. Its size follows the operands, so a
// buffer that cannot be allocated fails the call ("memory allocation of <bytes> bytes failed") and leaves the
// thread's kept buffers consistent; the process goes on. Internal linkage: the per-instruction-set translation units
// include it too, and the linker must never pick their copy for the baseline code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"

namespace zuna::detail {
namespace {

// A few scratch buffers of the calling thread kept between calls. A buffer above the allocator's size classes is
// a mapping of its own, and the kernels of a training step ask for the same few sizes thousands of times; a
// kept buffer is handed out again only for a request of exactly its size (so the allocator's marks after it still
// fit). Bounded: three buffers per thread of at most 1 MiB each.
struct ScratchCache {
  static constexpr int kSlots = 3;
  static constexpr std::size_t kLeast = 8193;  // the smallest request that is not a class block
  static constexpr std::size_t kMost = std::size_t{1} << 20;
  struct Slot {
    double* p = nullptr;
    std::size_t bytes = 0;
    bool busy = false;
  };
  Slot slots[kSlots];
  int next_victim = 0;

  ScratchCache() = default;
  ScratchCache(const ScratchCache&) = delete;
  ScratchCache& operator=(const ScratchCache&) = delete;
  ~ScratchCache() {
    for (Slot& s : slots)
      if (s.p != nullptr) dwellmire::LocalAllocator::dealloc(s.p, s.bytes, 64);
  }

  // An idle slot holding `bytes`, or an idle slot refilled with a new buffer of `bytes`; null when every slot is
  // in use (nested scratch beyond three).
  Slot* take(std::size_t bytes) {
    for (Slot& s : slots)
      if (!s.busy && s.p != nullptr && s.bytes == bytes) return hand_out(s);
    for (int i = 0; i < kSlots; ++i) {
      Slot& s = slots[(next_victim + i) % kSlots];
      if (s.busy) continue;
      next_victim = (next_victim + i + 1) % kSlots;
      if (s.p != nullptr) dwellmire::LocalAllocator::dealloc(s.p, s.bytes, 64);
      // The slot is empty until the new buffer is there: a refusal fails the call and leaves the slot idle and
      // empty, never pointing at the buffer just given back.
      s.p = nullptr;
      s.bytes = 0;
      s.p = static_cast<double*>(dwellmire::LocalAllocator::alloc(bytes, 64));
      if (s.p == nullptr) orlix::buffer_allocation_failure(bytes);
      s.bytes = bytes;
      return hand_out(s);
    }
    return nullptr;
  }

 private:
  static Slot* hand_out(Slot& s) {
    s.busy = true;
    return &s;
  }
};

inline ScratchCache& thread_scratch_cache() {
  thread_local ScratchCache cache;
  return cache;
}

struct AlignedScratch {
  double* p = nullptr;
  std::size_t bytes = 0;
  explicit AlignedScratch(std::uint64_t doubles) : bytes(std::max<std::uint64_t>(doubles, 8) * sizeof(double)) {
    if (bytes >= ScratchCache::kLeast && bytes <= ScratchCache::kMost) {
      slot_ = thread_scratch_cache().take(bytes);
      if (slot_ != nullptr) {
        p = slot_->p;
        return;
      }
    }
    p = static_cast<double*>(dwellmire::LocalAllocator::alloc(bytes, 64));
    if (p == nullptr) orlix::buffer_allocation_failure(bytes);
  }
  ~AlignedScratch() {
    if (slot_ != nullptr) {
      slot_->busy = false;
    } else {
      dwellmire::LocalAllocator::dealloc(p, bytes, 64);
    }
  }
  AlignedScratch(const AlignedScratch&) = delete;
  AlignedScratch& operator=(const AlignedScratch&) = delete;

 private:
  ScratchCache::Slot* slot_ = nullptr;
};

}  // namespace
}  // namespace zuna::detail
