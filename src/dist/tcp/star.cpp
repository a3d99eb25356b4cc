#include "dist/tcp/star.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "dist/interrupt.hpp"
#include "platform/cpu.hpp"
#include "platform/futex.hpp"
#include "platform/thread.hpp"
#include "runtime/palvar/async/io_error.hpp"
#include "runtime/palvar/detail/raw_lock.hpp"
#include "simd/slice.hpp"

namespace orlix::dist {

namespace pf = orlix::platform;

namespace {

// Elements per chunk (512 KiB) and chunk buffers per receiving peer.
constexpr std::uint64_t kChunk = 64 * 1024;
constexpr std::uint64_t kRing = 8;
// Elements summed over all peers before the next block (16 KiB).
constexpr std::uint64_t kSumBlock = 2048;

// A futex word raised on every change of the progress some threads wait for, with a count of its sleepers so
// that a change nobody sleeps on costs no system call.
class Signal {
 public:
  void bump() noexcept {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    // A sleeper announces itself before it reads the epoch it sleeps on, so either it sees this change or its
    // announcement is seen here (both sides use sequentially consistent operations).
    if (sleepers_.load(std::memory_order_seq_cst) != 0) pf::futex_wake_all(epoch_);
  }

  // Waits until `ready()` holds or `stop()` does; returns ready(). The thread's interrupt check may end the wait
  // with `Interrupted`.
  template <class Ready, class Stop>
  bool wait_for(Ready&& ready, Stop&& stop) {
    InterruptPoint point;
    for (int spins = 0;; ++spins) {
      if (stop()) return false;
      const std::uint32_t seen = epoch_.load(std::memory_order_acquire);
      if (ready()) return true;
      if (spins < 200) {
        pf::cpu_pause();
        continue;
      }
      point.poll();
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      const std::uint32_t now = epoch_.load(std::memory_order_seq_cst);
      // A change after `now` was read makes the wait return at once.
      if (now == seen && !ready() && !stop()) pf::futex_wait(epoch_, now, point.sleep_limit_ns());
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

 private:
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

// The shared state of one exchange: two signals (chunks received, for the summer; chunks summed, for the
// senders and for receivers waiting for a free ring buffer) and the first failure. An interrupt of the calling
// thread's wait fails the exchange like a transfer error, and is what the exchange raises.
class Board {
 public:
  explicit Board(TcpMesh& mesh) : mesh_(mesh) {}

  Signal received;
  Signal summed;

  template <class Ready>
  bool wait_for(Signal& s, Ready&& ready) {
    return s.wait_for(std::forward<Ready>(ready), [this] { return failed(); });
  }

  void fail(std::string message) noexcept {
    {
      palvar::detail::RawLockGuard g(lock_);
      if (!first_) {
        try {
          first_ = std::move(message);
        } catch (...) {
        }
      }
    }
    failed_.store(true, std::memory_order_release);
    mesh_.abort();  // the other threads' transfers end now instead of at their time limits
    received.bump();
    summed.bump();
  }
  void interrupt(std::exception_ptr e) noexcept {
    {
      palvar::detail::RawLockGuard g(lock_);
      if (!interrupt_) interrupt_ = std::move(e);
    }
    fail("the wait was interrupted");
  }
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  void raise_if_failed() {
    if (!failed()) return;
    std::exception_ptr interrupt;
    {
      palvar::detail::RawLockGuard g(lock_);
      interrupt = interrupt_;
    }
    if (interrupt) std::rethrow_exception(interrupt);
    palvar::detail::RawLockGuard g(lock_);
    orlix::invariant_failure(first_ ? *first_ : std::string("collective failed"));
  }

  // Runs `body`, turning a failure into the exchange's failure.
  template <class Body>
  void guarded(Body&& body) noexcept {
    try {
      body();
    } catch (const Interrupted&) {
      interrupt(std::current_exception());
    } catch (const InvariantFailure& f) {
      fail(f.message());
    } catch (...) {
      fail("collective failed");
    }
  }

 private:
  TcpMesh& mesh_;
  std::atomic<bool> failed_{false};
  palvar::detail::RawLock lock_;
  std::optional<std::string> first_;
  std::exception_ptr interrupt_;
};

// The helper threads of one exchange, joined when it ends (also when it fails).
class Crew {
 public:
  explicit Crew(Board& board) : board_(board) {}
  ~Crew() { join(); }
  void start(std::function<void()> body) {
    auto t = pf::spawn_thread("", 0, [this, body = std::move(body)] {
      board_.guarded(body);
      ended_.fetch_add(1, std::memory_order_acq_rel);
      ended_signal_.bump();
    });
    if (!t) {
      board_.fail("failed to spawn thread: " + palvar::IoError::os(t.error()).describe());
      return;
    }
    threads_.push_back(std::move(*t));
  }
  // Waits on the calling thread until every helper has ended, then joins them. The wait can be interrupted: the
  // interrupt fails the exchange, whose streams are then shut down, so the helpers end at once.
  void wait_all() {
    board_.guarded([this] {
      ended_signal_.wait_for([this] { return ended_.load(std::memory_order_acquire) == threads_.size(); },
                             [] { return false; });
    });
    join();
  }
  void join() {
    for (pf::JoinHandle& t : threads_) t.join();
    threads_.clear();
  }

 private:
  Board& board_;
  std::vector<pf::JoinHandle> threads_;
  std::atomic<std::size_t> ended_{0};
  Signal ended_signal_;
};

std::span<const std::byte> bytes_of(std::span<const double> v) { return std::as_bytes(v); }
std::span<std::byte> bytes_of(std::span<double> v) { return std::as_writable_bytes(v); }

}  // namespace

void StarRoot::run() {
  const std::uint64_t numel = own.size();
  const std::uint64_t chunks = (numel + kChunk - 1) / kChunk;
  const std::size_t k = peers.size();
  auto chunk_range = [&](std::uint64_t c) {
    const std::uint64_t begin = c * kChunk;
    return std::pair<std::uint64_t, std::uint64_t>(begin, std::min(numel, begin + kChunk));
  };

  Board board(mesh);
  std::unique_ptr<std::atomic<std::uint64_t>[]> received(new std::atomic<std::uint64_t>[k]);
  for (std::size_t i = 0; i < k; ++i) received[i].store(0, std::memory_order_relaxed);
  std::atomic<std::uint64_t> summed{receive ? 0 : chunks};
  std::optional<ScratchPool::Lease> lease;
  if (receive) lease.emplace(mesh.scratch().lend(k * kRing * kChunk));
  double* const rings = receive ? lease->span().data() : nullptr;
  const std::span<const double> source = receive ? std::span<const double>(result) : own;

  // Element-wise additions of the process's instruction set (each element one rounded addition on every member).
  const auto add = tavrel::kSliceKernels.current().add;
  {
    Crew crew(board);
    if (receive) {
      for (std::size_t i = 0; i < k; ++i) {
        crew.start([&, i] {
          const std::uint64_t p = peers[i];
          for (std::uint64_t c = 0; c < chunks; ++c) {
            // The ring buffer of chunk c is free once chunk c - kRing has been summed.
            if (!board.wait_for(board.summed, [&] { return c < summed.load(std::memory_order_acquire) + kRing; })) {
              return;
            }
            auto [begin, end] = chunk_range(c);
            double* slot = rings + (i * kRing + c % kRing) * kChunk;
            session.recv(p, bytes_of(std::span<double>(slot, end - begin)));
            received[i].store(c + 1, std::memory_order_release);
            board.received.bump();
          }
          if (after_receive) after_receive(p);
        });
      }
    }
    if (send) {
      for (std::uint64_t p : peers) {
        crew.start([&, p] {
          for (std::uint64_t c = 0; c < chunks; ++c) {
            if (!board.wait_for(board.summed, [&] { return summed.load(std::memory_order_acquire) > c; })) return;
            auto [begin, end] = chunk_range(c);
            session.send(p, bytes_of(source.subspan(begin, end - begin)));
          }
        });
      }
    }
    if (receive) {
      board.guarded([&] {
        for (std::uint64_t c = 0; c < chunks; ++c) {
          if (!board.wait_for(board.received, [&] {
                for (std::size_t i = 0; i < k; ++i) {
                  if (received[i].load(std::memory_order_acquire) <= c) return false;
                }
                return true;
              })) {
            return;
          }
          auto [begin, end] = chunk_range(c);
          const std::uint64_t len = end - begin;
          // ((own + first) + second) + ...: each element an independent addition per peer, taken a block
          // at a time so that the running sum stays in the first-level cache between the peers' passes.
          for (std::uint64_t b = 0; b < len; b += kSumBlock) {
            const std::uint64_t m = std::min(kSumBlock, len - b);
            const double* mine = own.data() + begin + b;
            double* out = result.data() + begin + b;
            for (std::size_t i = 0; i < k; ++i) {
              const double* in = rings + (i * kRing + c % kRing) * kChunk + b;
              const double* acc = i == 0 ? mine : out;
              add({acc, m}, {in, m}, {out, m});
            }
          }
          summed.store(c + 1, std::memory_order_release);
          board.summed.bump();
        }
      });
    }
    crew.wait_all();
  }
  board.raise_if_failed();
}

void run_beside(TcpMesh& mesh, const std::function<void()>& work, const std::function<void()>& here) {
  Board board(mesh);
  {
    Crew crew(board);
    crew.start(work);
    board.guarded(here);
    crew.wait_all();
  }
  board.raise_if_failed();
}

}  // namespace orlix::dist
