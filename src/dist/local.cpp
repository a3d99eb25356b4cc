#include "dist/local.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/failure.hpp"
#include "dist/helpers.hpp"
#include "dist/interrupt.hpp"
#include "simd/slice.hpp"
#include "platform/clock.hpp"
#include "platform/futex.hpp"

namespace orlix::dist {

namespace pf = orlix::platform;

namespace {

constexpr const char* kPoisoned = "LocalCommunicator staging table lock poisoned: a rank failed while holding it";

}  // namespace

// Takes the table lock; a lock left poisoned by a failed rank refuses. A failure while it is held poisons it.
class LocalCluster::TableGuard {
 public:
  explicit TableGuard(LocalCluster& c) : guard_(c.table_lock_) {
    if (c.table_lock_.poisoned()) orlix::invariant_failure(kPoisoned);
  }

 private:
  palvar::detail::RawLockGuard guard_;
};

std::vector<LocalCommunicator> LocalCluster::create(std::uint64_t world_size, std::uint64_t barrier_timeout_ns) {
  if (world_size == 0) orlix::invariant_failure("LocalCommunicator world_size must be > 0");
  auto cluster = std::make_shared<LocalCluster>(world_size, barrier_timeout_ns);
  std::vector<LocalCommunicator> handles;
  handles.reserve(world_size);
  for (std::uint64_t i = 0; i < world_size; ++i) handles.push_back(LocalCommunicator{cluster, i, world_size});
  return handles;
}

LocalCluster::LocalCluster(std::uint64_t world_size, std::uint64_t barrier_timeout_ns)
    : world_size_(world_size), barrier_timeout_ns_(barrier_timeout_ns), slots_(world_size) {}

void LocalCluster::fail_aborted() {
  std::string reason;
  {
    palvar::detail::RawLockGuard g(barrier_lock_);
    reason = abort_reason_;
  }
  orlix::invariant_failure("LocalCommunicator cluster aborted: " + reason);
}

void LocalCluster::wait() {
  const std::uint64_t deadline = pf::monotonic_ns() + barrier_timeout_ns_;
  InterruptPoint interrupt;  // the calling thread's check, asked between sleeps when one is installed
  barrier_lock_.lock();
  if (aborted()) {
    barrier_lock_.unlock();
    fail_aborted();
  }
  const std::uint64_t gen = generation_;
  if (++arrived_ == world_size_) {
    arrived_ = 0;
    ++generation_;
    wake_word_.fetch_add(1, std::memory_order_release);
    barrier_lock_.unlock();
    pf::futex_wake_all(wake_word_);
    return;
  }
  while (true) {
    if (generation_ != gen) break;
    if (aborted()) {
      barrier_lock_.unlock();
      fail_aborted();
    }
    // Read under the lock that every change of the word is made under: a wake-up after this point is not lost.
    const std::uint32_t seen = wake_word_.load(std::memory_order_acquire);
    const std::uint64_t waiting = world_size_ - arrived_;
    barrier_lock_.unlock();
    const std::uint64_t now = pf::monotonic_ns();
    if (now >= deadline) {
      const std::string reason = "a barrier wait timed out after " + duration_text(barrier_timeout_ns_) +
                                 " with " + std::to_string(waiting) + " of " + std::to_string(world_size_) +
                                 " ranks missing";
      abort(reason);
      orlix::invariant_failure("LocalCommunicator " + reason);
    }
    const std::optional<std::uint64_t> limit = interrupt.sleep_limit_ns();
    pf::futex_wait(wake_word_, seen, limit ? std::min(*limit, deadline - now) : deadline - now);
    interrupt.poll();  // throws Interrupted, which aborts the cluster (run_phases)
    barrier_lock_.lock();
  }
  barrier_lock_.unlock();
}

void LocalCluster::abort(const std::string& reason) noexcept {
  {
    palvar::detail::RawLockGuard g(barrier_lock_);
    if (!aborted()) {
      try {
        abort_reason_ = reason;
      } catch (...) {
      }
      aborted_.store(true, std::memory_order_release);
    }
    wake_word_.fetch_add(1, std::memory_order_release);
  }
  pf::futex_wake_all(wake_word_);
}

std::uint64_t LocalCluster::generation() {
  palvar::detail::RawLockGuard g(barrier_lock_);
  return generation_;
}

void LocalCluster::stage(std::uint64_t slot, TensorData payload) {
  TableGuard g(*this);
  slots_[slot] = std::move(payload);
}

void LocalCluster::stage_all(std::vector<TensorData> payloads) {
  TableGuard g(*this);
  for (std::size_t k = 0; k < payloads.size(); ++k) slots_[k] = std::move(payloads[k]);
}

TensorData LocalCluster::read_locked(const char* op, std::uint64_t slot, std::uint64_t expected) {
  const auto& s = slots_[slot];
  if (!s) orlix::invariant_failure(std::string(op) + ": missing staging payload for rank " + std::to_string(slot));
  const std::uint64_t got = s->numel();
  if (got != expected) {
    orlix::equality_failure(std::string(op) + ": payload numel mismatch for rank " + std::to_string(slot) +
                                "; expected " + std::to_string(expected) + ", got " + std::to_string(got),
                            std::to_string(got), std::to_string(expected));
  }
  return *s;  // shares the storage
}

TensorData LocalCluster::read(const char* op, std::uint64_t slot, std::uint64_t expected) {
  TableGuard g(*this);
  return read_locked(op, slot, expected);
}

std::vector<TensorData> LocalCluster::collect(const char* op, std::uint64_t expected) {
  TableGuard g(*this);
  std::vector<TensorData> out;
  out.reserve(world_size_);
  for (std::uint64_t i = 0; i < world_size_; ++i) out.push_back(read_locked(op, i, expected));
  return out;
}

void LocalCluster::clear_slots() {
  TableGuard g(*this);
  for (auto& s : slots_) s.reset();
}

std::size_t LocalCluster::staged_count() {
  TableGuard g(*this);
  std::size_t n = 0;
  for (const auto& s : slots_) n += s.has_value() ? 1 : 0;
  return n;
}

// ---- the collectives ------------------------------------------------------------------------------------------

namespace {

void check_root(const LocalCommunicator& c, std::uint64_t root, const char* op) {
  if (root >= c.world_size) orlix::invariant_failure(std::string("LocalCommunicator ") + op + " root out of bounds");
}

// Runs one operation's phases; a failure aborts the cluster so that no other rank waits for this one.
template <class Body>
void run_phases(const LocalCommunicator& c, Body&& body) {
  try {
    body();
  } catch (const InvariantFailure& f) {
    c.shared->abort("rank " + std::to_string(c.rank) + " failed: " + f.message());
    throw;
  } catch (const Interrupted&) {
    c.shared->abort("rank " + std::to_string(c.rank) + " was interrupted");
    throw;
  } catch (...) {
    c.shared->abort("rank " + std::to_string(c.rank) + " failed");
    throw;
  }
}

// ((c0 + c1) + c2) + ... element by element, into a new dense value of the payloads' element count.
TensorData sum_in_rank_order(const std::vector<TensorData>& payloads) {
  const std::uint64_t n = payloads[0].numel();
  TensorData sum(Layout::contiguous(ShapeVec{n}), StorageRef::allocate(n, sizeof(double)));
  std::span<double> acc = sum.storage.make_mut();
  const F64Values first = tensor_to_f64_vec(payloads[0]);
  if (payloads.size() == 1) {
    std::copy(first.span().begin(), first.span().end(), acc.begin());
    return sum;
  }
  const auto add = tavrel::kSliceKernels.current().add;  // one rounded addition per element on every member
  for (std::size_t r = 1; r < payloads.size(); ++r) {
    const F64Values p = tensor_to_f64_vec(payloads[r]);
    add(r == 1 ? first.span() : std::span<const double>(acc), p.span(), acc);
  }
  return sum;
}

// Gives `target` the values of `source` (equal element counts), sharing its storage when both fill their
// storages exactly, else writing them through the target's layout into a buffer of its own.
void assign_values(TensorData& target, const TensorData& source) {
  const std::uint64_t n = target.numel();
  if (n == 0) return;
  if (is_flat(target) && is_flat(source) && target.storage.len() == n && source.storage.len() == n) {
    target.storage = source.storage;
    return;
  }
  const F64Values values = tensor_to_f64_vec(source);
  ReceiveTarget out(target);
  std::copy(values.span().begin(), values.span().end(), out.span().begin());
  out.install(target);
}

void check_count(std::uint64_t got, std::uint64_t expected, const std::string& message) {
  if (got != expected) orlix::equality_failure(message, std::to_string(got), std::to_string(expected));
}

}  // namespace

void local_barrier(const LocalCommunicator& c) {
  run_phases(c, [&] { c.shared->wait(); });
}

void local_all_reduce(const LocalCommunicator& c, TensorData& tensor) {
  const std::uint64_t n = tensor.numel();
  if (n == 0) return;
  LocalCluster& cl = *c.shared;
  run_phases(c, [&] {
    cl.stage(c.rank, tensor);
    cl.wait();
    if (c.rank == 0) cl.stage(0, sum_in_rank_order(cl.collect("all_reduce", n)));
    cl.wait();
    const TensorData sum = cl.read("all_reduce", 0, n);
    cl.wait();
    if (c.rank == 0) cl.clear_slots();
    cl.wait();
    assign_values(tensor, sum);
  });
}

void local_reduce(const LocalCommunicator& c, TensorData& tensor, std::uint64_t root) {
  check_root(c, root, "reduce");
  const std::uint64_t n = tensor.numel();
  if (n == 0) return;
  LocalCluster& cl = *c.shared;
  run_phases(c, [&] {
    cl.stage(c.rank, tensor);
    cl.wait();
    if (c.rank != root) {
      cl.wait();
      cl.wait();
      return;
    }
    const TensorData sum = sum_in_rank_order(cl.collect("reduce", n));
    cl.wait();
    cl.clear_slots();
    cl.wait();
    assign_values(tensor, sum);
  });
}

void local_broadcast(const LocalCommunicator& c, TensorData& tensor, std::uint64_t root) {
  check_root(c, root, "broadcast");
  const std::uint64_t n = tensor.numel();
  if (n == 0) return;
  LocalCluster& cl = *c.shared;
  run_phases(c, [&] {
    if (c.rank == root) {
      cl.stage(root, tensor);
      cl.wait();
      cl.wait();
      cl.clear_slots();
      cl.wait();
      return;
    }
    cl.wait();
    const TensorData values = cl.read("broadcast", root, n);
    cl.wait();
    cl.wait();
    assign_values(tensor, values);
  });
}

void local_gather(const LocalCommunicator& c, const TensorData& tensor, std::span<TensorData> outputs,
                  std::uint64_t root) {
  check_root(c, root, "gather");
  const std::uint64_t n = tensor.numel();
  LocalCluster& cl = *c.shared;
  run_phases(c, [&] {
    if (c.rank == root) {
      check_count(outputs.size(), c.world_size, "LocalCommunicator gather output length mismatch on root");
      for (std::size_t k = 0; k < outputs.size(); ++k) {
        check_count(outputs[k].numel(), n,
                    "LocalCommunicator gather output numel mismatch on root at rank " + std::to_string(k));
      }
    }
    if (n == 0) return;
    cl.stage(c.rank, tensor);
    cl.wait();
    if (c.rank != root) {
      cl.wait();
      cl.wait();
      return;
    }
    const std::vector<TensorData> payloads = cl.collect("gather", n);
    for (std::size_t k = 0; k < payloads.size(); ++k) assign_values(outputs[k], payloads[k]);
    cl.wait();
    cl.clear_slots();
    cl.wait();
  });
}

void local_all_gather(const LocalCommunicator& c, const TensorData& tensor, std::span<TensorData> outputs) {
  const std::uint64_t n = tensor.numel();
  LocalCluster& cl = *c.shared;
  run_phases(c, [&] {
    check_count(outputs.size(), c.world_size, "LocalCommunicator all_gather output length mismatch");
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      check_count(outputs[k].numel(), n,
                  "LocalCommunicator all_gather output numel mismatch at rank " + std::to_string(k));
    }
    if (n == 0) return;
    cl.stage(c.rank, tensor);
    cl.wait();
    const std::vector<TensorData> payloads = cl.collect("all_gather", n);
    for (std::size_t k = 0; k < payloads.size(); ++k) assign_values(outputs[k], payloads[k]);
    cl.wait();
    if (c.rank == 0) cl.clear_slots();
    cl.wait();
  });
}

void local_scatter(const LocalCommunicator& c, TensorData& tensor, std::span<const TensorData> inputs,
                   std::uint64_t root) {
  check_root(c, root, "scatter");
  const std::uint64_t n = tensor.numel();
  LocalCluster& cl = *c.shared;
  run_phases(c, [&] {
    if (c.rank == root) {
      check_count(inputs.size(), c.world_size, "LocalCommunicator scatter input length mismatch on root");
      for (std::size_t k = 0; k < inputs.size(); ++k) {
        check_count(inputs[k].numel(), n,
                    "LocalCommunicator scatter input numel mismatch on root at rank " + std::to_string(k));
      }
    }
    if (n == 0) return;
    if (c.rank == root) cl.stage_all(std::vector<TensorData>(inputs.begin(), inputs.end()));
    cl.wait();
    const TensorData mine = cl.read("scatter", c.rank, n);
    cl.wait();
    if (c.rank == root) cl.clear_slots();
    cl.wait();
    assign_values(tensor, mine);
  });
}

}  // namespace orlix::dist
