// Per-thread state of the runtime: the worker marker and the indexed-region marker.
//
// `WorkerIdentity`: set once by a worker thread of any executor when it starts (its index, not its executor)
// and never cleared. A parallel call made on a worker runs inline, and a join on a worker helps run tasks.
//
// `IndexedRegion`: set while the calling thread runs part 0 of a parallel call. A parallel call made inside a
// region (by the kernel closure, directly or deeper down) runs inline instead of handing out tasks, so no part
// ever waits on another call's latch. The restore writes back the values read at entry, so a region leaves the
// state exactly as it found it, also when the work inside fails.
#pragma once

#include <cstdint>
#include <limits>

#include "base/failure.hpp"

namespace palvar {

struct WorkerIdentity {
  std::uint64_t is_worker = 0;  // 0 or 1
  std::uint64_t index = 0;
};

struct IndexedRegionState {
  std::uint64_t in_region = 0;  // 0 or 1
  std::uint64_t depth = 0;      // meaningful only while in_region is 1
};

namespace detail {
inline thread_local WorkerIdentity tls_worker_identity;
inline thread_local IndexedRegionState tls_region;
}  // namespace detail

inline WorkerIdentity& worker_identity() noexcept { return detail::tls_worker_identity; }
inline bool on_worker_thread() noexcept { return detail::tls_worker_identity.is_worker != 0; }

class IndexedRegion {
 public:
  static IndexedRegionState& state() noexcept { return detail::tls_region; }

  // True when the calling thread is inside a region (flag set and a non-zero depth).
  static bool inside() noexcept { return detail::tls_region.in_region == 1 && detail::tls_region.depth != 0; }

  // Marks the thread as inside a region and returns the previous (flag, depth) for `restore`.
  static IndexedRegionState enter() {
    IndexedRegionState prev = detail::tls_region;
    std::uint64_t depth = prev.in_region == 1 ? prev.depth : 0;
    if (depth == std::numeric_limits<std::uint64_t>::max())
      orlix::invariant_failure("invariant: indexed-region nesting depth fits usize");
    detail::tls_region.in_region = 1;
    detail::tls_region.depth = depth + 1;
    return prev;
  }

  // Puts back what `enter` returned: flag 1 with the old depth, or flag 0 with the depth word left as it is.
  static void restore(IndexedRegionState prev) noexcept {
    if (prev.in_region == 1) {
      detail::tls_region.in_region = 1;
      detail::tls_region.depth = prev.depth;
    } else {
      detail::tls_region.in_region = 0;
    }
  }
};

// Enters a region for a scope; the restore also runs when the scope is left by a failure.
class RegionScope {
 public:
  RegionScope() : prev_(IndexedRegion::enter()) {}
  ~RegionScope() { IndexedRegion::restore(prev_); }
  RegionScope(const RegionScope&) = delete;
  RegionScope& operator=(const RegionScope&) = delete;

 private:
  IndexedRegionState prev_;
};

}  // namespace palvar
