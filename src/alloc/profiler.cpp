// Sampler, stack capture, stack interner and live-sample table.
//
// Lock order: no two of the profiler's locks are ever held together. Capture releases the walk lock before
// interning; the interner drops its shard lock around the frame-list allocation; a replaced record's stack
// reference is released after the live-table shard is unlocked.
#include "alloc/profiler.hpp"

#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "alloc/detail/heap.hpp"
#include "alloc/detail/profiler_hooks.hpp"
#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"

namespace dwellmire {

std::atomic<bool> g_profiling_active{false};

namespace {

constexpr std::size_t kShards = 64;
constexpr std::size_t kMaxFrames = 32;
constexpr std::uint32_t kSlotBits = 26;
constexpr std::uint32_t kSlotMask = (std::uint32_t{1} << kSlotBits) - 1;
constexpr std::int64_t kI64Max = INT64_MAX;
constexpr std::int64_t kI64Min = INT64_MIN;

// --- settings ------------------------------------------------------------------------------------------------

std::mutex g_settings_lock;
std::atomic<std::uint64_t> g_sample_interval{0};
std::atomic<bool> g_sampling{false};
std::atomic<bool> g_leak{false};

void recompute_active() noexcept {
  g_profiling_active.store(g_sampling.load(std::memory_order_relaxed) || g_leak.load(std::memory_order_relaxed),
                           std::memory_order_release);
}

// Marks the thread as running profiler code for the lifetime of the guard.
struct InProfiler {
  ThreadBlock& tb;
  explicit InProfiler(ThreadBlock& b) noexcept : tb(b) { tb.in_profiler = 1; }
  ~InProfiler() { tb.in_profiler = 0; }
};

// --- frame lists ---------------------------------------------------------------------------------------------

// An immutable list of return addresses, shared by an interner slot and its forward-map key.
struct FrameList {
  std::uint32_t len;
  std::uint64_t frames[kMaxFrames];

  std::span<const std::uint64_t> view() const noexcept { return {frames, len}; }
};

std::uint64_t hash_frames(std::span<const std::uint64_t> f) noexcept {
  // FNV-1a over the length and the addresses: deterministic within the process.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ull;
    }
  };
  mix(f.size());
  for (std::uint64_t a : f) mix(a);
  return h;
}

struct FramesKey {
  const FrameList* list;  // or, for lookups, a view of frames not yet interned
  std::span<const std::uint64_t> probe;
  std::span<const std::uint64_t> frames() const noexcept { return list != nullptr ? list->view() : probe; }
};
struct FramesHash {
  std::size_t operator()(const FramesKey& k) const noexcept { return hash_frames(k.frames()); }
};
struct FramesEq {
  bool operator()(const FramesKey& a, const FramesKey& b) const noexcept {
    const auto fa = a.frames();
    const auto fb = b.frames();
    return fa.size() == fb.size() && std::equal(fa.begin(), fa.end(), fb.begin());
  }
};

FrameList* new_frame_list(std::span<const std::uint64_t> frames) {
  void* mem = LocalAllocator::alloc(sizeof(FrameList), alignof(FrameList));
  if (mem == nullptr) record_allocation_failed(sizeof(FrameList));
  auto* fl = new (mem) FrameList;
  fl->len = static_cast<std::uint32_t>(frames.size());
  std::copy(frames.begin(), frames.end(), fl->frames);
  return fl;
}
void drop_frame_list(FrameList* fl) noexcept {
  if (fl != nullptr) LocalAllocator::dealloc(fl, sizeof(FrameList), alignof(FrameList));
}

// --- interner ------------------------------------------------------------------------------------------------

struct Slot {
  FrameList* frames;  // null: free
  std::uint64_t frame_count;
  std::uint64_t refs;
};

struct InternShardData {
  std::vector<Slot, StdAllocator<Slot>> slots;
  std::vector<std::uint32_t, StdAllocator<std::uint32_t>> free_slots;
  std::unordered_map<FramesKey, StackId, FramesHash, FramesEq, StdAllocator<std::pair<const FramesKey, StackId>>>
      forward;
};

struct InternShard {
  std::mutex lock;
  InternShardData* data = nullptr;  // created on first use, lives for the process

  InternShardData& get() {
    if (data == nullptr) {
      void* mem = LocalAllocator::alloc(sizeof(InternShardData), alignof(InternShardData));
      if (mem == nullptr) record_allocation_failed(sizeof(InternShardData));
      data = new (mem) InternShardData();
    }
    return *data;
  }
};

