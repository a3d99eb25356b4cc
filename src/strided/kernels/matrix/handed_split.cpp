// Matrix x vector products whose bands stream, split over the executor with each band's running sums handed from
// thread to thread as its depths are taken: the column dots (detail/column_dots.hpp, column_dots_split) and the
// transposed-A row updates (detail/packed_split.hpp, run_handed_matvec).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/cpu.hpp"
#include "platform/thread.hpp"
#include "runtime/palvar/global.hpp"
#include "runtime/palvar/thread_state.hpp"
#include "strided/kernels/matrix/detail/column_dots.hpp"
#include "strided/kernels/matrix/detail/packed_split.hpp"
#include "strided/kernels/matrix/detail/parallel.hpp"
#include "strided/kernels/matrix/detail/scratch.hpp"

namespace zuna::detail {

namespace {

using u64 = std::uint64_t;

// Depths of A per turn of a piece: a whole number of groups of every member, 50-100 us of a block of 512 outputs
// streaming from memory. A piece changes hands, or gives away half of its outputs, only between turns.
constexpr u64 kTurnRows = 256;
// Pieces are halved in whole runs of this many outputs (256 bytes of each row of A at the least).
constexpr u64 kPieceUnit = 32;

// The hand-over's lock. Its holders only scan and update a few pieces, and a thread that waited for it in the
// kernel would have to be woken, which costs more than the scan (and, on a virtual machine, a halted processor's
// wake-up): waiters spin with the pause hint and give the processor up after every 64 pauses.
class SpinLock {
 public:
  void lock() noexcept {
    for (;;) {
      if (!held_.exchange(true, std::memory_order_acquire)) return;
      for (int spins = 0; held_.load(std::memory_order_relaxed);) {
        orlix::platform::cpu_pause();
        if (++spins == 64) {
          orlix::platform::yield_now();
          spins = 0;
        }
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Outputs [begin, end) of one block, every depth below `next` taken.
struct Piece {
  u64 begin, end;
  u64 next = 0;
  bool busy = false;    // a thread runs its turns
  bool wanted = false;  // a thread with nothing left asks for its upper half
};

// The outputs [0, m) of depth k in blocks of `block`; `turn(begin, end, from, to)` takes the depths [from, to) of
// the outputs [begin, end) of one block (from 0 or the `to` of the turn before, to a multiple of kTurnRows or k).
template <class Turn>
class Handover {
 public:
  Handover(u64 m, u64 k, u64 block, const Turn& turn)
      : m_(m), k_(k), block_(block), blocks_((m + block - 1) / block), turn_(turn), block_started_(blocks_, false) {
    // Every piece but the last of a block holds a whole number of units, at least one.
    pieces_.reserve((m + kPieceUnit - 1) / kPieceUnit + blocks_);
  }

  // One thread's share: turns of the pieces it holds, a new block when it has none, or the upper half of the
  // piece with the most work left when no block is left; it leaves when there is nothing it could take.
  void run() {
    std::unique_lock<SpinLock> lock(lock_);
    u64 mine = kNone;
    for (;;) {
      if (mine == kNone) mine = take();
      if (mine == kNone) {
        const Ask asked = ask();
        if (!asked.wait) return;
        const u64 seen = changes_.load(std::memory_order_acquire);
        lock.unlock();
        u64 spins = 0;
        while (changes_.load(std::memory_order_acquire) == seen && ++spins < kWaitSpins) orlix::platform::cpu_pause();
        lock.lock();
        if (spins == kWaitSpins) {
          // The holder has not ended its turn in the time of a few: its core is taken. Leave (waiting on would
          // only keep a core from the threads still running), and let it keep its outputs.
          if (asked.piece != kNone) pieces_[asked.piece].wanted = false;
          return;
        }
        continue;
      }
      Piece& piece = pieces_[mine];
      const u64 from = piece.next;
      const u64 to = k_ - from > kTurnRows ? from + kTurnRows : k_;
      const Piece turn = piece;
      lock.unlock();
      turn_(turn.begin, turn.end, from, to);
      lock.lock();
      Piece& done = pieces_[mine];
      done.next = to;
      if (to == k_) {
        done.busy = false;
        done.wanted = false;
        mine = kNone;
        changed();
      } else if (done.wanted) {
        done.wanted = false;
        split(mine);
      }
    }
  }

 private:
  static constexpr u64 kNone = ~u64{0};
  // Pause hints a thread waits for a change (about 150 us, a few turns).
  static constexpr u64 kWaitSpins = u64{1} << 14;

  // A piece nobody runs (the half given to a thread that asked), else a block nobody has started: the thread's
  // own, the one of its worker's index (the calling thread's the last, as the claimed tiles are taken), or the next
  // one after it; marked busy. A call on the same operands so runs each block where it ran the call before (in
  // quiet runs of 4096 x 4096, blocks taken in the order threads come ran 5-10% slower).
  u64 take() {
    for (u64 i = 0; i < pieces_.size(); ++i) {
      if (!pieces_[i].busy && pieces_[i].next < k_) {
        pieces_[i].busy = true;
        return i;
      }
    }
    if (started_ == blocks_) return kNone;
    u64 b = palvar::on_worker_thread() ? palvar::worker_identity().index % blocks_ : blocks_ - 1;
    while (block_started_[b]) b = (b + 1) % blocks_;
    block_started_[b] = true;
    ++started_;
    pieces_.push_back({b * block_, std::min(m_, (b + 1) * block_)});
    pieces_.back().busy = true;
    return pieces_.size() - 1;
  }

  // Asks the running piece with the most work left, at least two units wide and with two turns to go, for its
  // upper half. `wait` while the thread may still get something: a half it asked for (`piece`), or one another
  // thread asked for and leaves.
  struct Ask {
    bool wait;
    u64 piece;
  };
  Ask ask() {
    u64 best = kNone, best_work = 0;
    bool pending = false;
    for (u64 i = 0; i < pieces_.size(); ++i) {
      const Piece& p = pieces_[i];
      if (!p.busy || p.next == k_) continue;
      if (p.wanted) {
        pending = true;
        continue;
      }
      const u64 width = p.end - p.begin, left = k_ - p.next;
      if (width < 2 * kPieceUnit || left <= 2 * kTurnRows) continue;
      if (width * left > best_work) {
        best = i;
        best_work = width * left;
      }
    }
    if (best == kNone) return {pending, kNone};
    pieces_[best].wanted = true;
    return {true, best};
  }

  // Piece i keeps the lower half of its outputs (whole units) and leaves the upper half, with the same depths
  // taken, to whoever comes first.
  void split(u64 i) {
    Piece upper = pieces_[i];
    const u64 half = (upper.end - upper.begin) / 2 / kPieceUnit * kPieceUnit;
    if (half == 0) return;
    pieces_[i].end = upper.begin + half;
    upper.begin += half;
    upper.busy = false;
    upper.wanted = false;
    pieces_.push_back(upper);
    changed();
  }

  void changed() { changes_.fetch_add(1, std::memory_order_release); }

  const u64 m_, k_, block_, blocks_;
  const Turn& turn_;
  SpinLock lock_;
  std::vector<Piece> pieces_;
  std::vector<bool> block_started_;
  u64 started_ = 0;
  std::atomic<u64> changes_{0};
};

template <class Turn>
void run_handed_over(u64 m, u64 k, u64 block, u64 threads, u64 work, const Turn& turn) {
  if (m == 0) return;
  Handover<Turn> handover(m, k, block, turn);
  palvar::run_helped(threads - 1, [&] { handover.run(); }, direct_helpers(threads - 1, work));
}

}  // namespace

void column_dots_split(const ColumnDotsArgs& g, u64 m, u64 block, u64 threads, u64 work) {
  // Block b's running sums: kColumnDotsChains rows of ld doubles, output b * block + j at column j.
  const u64 ld = block + kColumnDotsPad;
  AlignedScratch sums((m + block - 1) / block * kColumnDotsChains * ld);
  const auto rows = kColumnDots.current().rows;
  run_handed_over(m, g.k, block, threads, work, [&](u64 begin, u64 end, u64 from, u64 to) {
    const u64 b = begin / block;
    rows(g, begin, end - begin, sums.p + b * kColumnDotsChains * ld + (begin - b * block), ld, from, to);
  });
}

void run_handed_matvec(const tavrel::GemmRowUpdateArgs& g, u64 block, u64 threads, u64 work) {
  // C itself holds the running sums: each element takes its depths one at a time in ascending order, from +0.0
  // (c_zero, the first turn) or from C.
  const auto matvec = tavrel::gemm_kernels().matvec;
  run_handed_over(g.m, g.k, block, threads, work, [&](u64 begin, u64 end, u64 from, u64 to) {
    tavrel::GemmRowUpdateArgs t = g;
    t.a += static_cast<std::int64_t>(from) * g.a_cs;
    t.b += static_cast<std::int64_t>(from) * g.ldb;
    t.k = to - from;
    t.c_zero = g.c_zero && from == 0;
    matvec(t, begin, end);
  });
}

}  // namespace zuna::detail
