// The allocation profiler of dwellmire: an in-memory record of live allocations and where they came from.
//
// Two modes, both off until switched on (by the environment, see config.hpp), and never switched off again:
//   - sampling: allocations are chosen at random, about one per `sample_interval` allocated bytes (an
//     exponential distance drawn from a per-thread xorshift generator that every thread starts at the same
//     state, so runs repeat);
//   - leak detector: every allocation is chosen.
// A chosen allocation captures its call stack (up to 32 return addresses), interns it once per distinct path
// as a `StackId`, and records {requested size, StackId} under the block address until the block is freed.
// Nothing reads the records except the inspection calls below.
//
// The profiler allocates through dwellmire itself; a per-thread flag keeps those allocations out of the
// profile and keeps every lock from being taken twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace dwellmire {

// Bits 26-31: interner shard; bits 0-25: slot within the shard.
struct StackId {
  std::uint32_t value = 0;
  friend bool operator==(StackId, StackId) = default;
};
// "StackId(<number>)".
std::string stack_id_diag(StackId id);

struct ProfilerSettings {
  std::uint64_t sample_interval = 0;
  bool sampling_enabled = false;
  bool leak_detector_enabled = false;
  bool profiling_active = false;
};

void enable_sampling(std::uint64_t interval);
void enable_leak_detector();
ProfilerSettings profiler_settings() noexcept;

// Interning of frame lists (also used directly by tests). `intern` counts one more reference; `release` one
// fewer and frees the slot with the last.
StackId intern_stack(std::span<const std::uint64_t> frames);
void release_stack(StackId id);

// --- inspection ----------------------------------------------------------------------------------------------

struct LiveSample {
  std::uint64_t size;
  StackId stack;
};
std::optional<LiveSample> live_sample(const void* block);
std::size_t live_sample_count();
// References held on an interned stack (0 when the slot is free or never existed).
std::uint64_t stack_reference_count(StackId id);
// The frames of an interned stack (empty when the slot is free).
std::size_t stack_frame_count(StackId id);
// Slots of interner shard `shard` waiting for reuse.
std::size_t interner_free_slots(std::size_t shard);
// Whether shard `shard` of the live-sample table holds any record.
bool live_table_shard_nonempty(std::size_t shard) noexcept;
// The calling thread's bytes to go before its next sample.
std::int64_t sample_countdown() noexcept;

}  // namespace dwellmire