InternShard g_interner[kShards];

// --- live-sample table ---------------------------------------------------------------------------------------

struct LiveShardData {
  std::unordered_map<std::uintptr_t, LiveSample, std::hash<std::uintptr_t>, std::equal_to<std::uintptr_t>,
                     StdAllocator<std::pair<const std::uintptr_t, LiveSample>>>
      records;
};

struct LiveShard {
  std::mutex lock;
  std::atomic<std::uint8_t> nonempty{0};
  LiveShardData* data = nullptr;

  LiveShardData& get() {
    if (data == nullptr) {
      void* mem = LocalAllocator::alloc(sizeof(LiveShardData), alignof(LiveShardData));
      if (mem == nullptr) record_allocation_failed(sizeof(LiveShardData));
      data = new (mem) LiveShardData();
    }
    return *data;
  }
};

LiveShard g_live[kShards];

std::size_t live_shard_of(const void* block) noexcept {
  return (reinterpret_cast<std::uintptr_t>(block) >> 6) & (kShards - 1);
}

// --- stack capture -------------------------------------------------------------------------------------------

std::mutex g_stack_walk_lock;

struct WalkState {
  std::uint64_t frames[kMaxFrames];
  std::size_t len;
};

_Unwind_Reason_Code walk_one(struct _Unwind_Context* ctx, void* arg) {
  auto* st = static_cast<WalkState*>(arg);
  const auto ip = static_cast<std::uint64_t>(_Unwind_GetIP(ctx));
  if (ip == 0) return _URC_END_OF_STACK;
  st->frames[st->len++] = ip;
  return st->len == kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Return addresses of the calling thread, innermost first (the first lies in the profiler itself).
void capture_stack(ThreadBlock& tb, WalkState& st) {
  st.len = 0;
  const bool nested = tb.holds_stack_walk_lock != 0;
  if (!nested) {
    g_stack_walk_lock.lock();
    tb.holds_stack_walk_lock = 1;
  }
  _Unwind_Backtrace(&walk_one, &st);
  if (!nested) {
    tb.holds_stack_walk_lock = 0;
    g_stack_walk_lock.unlock();
  }
}

// --- sampling ------------------------------------------------------------------------------------------------

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? kI64Min : kI64Max;
  return r;
}

void draw_countdown(ThreadBlock& tb) noexcept {
  std::uint64_t s = tb.rng_state;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  tb.rng_state = s;
  const double u = static_cast<double>(s) * 0x1p-64;
  const double x = -std::log(u > 1e-9 ? u : 1e-9) * static_cast<double>(g_sample_interval.load(std::memory_order_relaxed));
  // Saturated to the signed range: a distance past it means "not again in this process", never "at once".
  std::int64_t countdown;
  if (!(x == x) || x <= 0.0) countdown = 0;
  else if (x >= 9223372036854775807.0) countdown = kI64Max;
  else countdown = static_cast<std::int64_t>(x);
  tb.sample_countdown = countdown;
}

void record_sample(void* block, std::uint64_t size, StackId id) {
  LiveShard& shard = g_live[live_shard_of(block)];
  std::optional<StackId> replaced;
  {
    std::lock_guard<std::mutex> guard(shard.lock);
    auto& records = shard.get().records;
    auto [it, inserted] = records.try_emplace(reinterpret_cast<std::uintptr_t>(block), LiveSample{size, id});
    if (!inserted) {
      replaced = it->second.stack;
      it->second = LiveSample{size, id};
    }
    shard.nonempty.store(1, std::memory_order_release);
  }
  if (replaced) release_stack(*replaced);
}

void sample_allocation(void* block, std::uint64_t size) {
  const bool leak = g_leak.load(std::memory_order_relaxed);
  if (!g_sampling.load(std::memory_order_relaxed) && !leak) return;
  ThreadBlock& tb = thread_block();
  if (tb.in_profiler) return;
  InProfiler guard(tb);
  const auto m = static_cast<std::int64_t>(size < static_cast<std::uint64_t>(kI64Max) ? size : kI64Max);
  if (!leak) {
    if (tb.sample_countdown > m) {
      tb.sample_countdown = saturating_sub(tb.sample_countdown, m);
      return;
    }
    draw_countdown(tb);
  }
  WalkState st;
  capture_stack(tb, st);
  const StackId id = intern_stack({st.frames, st.len});
  record_sample(block, size, id);
  if (!leak) tb.sample_countdown = saturating_sub(tb.sample_countdown, m);
}

