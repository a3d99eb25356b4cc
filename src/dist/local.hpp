// The in-process cluster: collectives among ranks that are threads of one process, with no sockets.
//
// A `LocalCluster` is shared by the `LocalCommunicator` handles of its ranks. Every collective is a rendezvous
// over two shared things:
//   - a table of `world_size` staging slots behind one lock: a rank stages its values in its slot; one rank
//     combines or hands out; the table is emptied before the operation's last phase, so the next operation
//     starts from an empty table. A failure while the lock is held poisons it for good;
//   - a reusable barrier for `world_size` arrivals (count and generation under a lock; the last arrival resets
//     the count, advances the generation and wakes everyone). It counts calls, not ranks.
//
// Sums are formed by one rank in rank order, ((c0 + c1) + c2) + ..., whatever the root: every receiver gets the
// same bits.
//
// A staged payload is a value that shares its tensor's storage (no element is copied to stage it), and a result
// is handed to the receivers the same way: a receiving tensor that its values fill exactly (dense, offset 0,
// numel equal to its storage length) takes the result's storage, shared copy-on-write, so that its old buffer
// and every other holder of a buffer keep their values; any other tensor gets the values written through its
// layout. Values read from the table are read in row-major logical order of the staged value's own shape.
//
// No wait is unbounded and no failure leaves the others waiting: a barrier wait ends after `barrier_timeout_ns`,
// or when the calling thread's interrupt check reports an interrupt (interrupt.hpp), and a rank that fails inside
// a collective (a local check, a staged payload that does not match, a time-out, an interrupt) aborts the cluster, which wakes every waiting rank with a failure; later collectives on the cluster fail at
// once. A root out of bounds fails on every rank before anything is touched and aborts nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/palvar/detail/raw_lock.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix::dist {

class LocalCluster;

// One rank's handle: immutable, cheap to copy (copies share the cluster).
struct LocalCommunicator {
  std::shared_ptr<LocalCluster> shared;
  std::uint64_t rank = 0;
  std::uint64_t world_size = 0;
};

class LocalCluster {
 public:
  static constexpr std::uint64_t kDefaultBarrierTimeoutNs = 1800ull * 1'000'000'000ull;

  // `world_size` handles in rank order over one new cluster ("LocalCommunicator world_size must be > 0").
  static std::vector<LocalCommunicator> create(std::uint64_t world_size,
                                               std::uint64_t barrier_timeout_ns = kDefaultBarrierTimeoutNs);

  explicit LocalCluster(std::uint64_t world_size, std::uint64_t barrier_timeout_ns);

  // One barrier wait.
  void wait();
  // Marks the cluster failed (the first reason is kept) and wakes every waiting rank.
  void abort(const std::string& reason) noexcept;
  bool aborted() const noexcept { return aborted_.load(std::memory_order_acquire); }

  // The staging table; `op` names the operation in failure messages.
  void stage(std::uint64_t slot, TensorData payload);
  void stage_all(std::vector<TensorData> payloads);
  TensorData read(const char* op, std::uint64_t slot, std::uint64_t expected);
  std::vector<TensorData> collect(const char* op, std::uint64_t expected);
  void clear_slots();
  std::size_t staged_count();

  std::uint64_t world_size() const noexcept { return world_size_; }
  std::uint64_t generation();

 private:
  class TableGuard;
  TensorData read_locked(const char* op, std::uint64_t slot, std::uint64_t expected);
  [[noreturn]] void fail_aborted();

  const std::uint64_t world_size_;
  const std::uint64_t barrier_timeout_ns_;

  palvar::detail::RawLock table_lock_;
  std::vector<std::optional<TensorData>> slots_;

  palvar::detail::RawLock barrier_lock_;
  std::uint64_t arrived_ = 0;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint32_t> wake_word_{0};  // raised by every phase change and by abort
  std::atomic<bool> aborted_{false};
  std::string abort_reason_;  // barrier lock
};

void local_barrier(const LocalCommunicator& comm);
void local_all_reduce(const LocalCommunicator& comm, TensorData& tensor);
void local_reduce(const LocalCommunicator& comm, TensorData& tensor, std::uint64_t root);
void local_broadcast(const LocalCommunicator& comm, TensorData& tensor, std::uint64_t root);
void local_gather(const LocalCommunicator& comm, const TensorData& tensor, std::span<TensorData> outputs,
                  std::uint64_t root);
void local_all_gather(const LocalCommunicator& comm, const TensorData& tensor, std::span<TensorData> outputs);
void local_scatter(const LocalCommunicator& comm, TensorData& tensor, std::span<const TensorData> inputs,
                   std::uint64_t root);

}  // namespace orlix::dist
