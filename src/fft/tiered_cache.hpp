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
// thread's level. Negative answers are cached like positive ones.
//
// Bounded memory: every entry lives in a `CacheNode` charged to the FFT table budget (table_budget.hpp), which
// evicts the least recently used entries when the budget is exceeded. The per-thread levels hold references to
// nodes, not to values: a node that was evicted gives nothing (and is dropped from the level), so a thread's level
// never keeps an evicted table alive; the node record itself goes at the thread's next insertion after an
// eviction. A caller keeps the value it was given (shared references) as long as it needs it; a plain pointer
// into a table is valid only while the caller holds the table. A policy may pin keys (`pinned`): those entries
// are never evicted (small tables that hot paths reach by plain pointer).
//
// A policy provides: `using Key`, `using Value` (copyable; copies share), `using Hash`, `kDirectSlots` (0 for
// none) with `static std::size_t slot(const Key&)` returning kDirectSlots for "no slot", and `kMapReserve`;
// optionally `static std::size_t bytes(const Value&)` (default `cached_bytes`) and `static bool pinned(const Key&)`.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alloc/dwellmire.hpp"
#include "base/failure.hpp"
#include "fft/table_budget.hpp"
#include "fft/thread_holder.hpp"

namespace ostrel {

// The unseeded multiplicative hash of the integer caches: h = (h + w) * 0xf1357aea2e62a9c5 per key word, then
// rotated left by 26 bits.
constexpr std::uint64_t cache_hash_words(const std::uint64_t* words, std::size_t count) noexcept {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < count; ++i) h = (h + words[i]) * 0xf1357aea2e62a9c5ULL;
  return (h << 26) | (h >> 38);
}

namespace detail {
inline std::atomic<std::size_t> g_cache_nodes_alive{0};
}  // namespace detail

// Number of cache nodes of every cache (the plans' included) not yet freed (for tests).
inline std::size_t cache_nodes_alive() noexcept {
  return detail::g_cache_nodes_alive.load(std::memory_order_acquire);
}

// One cached entry: the key, the value until it is evicted, and a reference count (the process-wide map, the
// per-thread levels, an eviction in progress). The value is read and dropped under a one-byte spin lock, held
// only for the copy of a few shared references.
template <class Key, class Value>
class CacheNode final : public BudgetEntry {
 public:
  using Eraser = void (*)(const Key&, const CacheNode*) noexcept;

  // A node with one reference. Like every container of the caches (maps, per-thread tables), a node that cannot
  // be allocated fails the call that needed it, and the cache is left as it was: these records are small, but
  // they are made while a transform runs, and a transform that cannot get memory must leave the process alive.
  static CacheNode* make(const Key& key, Value value, Eraser erase) {
    void* mem = dwellmire::LocalAllocator::alloc(sizeof(CacheNode), alignof(CacheNode));
    if (mem == nullptr) orlix::buffer_allocation_failure(sizeof(CacheNode));
    CacheNode* node = ::new (mem) CacheNode(key, std::move(value), erase);
    detail::g_cache_nodes_alive.fetch_add(1, std::memory_order_relaxed);
    return node;
  }

  // A copy of the value, or nothing once the node was evicted.
  std::optional<Value> acquire() noexcept {
    touch();
    lock();
    std::optional<Value> v = value_;
    unlock();
    return v;
  }
  bool evicted() const noexcept { return evicted_.load(std::memory_order_acquire); }
  const Key& key() const noexcept { return key_; }

  void evict() noexcept override {
    erase_(key_, this);
    std::optional<Value> dropped;
    lock();
    dropped.swap(value_);
    evicted_.store(true, std::memory_order_release);
    unlock();
  }  // the cache's references to the tables go here, outside the spin lock
  void retain() noexcept override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~CacheNode();
      dwellmire::LocalAllocator::dealloc(this, sizeof(CacheNode), alignof(CacheNode));
      detail::g_cache_nodes_alive.fetch_sub(1, std::memory_order_release);
    }
  }

 private:
  CacheNode(const Key& key, Value value, Eraser erase) : key_(key), value_(std::move(value)), erase_(erase) {}
  ~CacheNode() = default;
  void lock() noexcept {
    while (busy_.exchange(true, std::memory_order_acquire)) {
      while (busy_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
    }
  }
  void unlock() noexcept { busy_.store(false, std::memory_order_release); }

  Key key_;
  std::optional<Value> value_;
  Eraser erase_;
  std::atomic<std::size_t> refs_{1};
  std::atomic<bool> busy_{false};
  std::atomic<bool> evicted_{false};
};

// An owning reference to a node.
template <class Node>
class NodeRef {
 public:
  NodeRef() noexcept = default;
  static NodeRef adopt(Node* n) noexcept {
    NodeRef r;
    r.n_ = n;
    return r;
  }
  NodeRef(const NodeRef& o) noexcept : n_(o.n_) {
    if (n_ != nullptr) n_->retain();
  }
  NodeRef(NodeRef&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  NodeRef& operator=(NodeRef o) noexcept {
    std::swap(n_, o.n_);
    return *this;
  }
  ~NodeRef() {
    if (n_ != nullptr) n_->release();
  }
  Node* operator->() const noexcept { return n_; }
  Node* get() const noexcept { return n_; }
  explicit operator bool() const noexcept { return n_ != nullptr; }
  void reset() noexcept { NodeRef().swap_with(*this); }

 private:
  void swap_with(NodeRef& o) noexcept { std::swap(n_, o.n_); }
  Node* n_ = nullptr;
};

template <class Policy>
class TieredCache {
 public:
  using Key = typename Policy::Key;
  using Value = typename Policy::Value;
  using Node = CacheNode<Key, Value>;
  using Ref = NodeRef<Node>;
  using Map = std::unordered_map<Key, Ref, typename Policy::Hash, std::equal_to<Key>,
                                 dwellmire::BufferStdAllocator<std::pair<const Key, Ref>>>;

