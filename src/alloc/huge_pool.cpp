// Freed large-block mappings, pooled per node and by length class so that tensor-sized buffers that are freed
// and allocated again in quick succession cost no system call.
#include "alloc/detail/os.hpp"
#include "alloc/detail/pool.hpp"

namespace dwellmire {

namespace {
constinit HugePool g_huge;

unsigned log2_floor(std::uint64_t x) noexcept { return 63u - static_cast<unsigned>(__builtin_clzll(x)); }
}  // namespace

HugePool& huge_pool() noexcept { return g_huge; }

std::size_t huge_class_of_length(std::uint64_t length) noexcept {
  if (length <= 16384) return 0;
  const unsigned ceil_log2 = log2_floor(length - 1) + 1;
  return ceil_log2 - 14;
}

std::size_t huge_first_class(std::uint64_t need) noexcept {
  if (need > kHugePoolLimit) return 10;
  if (need <= 16384) return 0;  // only reached by direct callers; the large path always needs > 2 MiB
  return log2_floor(need - 1) - 13;
}

std::uint64_t huge_class_cap(std::size_t cls) noexcept {
  const std::uint64_t cap = std::uint64_t{16384} >> cls;
  return cap < 1024 ? cap : 1024;
}

void HugePool::put(Segment* header) noexcept {
  const std::uint64_t length = header->pages[0].block_size;
  if (length > kHugePoolLimit) {
    release_mapping(header);
    return;
  }
  const std::size_t k = header->node % kNodeLists;
  const std::size_t c = huge_class_of_length(length);
  HugeNode& node = nodes_[k];
  PoolList& l = node.classes[c];
  if (l.size() >= huge_class_cap(c)) {
    release_mapping(header);
    return;
  }
  l.lock();
  l.push_locked(header);
  l.unlock();
  node.blocks.fetch_add(1, std::memory_order_relaxed);
}

Segment* HugePool::take(std::uint64_t need, std::size_t k, std::size_t first_class) noexcept {
  if (first_class >= kHugeClasses) return nullptr;
  HugeNode& node = nodes_[k];
  if (node.blocks.load(std::memory_order_relaxed) == 0) return nullptr;
  Segment* found = nullptr;
  for (std::size_t c = first_class; c < kHugeClasses && found == nullptr; ++c) {
    PoolList& l = node.classes[c];
    if (l.size() == 0) continue;
    if (c > first_class) {
      // Every entry of a higher class is long enough.
      l.lock();
      found = l.pop_locked();
      l.unlock();
      continue;
    }
    // The first class holds lengths on both sides of `need`: shorter entries wait on a private chain and go
    // back together.
    Segment* chain_first = nullptr;
    Segment* chain_last = nullptr;
    std::uint64_t chained = 0;
    for (;;) {
      l.lock();
      Segment* s = l.pop_locked();
      l.unlock();
      if (s == nullptr) break;
      if (s->pages[0].block_size >= need) {
        found = s;
        break;
      }
      s->pool_link = reinterpret_cast<std::uint64_t>(chain_first);
      chain_first = s;
      if (chain_last == nullptr) chain_last = s;
      ++chained;
    }
    if (chained != 0) {
      l.lock();
      l.push_chain_locked(chain_first, chain_last, chained);
      l.unlock();
    }
  }
  if (found != nullptr) node.blocks.fetch_sub(1, std::memory_order_relaxed);
  return found;
}

Segment* HugePool::take_nearest(std::uint64_t need, std::size_t first_class) noexcept {
  const std::size_t a = thread_node() % kNodeLists;
  for (std::size_t i = 0; i < kNodeLists; ++i) {
    if (Segment* s = take(need, (a + i) % kNodeLists, first_class)) return s;
  }
  return nullptr;
}

}  // namespace dwellmire
