// The two places where the allocation paths meet the profiler. Both flags only ever go from off to on, and
// are read without a lock on every allocation and free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dwellmire {

extern std::atomic<bool> g_profiling_active;

inline bool profiling_active() noexcept { return g_profiling_active.load(std::memory_order_relaxed); }

// After a successful allocation of `size` requested bytes (profiler on only).
void allocation_hook(void* block, std::uint64_t size) noexcept;
// Before a block is released (profiler on only).
void sample_free(void* block) noexcept;

}  // namespace dwellmire
