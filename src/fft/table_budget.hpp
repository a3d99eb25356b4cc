// The byte budget of the FFT library's caches: plans and every derived table (twiddle tables, four-step matrices,
// index maps, Rader and Bluestein kernels, chirp tables, radix twiddles) share one process-wide budget.
//
// Every cached entry that can be given back is an `BudgetEntry` charged with the bytes it keeps (its own record
// and the tables that only it holds). When the charged total goes above the limit, entries are evicted in
// approximately least-recently-used order (a clock over the admission list: an entry used since the hand last
// passed it goes back to the front) until the total fits. Eviction removes the entry from its cache and drops the
// cache's references; a caller that still holds the value (a plan or table in use) keeps it alive until it lets
// go, and the next request for the key builds it again (the same bits: every table is a deterministic function of
// its key).
//
// The working set of the most recent transform is never evicted: `begin_use` starts a new use period (each
// request of a plan does), every entry used in it is stamped with it, and the clock passes over entries that
// carry the current stamp. So a length whose tables alone exceed the budget still keeps them between two calls
// of the same length; they go when another length needs the room.
//
// Why a budget at all: the tables of one length of a few million values take tens of megabytes, and a program
// that transforms signals of many lengths would otherwise keep every one of them for the life of the process.
//
// Locks: a cache admits an entry while holding its own lock (cache lock, then the budget's); eviction unlinks
// victims under the budget's lock, releases it and only then takes each victim's cache lock to erase it, so the
// budget's lock is never held while a cache lock is taken. `trim` runs only where no cache lock is held: at the
// end of a cache look-up (the caches build their values with no lock held).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fft/shared_array.hpp"

namespace ostrel {

struct BudgetList;

class BudgetEntry {
 public:
  BudgetEntry() noexcept = default;
  BudgetEntry(const BudgetEntry&) = delete;
  BudgetEntry& operator=(const BudgetEntry&) = delete;

  // Removes the entry from its cache and drops the cached value; called once, with no lock held, by the thread
  // that chose the entry as a victim (which holds a reference to it meanwhile).
  virtual void evict() noexcept = 0;
  virtual void retain() noexcept = 0;
  virtual void release() noexcept = 0;

  // Marks the entry as used in the current use period (a relaxed load, and a store only when it changes).
  void touch() noexcept;

 protected:
  ~BudgetEntry() = default;

 private:
  friend class TableBudget;
  friend struct BudgetList;
  std::atomic<std::uint64_t> last_use_{0};
  // Owned by the budget, under its lock.
  BudgetEntry* prev_ = nullptr;
  BudgetEntry* next_ = nullptr;
  std::uint64_t seen_use_ = 0;
  std::size_t bytes_ = 0;
};

class TableBudget {
 public:
  // 128 MiB, from measurements. A plan of 2^20 keeps both of its twiddle tables, 32 MiB (charged twice, 64 MiB,
  // since the twiddle cache holds them too); a plan of 2^24 keeps 512 MiB, which no budget compatible with the
  // data could keep for later, and which the rule of the current use period keeps while the length is repeated.
  // A length between 10^5 and 2 x 10^6 keeps a few to some tens of megabytes of tables. With 128 MiB the
  // lengths of the benchmarks up to 2^20 stay hot one after another and alternating between two of them costs no
  // planning.
  // Resident memory above the start (after one small transform) once 200 random lengths of 10^5 to 2 x 10^6 were
  // transformed, 8 cores, three draws of lengths: a Python process transforming zeros ends +0.39 to +0.44 GB
  // above (peak +0.46 to +0.53 GB) with forward transforms only, +0.46 to +0.48 GB (peak +0.50 to +0.55 GB) when
  // each fft is followed by its ifft; a C++ loop over fft_1d_into (and ifft_1d_into) ends +0.41 to +0.44 GB
  // forward only, +0.55 to +0.65 GB with the inverse. Another machine measured +0.48 GB forward only and +0.66 to
  // +0.84 GB with the inverse. Beyond the budget this is the current length's tables (both directions when the
  // inverse runs too), the scratch slots of the calling thread and of the workers, and what the allocator keeps.
  // One draw in C++ with a limit of 256 MiB ended +0.58 GB forward only and +0.77 GB with the inverse; with 64
  // MiB +0.34 GB and +0.49 GB.
  static constexpr std::size_t kDefaultLimit = std::size_t{128} << 20;
  // Bytes charged to every entry on top of its tables: the entry record and the map nodes that reach it, so that
  // even entries without tables (prime tests, splits) are bounded in number.
  static constexpr std::size_t kEntryOverhead = 256;

  // Links a new entry (charged `bytes`) as the most recently used. Called with the entry's cache lock held.
  static void admit(BudgetEntry& entry, std::size_t bytes) noexcept;
  // Evicts until the charged total fits the limit (the current period's entries excepted). Must be called with
  // no cache lock held.
  static void trim() noexcept;
  // Starts a new use period: what is used from now on is the working set kept beyond the limit.
  static void begin_use() noexcept;

  // Number of evictions so far: per-thread levels sweep out evicted entries when it has changed.
  static std::uint64_t evictions() noexcept;
  // Bytes charged now, and the limit (tests and benchmarks may lower it; evicts when lowered).
  static std::size_t charged() noexcept;
  static std::size_t limit() noexcept;
  static void set_limit(std::size_t bytes) noexcept;
  // Number of linked entries (for tests).
  static std::size_t entries() noexcept;

 private:
  friend class BudgetEntry;
  static std::uint64_t current_use() noexcept;
};

// Bytes held by a cached value (only its tables: the entry's own record is kEntryOverhead).
template <class T>
std::size_t cached_bytes(const SharedArray<T>& a) noexcept {
  return a ? SharedArray<T>::kHeaderBytes + a.size() * sizeof(T) : 0;
}
template <class T>
std::size_t cached_bytes(const std::optional<T>& v) noexcept {
  return v ? cached_bytes(*v) : 0;
}
inline std::size_t cached_bytes(bool) noexcept { return 0; }

}  // namespace ostrel
