// The retained and abandoned segment pools, the per-thread node cache and the purge sweep.
#include "alloc/detail/heap.hpp"
#include "alloc/detail/os.hpp"
#include "alloc/detail/pool.hpp"
#include "platform/cpu.hpp"

namespace dwellmire {

namespace {

constinit SegmentPool g_retained;
constinit SegmentPool g_abandoned;
constinit std::atomic<std::uint64_t> g_max_retained{1024};

std::uint64_t checked_address(const void* p) noexcept {
  const auto a = reinterpret_cast<std::uint64_t>(p);
  if (a > kAddressMask) os::fail_fast();
  return a;
}

std::uint64_t bump_tag(std::uint64_t word, std::uint64_t address) noexcept {
  const std::uint64_t tag = ((word >> kTagShift) + 1) & 0xFFFF;
  return address | (tag << kTagShift);
}

}  // namespace

// --- PoolList ------------------------------------------------------------------------------------------------

void PoolList::lock() noexcept {
  for (;;) {
    std::uint8_t expected = 0;
    if (lock_byte.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    unsigned pauses = 0;
    while (lock_byte.load(std::memory_order_relaxed) == 1) {
      orlix::platform::cpu_pause();
      if (++pauses == 64) {
        os::yield();
        pauses = 0;
      }
    }
  }
}

void PoolList::push_locked(Segment* entry) noexcept {
  const std::uint64_t address = checked_address(entry);
  std::uint64_t h = head.load(std::memory_order_relaxed);
  for (;;) {
    entry->pool_link = h & kAddressMask;
    if (head.compare_exchange_weak(h, bump_tag(h, address), std::memory_order_release,
                                   std::memory_order_relaxed)) {
      break;
    }
  }
  count.fetch_add(1, std::memory_order_relaxed);
}

Segment* PoolList::pop_locked() noexcept {
  if (count.load(std::memory_order_relaxed) == 0) return nullptr;
  std::uint64_t h = head.load(std::memory_order_acquire);
  Segment* entry;
  for (;;) {
    entry = reinterpret_cast<Segment*>(h & kAddressMask);
    if (entry == nullptr) return nullptr;
    const std::uint64_t next = entry->pool_link;
    if (next > kAddressMask) os::fail_fast();
    if (head.compare_exchange_weak(h, bump_tag(h, next), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      break;
    }
  }
  count.fetch_sub(1, std::memory_order_relaxed);
  entry->pool_link = 0;
  return entry;
}

Segment* PoolList::detach_locked(std::uint64_t* taken) noexcept {
  const std::uint64_t h = head.exchange(0, std::memory_order_acq_rel);
  *taken = count.exchange(0, std::memory_order_relaxed);
  return reinterpret_cast<Segment*>(h & kAddressMask);
}

void PoolList::push_chain_locked(Segment* first, Segment* last, std::uint64_t n) noexcept {
  checked_address(first);
  std::uint64_t h = head.load(std::memory_order_relaxed);
  for (;;) {
    last->pool_link = h & kAddressMask;
    if (head.compare_exchange_weak(h, bump_tag(h, reinterpret_cast<std::uint64_t>(first)),
                                   std::memory_order_release, std::memory_order_relaxed)) {
      break;
    }
  }
  count.fetch_add(n, std::memory_order_relaxed);
}

// --- thread node ---------------------------------------------------------------------------------------------

std::uint32_t refresh_thread_node() noexcept {
  ThreadBlock& tb = thread_block();
  const os::CpuAndNode r = os::current_cpu_and_node();
  tb.node = r.valid ? r.node : 0;
  tb.node_known = 1;
  return tb.node;
}

std::uint32_t thread_node() noexcept {
  ThreadBlock& tb = thread_block();
  if (!tb.node_known) return refresh_thread_node();
  return tb.node;
}

void forget_thread_node_for_testing() noexcept {
  ThreadBlock& tb = thread_block();
  tb.node_known = 0;
  tb.node = 0;
  tb.pool_misses = 0;
}

// --- SegmentPool ---------------------------------------------------------------------------------------------

Segment* SegmentPool::pop_list(std::size_t index) noexcept {
  PoolList& l = lists_[index];
  l.lock();
  Segment* s = l.pop_locked();
  l.unlock();
  return s;
}

void SegmentPool::push(Segment* segment) noexcept {
  PoolList& l = lists_[segment->node % kNodeLists];
  l.lock();
  l.push_locked(segment);
  l.unlock();
}

Segment* SegmentPool::take() noexcept {
  const std::size_t a = thread_node() % kNodeLists;
  if (Segment* s = pop_list(a)) return s;
  ThreadBlock& tb = thread_block();
  std::size_t b = a;
  if (tb.pool_misses <= 30) {
    ++tb.pool_misses;
  } else {
    // A thread that moved to another node starts searching there after at most 32 misses.
    tb.pool_misses = 0;
    const std::size_t c = refresh_thread_node() % kNodeLists;
    if (c != a) {
      if (Segment* s = pop_list(c)) return s;
    }
    b = c;
  }
  for (std::size_t i = 1; i < kNodeLists; ++i) {
    if (Segment* s = pop_list((b + i) % kNodeLists)) return s;
  }
  return nullptr;
}

SegmentPool& retained_pool() noexcept { return g_retained; }
SegmentPool& abandoned_pool() noexcept { return g_abandoned; }

std::uint64_t max_retained_segments() noexcept { return g_max_retained.load(std::memory_order_relaxed); }
void set_max_retained_segments(std::uint64_t limit) noexcept {
  g_max_retained.store(limit, std::memory_order_relaxed);
}

Segment* take_pooled_segment() noexcept {
  if (Segment* s = g_retained.take()) {
    segment_reset(s);
    return s;
  }
  return g_abandoned.take();
}

Segment* acquire_segment() noexcept {
  if (Segment* s = take_pooled_segment()) return s;
  return map_segment(thread_node());
}

void release_segment(Segment* segment) noexcept {
  const std::size_t k = segment->node % kNodeLists;
  if (g_retained.count(k) < max_retained_segments()) {
    g_retained.push(segment);
    return;
  }
  if (segment->mapping_base != 0 && release_mapping(segment)) return;
  // Never lose a segment: one the system would not take back stays pooled.
  g_retained.push(segment);
}

void abandon_segment(Segment* segment) noexcept { g_abandoned.push(segment); }

// --- purge ---------------------------------------------------------------------------------------------------

void purge_segments() noexcept {
  // 1. Abandoned segments: release the drained ones, put the others back.
  Segment* kept = nullptr;
  while (Segment* s = g_abandoned.take()) {
    if (reclaim_live_pages(s) > 0) {
      s->pool_link = reinterpret_cast<std::uint64_t>(kept);
      kept = s;
    } else {
      s->owner_thread = 0;
      s->next_owned = nullptr;
      s->prev_owned = nullptr;
      release_segment(s);
    }
  }
  while (kept != nullptr) {
    Segment* next = reinterpret_cast<Segment*>(kept->pool_link);
    kept->pool_link = 0;
    abandon_segment(kept);
    kept = next;
  }

  // 2. Retained segments: every one goes back to the system.
  for (std::size_t k = 0; k < kNodeLists; ++k) {
    PoolList& l = g_retained.list(k);
    std::uint64_t taken = 0;
    l.lock();
    Segment* s = l.detach_locked(&taken);
    l.unlock();
    while (s != nullptr) {
      Segment* next = reinterpret_cast<Segment*>(s->pool_link);
      if (s->mapping_base == 0 || !release_mapping(s)) {
        // The system refused: this one and the rest of the chain stay pooled.
        while (s != nullptr) {
          Segment* after = reinterpret_cast<Segment*>(s->pool_link);
          l.lock();
          l.push_locked(s);
          l.unlock();
          s = after;
        }
        break;
      }
      s = next;
    }
  }

  // 3. Pooled large-block mappings.
  HugePool& hp = huge_pool();
  for (std::size_t k = 0; k < kNodeLists; ++k) {
    HugeNode& node = hp.node(k);
    for (std::size_t c = 0; c < kHugeClasses; ++c) {
      PoolList& l = node.classes[c];
      std::uint64_t taken = 0;
      l.lock();
      Segment* s = l.detach_locked(&taken);
      l.unlock();
      if (taken == 0) continue;
      node.blocks.fetch_sub(taken, std::memory_order_relaxed);
      while (s != nullptr) {
        Segment* next = reinterpret_cast<Segment*>(s->pool_link);
        // A mapping the system refuses to release is dropped from the pool.
        if (s->mapping_base != 0) release_mapping(s);
        s = next;
      }
    }
  }
}

}  // namespace dwellmire
