// Objects of the module's classes and their borrow flags.
//
// Every instance of a class of pyorlix is laid out as the interpreter's object header, then the class's native
// payload, then a signed 64-bit atomic borrow flag:
//      0   free
//      n>0 n shared readers
//     -1   one exclusive writer
// The flag is the only protection of a payload across threads: a call keeps its borrows for its whole duration,
// also while the interpreter lock is released, so another thread that reaches the same object meets the flag.
// Shared borrows coexist (maximum(t, t) borrows t twice); an exclusive borrow excludes everything else.
//
// Two ways to be refused, chosen by who asks:
//   - while arguments (or `self`) are extracted: a Python RuntimeError, "Already mutably borrowed" when a shared
//     borrow meets a writer, "Already borrowed" when an exclusive borrow meets anyone;
//   - native code borrowing an object it reached through another payload: an internal failure (PanicException)
//     whose text begins with the same words.
// Guards release LIFO by C++ scope: a shared release decrements, an exclusive release stores 0; the reference the
// guard owns is released afterwards (the object may go away with it).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "python/interpreter_lock.hpp"
#include "python/outcome.hpp"

namespace orlix::py {

inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
// Texts of the internal-failure form.
inline constexpr const char* kInternalSharedRefused = "Already mutably borrowed: shared borrow refused";
inline constexpr const char* kInternalExclusiveRefused = "Already borrowed: exclusive borrow refused";

class BorrowFlag {
 public:
  bool try_shared() noexcept {
    std::int64_t v = value_.load(std::memory_order_relaxed);
    while (v != -1) {
      if (value_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void release_shared() noexcept { value_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept {
    std::int64_t expected = 0;
    return value_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { value_.store(0, std::memory_order_release); }
  std::int64_t load() const noexcept { return value_.load(std::memory_order_acquire); }
  void reset() noexcept { value_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Instance layout of a class whose payload is `Payload`.
template <class Payload>
struct Instance {
  PyObject_HEAD
  alignas(Payload) unsigned char storage[sizeof(Payload)];
  BorrowFlag flag;

  Payload& payload() noexcept { return *std::launder(reinterpret_cast<Payload*>(storage)); }
  static Instance* from(PyObject* o) noexcept { return reinterpret_cast<Instance*>(o); }
};

enum class BorrowKind { kShared, kExclusive };

// A borrow of one object's payload plus one owned reference to the object.
template <class Payload, BorrowKind Kind>
class Borrow {
 public:
  Borrow() = default;
  Borrow(Borrow&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  Borrow& operator=(Borrow&& o) noexcept {
    if (this != &o) {
      reset();
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { reset(); }

  // Extraction form: refused with RuntimeError. `object` must already be of the right type.
  static Outcome<Borrow> extract(PyObject* object) {
    if (!acquire(object)) {
      return runtime_error(Kind == BorrowKind::kShared ? kAlreadyMutablyBorrowed : kAlreadyBorrowed);
    }
    return Borrow(object);
  }
  // Internal form: refused with an internal failure.
  static Borrow momentary(PyObject* object);

  Payload& operator*() const noexcept { return Instance<Payload>::from(obj_)->payload(); }
  Payload* operator->() const noexcept { return &**this; }
  PyObject* object() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  void reset() noexcept {
    if (obj_ == nullptr) return;
    PyObject* o = std::exchange(obj_, nullptr);
    if constexpr (Kind == BorrowKind::kShared) Instance<Payload>::from(o)->flag.release_shared();
    else Instance<Payload>::from(o)->flag.release_exclusive();
    release_ref(o);
  }

 private:
  explicit Borrow(PyObject* o) noexcept : obj_(o) { Py_INCREF(o); }
  static bool acquire(PyObject* o) noexcept {
    BorrowFlag& f = Instance<Payload>::from(o)->flag;
    return Kind == BorrowKind::kShared ? f.try_shared() : f.try_exclusive();
  }
  PyObject* obj_ = nullptr;
};

template <class Payload>
using Shared = Borrow<Payload, BorrowKind::kShared>;
template <class Payload>
using Exclusive = Borrow<Payload, BorrowKind::kExclusive>;

}  // namespace orlix::py

#include "base/failure.hpp"

template <class Payload, orlix::py::BorrowKind Kind>
orlix::py::Borrow<Payload, Kind> orlix::py::Borrow<Payload, Kind>::momentary(PyObject* object) {
  if (!acquire(object)) {
    orlix::invariant_failure(Kind == BorrowKind::kShared ? kInternalSharedRefused : kInternalExclusiveRefused);
  }
  return Borrow(object);
}