void remove_sample(void* block) {
  LiveShard& shard = g_live[live_shard_of(block)];
  if (shard.nonempty.load(std::memory_order_acquire) == 0) return;
  ThreadBlock& tb = thread_block();
  if (tb.in_profiler) return;
  InProfiler guard(tb);
  std::optional<StackId> removed;
  {
    std::lock_guard<std::mutex> lock(shard.lock);
    auto& records = shard.get().records;
    auto it = records.find(reinterpret_cast<std::uintptr_t>(block));
    if (it != records.end()) {
      removed = it->second.stack;
      records.erase(it);
    }
    if (records.empty()) shard.nonempty.store(0, std::memory_order_release);
  }
  if (removed) release_stack(*removed);
}

}  // namespace

// --- hooks ---------------------------------------------------------------------------------------------------

void allocation_hook(void* block, std::uint64_t size) noexcept {
  ThreadBlock& tb = thread_block();
  if (tb.in_profiler) return;
  if (g_leak.load(std::memory_order_relaxed)) {
    sample_allocation(block, size);
    return;
  }
  const auto m = static_cast<std::int64_t>(size < static_cast<std::uint64_t>(kI64Max) ? size : kI64Max);
  const std::int64_t left = saturating_sub(tb.sample_countdown, m);
  if (left <= 0) sample_allocation(block, size);
  else tb.sample_countdown = left;
}

void sample_free(void* block) noexcept {
  if (g_live[live_shard_of(block)].nonempty.load(std::memory_order_acquire) != 0) remove_sample(block);
}

// --- settings ------------------------------------------------------------------------------------------------

void enable_sampling(std::uint64_t interval) {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  g_sample_interval.store(interval, std::memory_order_relaxed);
  g_sampling.store(true, std::memory_order_relaxed);
  recompute_active();
}

void enable_leak_detector() {
  std::lock_guard<std::mutex> guard(g_settings_lock);
  g_leak.store(true, std::memory_order_relaxed);
  recompute_active();
}

ProfilerSettings profiler_settings() noexcept {
  return ProfilerSettings{g_sample_interval.load(std::memory_order_relaxed), g_sampling.load(std::memory_order_relaxed),
                          g_leak.load(std::memory_order_relaxed), profiling_active()};
}

std::string stack_id_diag(StackId id) { return "StackId(" + std::to_string(id.value) + ")"; }

// --- interner ------------------------------------------------------------------------------------------------

StackId intern_stack(std::span<const std::uint64_t> frames) {
  if (frames.size() > kMaxFrames) frames = frames.first(kMaxFrames);
  const std::size_t shard_index = hash_frames(frames) % kShards;
  InternShard& shard = g_interner[shard_index];
  ThreadBlock& tb = thread_block();
  const std::uint8_t was_in_profiler = tb.in_profiler;
  tb.in_profiler = 1;
  struct Restore {
    ThreadBlock& tb;
    std::uint8_t v;
    ~Restore() { tb.in_profiler = v; }
  } restore{tb, was_in_profiler};

  auto take_existing = [](InternShardData& d, StackId id) {
    const std::uint32_t slot = id.value & kSlotMask;
    if (slot >= d.slots.size() || d.slots[slot].frames == nullptr) {
      orlix::invariant_failure("invariant: stack interner forward map points at a live entry");
    }
    if (d.slots[slot].refs == ~std::uint64_t{0}) {
      orlix::invariant_failure("invariant: stack interner reference count overflow");
    }
    ++d.slots[slot].refs;
    return id;
  };

  {
    std::lock_guard<std::mutex> guard(shard.lock);
    InternShardData& d = shard.get();
    auto it = d.forward.find(FramesKey{nullptr, frames});
    if (it != d.forward.end()) return take_existing(d, it->second);
  }
  FrameList* fl = new_frame_list(frames);
  std::lock_guard<std::mutex> guard(shard.lock);
  InternShardData& d = shard.get();
  auto it = d.forward.find(FramesKey{nullptr, frames});
  if (it != d.forward.end()) {
    const StackId id = take_existing(d, it->second);
    drop_frame_list(fl);
    return id;
  }
  std::uint32_t slot;
  if (!d.free_slots.empty()) {
    slot = d.free_slots.back();
    d.free_slots.pop_back();
  } else {
    if (d.slots.size() > kSlotMask) {
      drop_frame_list(fl);
      orlix::invariant_failure("invariant: stack interner shard id count exceeds its bit budget");
    }
    slot = static_cast<std::uint32_t>(d.slots.size());
    d.slots.push_back(Slot{});
  }
  d.slots[slot] = Slot{fl, fl->len, 1};
  const StackId id{static_cast<std::uint32_t>(shard_index << kSlotBits) | slot};
  d.forward.emplace(FramesKey{fl, {}}, id);
  return id;
}

