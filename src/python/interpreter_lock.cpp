#include "python/interpreter_lock.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace orlix::py {
namespace {

struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// Created on first use and kept for the life of the process (never freed: it may be reached from any thread
// until the very end).
std::atomic<PendingReleases*> g_pending{nullptr};

PendingReleases& pending_queue() {
  PendingReleases* q = g_pending.load(std::memory_order_acquire);
  if (q != nullptr) return *q;
  auto* fresh = new PendingReleases();
  if (g_pending.compare_exchange_strong(q, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return *fresh;
  delete fresh;
  return *q;
}

}  // namespace

namespace detail {
std::atomic<bool> g_pending_nonempty{false};

void queue_release(PyObject* object) noexcept {
  PendingReleases& q = pending_queue();
  std::lock_guard<std::mutex> guard(q.mutex);
  q.objects.push_back(object);
  g_pending_nonempty.store(true, std::memory_order_release);
}

void apply_pending_releases_slow() noexcept {
  PendingReleases* q = g_pending.load(std::memory_order_acquire);
  if (q == nullptr) return;
  std::vector<PyObject*> taken;
  {
    std::lock_guard<std::mutex> guard(q->mutex);
    // Cleared under the mutex: a reference queued after this point sets the flag again.
    g_pending_nonempty.store(false, std::memory_order_relaxed);
    if (q->objects.empty()) return;
    taken.swap(q->objects);
  }
  for (PyObject* o : taken) Py_DECREF(o);
}
}  // namespace detail

std::size_t pending_release_count() noexcept {
  PendingReleases* q = g_pending.load(std::memory_order_acquire);
  if (q == nullptr) return 0;
  std::lock_guard<std::mutex> guard(q->mutex);
  return q->objects.size();
}

}  // namespace orlix::py
