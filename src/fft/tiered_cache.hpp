// The one cache scheme of the FFT library's derived tables: twiddle tables, four-step twiddle matrices, prime
// tests, coprime splits, radix lists and index maps (and the Rader kernels built on them).
//
// Three levels, fastest first:
//   1. a per-thread direct table, for keys that the policy maps to a slot (log2 of a power of two, a length below
//      4096, ...);
//   2. a per-thread hash map for the other keys;
//   3. one process-wide hash map behind a reader-writer lock, created on first use and never destroyed.
// Lookup: the thread's level; then the process-wide map under the shared lock; on a miss the value is computed
// with no lock held, the exclusive lock taken, the key looked up again (a value another thread inserted in the
// meantime wins and the computed one is dropped) and the value inserted; finally the answer is stored in the
// thread's level. Negative answers are cached like positive ones. Nothing is evicted, so a published table keeps
// its address for the life of the process and plain pointers to it stay valid.
//
// A policy provides: `using Key`, `using Value` (copyable; copies share), `using Hash`, `kDirectSlots` (0 for
// none) with `static std::size_t slot(const Key&)` returning kDirectSlots for "no slot", and `kMapReserve`.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "fft/thread_holder.hpp"

namespace ostrel {

// The unseeded multiplicative hash of the integer caches: h = (h + w) * 0xf1357aea2e62a9c5 per key word, then
// rotated left by 26 bits.
constexpr std::uint64_t cache_hash_words(const std::uint64_t* words, std::size_t count) noexcept {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < count; ++i) h = (h + words[i]) * 0xf1357aea2e62a9c5ULL;
  return (h << 26) | (h >> 38);
}

template <class Policy>
class TieredCache {
 public:
  using Key = typename Policy::Key;
  using Value = typename Policy::Value;
  using Map = std::unordered_map<Key, Value, typename Policy::Hash, std::equal_to<Key>,
                                 dwellmire::StdAllocator<std::pair<const Key, Value>>>;

  // The value of `key`, computing it with compute() (called with no lock held) on the first request.
  template <class Compute>
  static Value get(const Key& key, Compute&& compute) {
    if (std::optional<Value> local = local_get(key)) return std::move(*local);
    Value value = global_get_or_insert(key, std::forward<Compute>(compute));
    local_put(key, value);
    return value;
  }

  // The calling thread's answer, if it has one.
  static std::optional<Value> local_get(const Key& key) {
    Local& l = thread_holder<Local>();
    const std::size_t s = Policy::slot(key);
    if (s < Policy::kDirectSlots) {
      if (!l.table.empty()) return l.table[s];
      return std::nullopt;
    }
    auto it = l.map.find(key);
    if (it == l.map.end()) return std::nullopt;
    return it->second;
  }

  // Stores an answer in the calling thread's level, replacing (and releasing) an earlier one.
  static void local_put(const Key& key, const Value& value) {
    Local& l = thread_holder<Local>();
    const std::size_t s = Policy::slot(key);
    if (s < Policy::kDirectSlots) {
      if (l.table.empty()) l.table.resize(Policy::kDirectSlots);
      l.table[s] = value;
      return;
    }
    l.map.insert_or_assign(key, value);
  }

  // Number of entries of the process-wide map (for tests).
  static std::size_t global_size() {
    Global& g = global();
    std::shared_lock lock(g.mutex);
    return g.map.size();
  }

 private:
  struct Local {
    Local() { map.reserve(Policy::kMapReserve); }
    std::vector<std::optional<Value>, dwellmire::StdAllocator<std::optional<Value>>> table;
    Map map;
  };
  struct Global {
    std::shared_mutex mutex;
    Map map;
  };

  static Global& global() {
    // Created on first use and kept for the life of the process: the tables it holds must never be freed.
    static Global* g = new Global();
    return *g;
  }

  template <class Compute>
  static Value global_get_or_insert(const Key& key, Compute&& compute) {
    Global& g = global();
    {
      std::shared_lock lock(g.mutex);
      auto it = g.map.find(key);
      if (it != g.map.end()) return it->second;
    }
    Value computed = std::forward<Compute>(compute)();
    std::unique_lock lock(g.mutex);
    auto [it, inserted] = g.map.try_emplace(key, std::move(computed));
    return it->second;
  }
};

}  // namespace ostrel