  // The value of `key`, computing it with compute() (called with no lock held) on the first request, and again
  // after the entry was evicted.
  template <class Compute>
  static Value get(const Key& key, Compute&& compute) {
    if (std::optional<Value> local = local_get(key)) return std::move(*local);
    auto [value, node] = global_get_or_insert(key, std::forward<Compute>(compute));
    local_put(key, std::move(node));
    TableBudget::trim();
    return std::move(value);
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
    std::vector<Ref, dwellmire::BufferStdAllocator<Ref>> table;
    Map map;
    // The map's entry of the key asked last: a transform repeated on one thread asks for the same keys again, and
    // comparing a key costs less than hashing it and walking a bucket.
    std::optional<Key> last_key;
    Ref last;
    std::uint64_t seen_evictions = 0;
  };
  struct Global {
    std::shared_mutex mutex;
    Map map;
  };

  static Global& global() {
    // Created on first use and kept for the life of the process (entries are given back through the budget).
    static Global* g = new Global();
    return *g;
  }

  static std::size_t value_bytes(const Value& v) noexcept {
    if constexpr (requires { Policy::bytes(v); }) {
      return Policy::bytes(v);
    } else {
      return cached_bytes(v);
    }
  }
  static bool pinned(const Key& key) noexcept {
    if constexpr (requires { Policy::pinned(key); }) {
      return Policy::pinned(key);
    } else {
      return false;
    }
  }

  // The calling thread's answer, if it has one whose entry is still cached.
  static std::optional<Value> local_get(const Key& key) {
    Local& l = thread_holder<Local>();
    const std::size_t s = Policy::slot(key);
    if (s < Policy::kDirectSlots) {
      if (l.table.empty() || !l.table[s]) return std::nullopt;
      std::optional<Value> v = l.table[s]->acquire();
      if (!v) l.table[s].reset();
      return v;
    }
    if (l.last && *l.last_key == key) {
      if (std::optional<Value> v = l.last->acquire()) return v;
      l.last.reset();
    }
    auto it = l.map.find(key);
    if (it == l.map.end()) return std::nullopt;
    std::optional<Value> v = it->second->acquire();
    if (!v) {
      l.map.erase(it);
      return v;
    }
    remember(l, key, it->second);
    return v;
  }

  static void remember(Local& l, const Key& key, const Ref& node) {
    l.last.reset();  // no stale pairing of key and node should the key's copy fail
    l.last_key = key;
    l.last = node;
  }

  // Stores the node in the calling thread's level, replacing (and releasing) an earlier one; first drops the
  // level's evicted nodes when entries were evicted since its last sweep.
  static void local_put(const Key& key, Ref node) {
    Local& l = thread_holder<Local>();
    const std::uint64_t evictions = TableBudget::evictions();
    if (evictions != l.seen_evictions) {
      l.seen_evictions = evictions;
      for (Ref& r : l.table) {
        if (r && r->evicted()) r.reset();
      }
      for (auto it = l.map.begin(); it != l.map.end();) {
        it = it->second->evicted() ? l.map.erase(it) : std::next(it);
      }
      if (l.last && l.last->evicted()) l.last.reset();
    }
    const std::size_t s = Policy::slot(key);
    if (s < Policy::kDirectSlots) {
      if (l.table.empty()) l.table.resize(Policy::kDirectSlots);
      l.table[s] = std::move(node);
      return;
    }
    remember(l, key, node);
    l.map.insert_or_assign(key, std::move(node));
  }

  static void erase(const Key& key, const Node* node) noexcept {
    Global& g = global();
    Ref dropped;
    {
      std::unique_lock lock(g.mutex);
      auto it = g.map.find(key);
      if (it == g.map.end() || it->second.get() != node) return;
      dropped = std::move(it->second);
      g.map.erase(it);
    }
  }

  template <class Compute>
  static std::pair<Value, Ref> global_get_or_insert(const Key& key, Compute&& compute) {
    Global& g = global();
    {
      // A node found in the map under its lock has not been evicted (eviction erases it from the map first).
      std::shared_lock lock(g.mutex);
      auto it = g.map.find(key);
      if (it != g.map.end()) {
        if (std::optional<Value> v = it->second->acquire()) return {std::move(*v), it->second};
      }
    }
    Value computed = std::forward<Compute>(compute)();
    const std::size_t bytes = value_bytes(computed) + TableBudget::kEntryOverhead;
    std::unique_lock lock(g.mutex);
    auto it = g.map.find(key);
    if (it != g.map.end()) {
      if (std::optional<Value> v = it->second->acquire()) return {std::move(*v), it->second};
    }
    Ref node = Ref::adopt(Node::make(key, computed, &TieredCache::erase));
    g.map.insert_or_assign(key, node);
    if (!pinned(key)) TableBudget::admit(*node.get(), bytes);
    return {std::move(computed), std::move(node)};
  }
};

}  // namespace ostrel