void release_stack(StackId id) {
  InternShard& shard = g_interner[id.value >> kSlotBits];
  ThreadBlock& tb = thread_block();
  const std::uint8_t was_in_profiler = tb.in_profiler;
  tb.in_profiler = 1;
  FrameList* dropped = nullptr;
  {
    std::lock_guard<std::mutex> guard(shard.lock);
    if (shard.data != nullptr) {
      InternShardData& d = *shard.data;
      const std::uint32_t slot = id.value & kSlotMask;
      if (slot < d.slots.size() && d.slots[slot].frames != nullptr) {
        Slot& s = d.slots[slot];
        if (s.refs >= 2) {
          --s.refs;
        } else {
          dropped = s.frames;
          s = Slot{};
          auto it = d.forward.find(FramesKey{dropped, {}});
          if (it == d.forward.end()) {
            tb.in_profiler = was_in_profiler;
            orlix::invariant_failure("invariant: live stack entry must have a forward-map key");
          }
          const StackId key_id = it->second;
          d.forward.erase(it);
          if (key_id != id) {
            tb.in_profiler = was_in_profiler;
            orlix::equality_failure("invariant: stack interner forward map points at a different id",
                                    stack_id_diag(key_id), stack_id_diag(id));
          }
          d.free_slots.push_back(slot);
        }
      }
    }
  }
  drop_frame_list(dropped);
  tb.in_profiler = was_in_profiler;
}

// --- inspection ----------------------------------------------------------------------------------------------

std::optional<LiveSample> live_sample(const void* block) {
  LiveShard& shard = g_live[live_shard_of(block)];
  ThreadBlock& tb = thread_block();
  InProfiler guard(tb);
  std::lock_guard<std::mutex> lock(shard.lock);
  if (shard.data == nullptr) return std::nullopt;
  auto it = shard.data->records.find(reinterpret_cast<std::uintptr_t>(block));
  if (it == shard.data->records.end()) return std::nullopt;
  return it->second;
}

std::size_t live_sample_count() {
  std::size_t n = 0;
  for (LiveShard& shard : g_live) {
    std::lock_guard<std::mutex> lock(shard.lock);
    if (shard.data != nullptr) n += shard.data->records.size();
  }
  return n;
}

std::uint64_t stack_reference_count(StackId id) {
  InternShard& shard = g_interner[id.value >> kSlotBits];
  std::lock_guard<std::mutex> guard(shard.lock);
  if (shard.data == nullptr) return 0;
  const std::uint32_t slot = id.value & kSlotMask;
  if (slot >= shard.data->slots.size() || shard.data->slots[slot].frames == nullptr) return 0;
  return shard.data->slots[slot].refs;
}

std::size_t stack_frame_count(StackId id) {
  InternShard& shard = g_interner[id.value >> kSlotBits];
  std::lock_guard<std::mutex> guard(shard.lock);
  if (shard.data == nullptr) return 0;
  const std::uint32_t slot = id.value & kSlotMask;
  if (slot >= shard.data->slots.size() || shard.data->slots[slot].frames == nullptr) return 0;
  return shard.data->slots[slot].frame_count;
}

std::size_t interner_free_slots(std::size_t shard_index) {
  InternShard& shard = g_interner[shard_index];
  std::lock_guard<std::mutex> guard(shard.lock);
  return shard.data == nullptr ? 0 : shard.data->free_slots.size();
}

bool live_table_shard_nonempty(std::size_t shard) noexcept {
  return g_live[shard].nonempty.load(std::memory_order_acquire) != 0;
}

std::int64_t sample_countdown() noexcept { return thread_block().sample_countdown; }

}  // namespace dwellmire
