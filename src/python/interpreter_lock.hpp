// The interpreter lock as the binding layer sees it.
//
// Native work never runs under the interpreter lock: a call converts its arguments with the lock held, releases
// it around the computation (`run_unlocked`) and takes it back to build its result. The binding layer counts,
// per thread, how many of its entries currently hold the lock ("lock count"). While that count is 0 the thread
// must not touch Python objects, so a Python reference released then (by the destructor of a native value that
// owns one) is not released at once: it goes to the process-wide pending-release queue, which the next entry or
// lock retake on any thread applies.
//
// Lock order: the queue's mutex is a leaf. It is held only to append or to take the whole queue out, never while
// references are released (releasing may run arbitrary Python code, which may release more references).
#pragma once

#include <Python.h>

#include <atomic>
#include <utility>

namespace orlix::py {

namespace detail {
// Defined here so that every entry reaches it without a call (the boundary touches it several times per call).
inline constinit thread_local long t_lock_count = 0;
}  // namespace detail

// The calling thread's lock count (see above).
inline long& lock_count() noexcept { return detail::t_lock_count; }

namespace detail {
void queue_release(PyObject* object) noexcept;
}  // namespace detail

// Releases one reference: at once when the calling thread's lock count is non-zero, else queued.
inline void release_ref(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (lock_count() != 0) {
    Py_DECREF(object);
    return;
  }
  detail::queue_release(object);
}

namespace detail {
// Set while the queue holds references, so the common empty case costs one relaxed load and no lock.
extern std::atomic<bool> g_pending_nonempty;
void apply_pending_releases_slow() noexcept;
}  // namespace detail

// Releases every queued reference. Needs the lock (and a non-zero lock count).
inline void apply_pending_releases() noexcept {
  if (detail::g_pending_nonempty.load(std::memory_order_acquire)) detail::apply_pending_releases_slow();
}

// Number of references waiting in the queue (diagnostics and tests).
std::size_t pending_release_count() noexcept;

// Raises the lock count for one entry into the binding layer (the interpreter calls us with the lock held).
class LockCountScope {
 public:
  LockCountScope() noexcept : count_(lock_count()) { ++count_; }
  ~LockCountScope() { --count_; }
  LockCountScope(const LockCountScope&) = delete;
  LockCountScope& operator=(const LockCountScope&) = delete;

 private:
  long& count_;  // the thread's counter, looked up once
};

// An owned reference to a Python object; releasing goes through `release_ref`, so a `Ref` may die on a thread
// that does not hold the lock.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept {
    if (p_ != nullptr) release_ref(std::exchange(p_, nullptr));
  }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// Runs `work` on the calling thread with the interpreter lock released. The work must not touch Python objects;
// the borrows the caller holds stay held. The lock is taken back (lock count restored first, then the thread
// state, then the queue applied) on every path, also while a failure of the work travels outward, so failures
// always reach the call boundary with the lock held.
template <class Work>
decltype(auto) run_unlocked(Work&& work) {
  struct Retake {
    long& count;
    long saved;
    PyThreadState* state;
    ~Retake() {
      count = saved;
      PyEval_RestoreThread(state);
      apply_pending_releases();
    }
  };
  long& count = lock_count();
  long saved = std::exchange(count, 0);
  Retake retake{count, saved, PyEval_SaveThread()};
  return std::forward<Work>(work)();
}

}  // namespace orlix::py
