// Per-thread holders of the FFT library (scratch pools, per-thread cache levels).
//
// A holder comes alive on its thread's first use and is destroyed when the thread ends: it is first marked torn
// down, then its value is destroyed. A use after that (from another thread-exit action) fails with the
// thread-local access failure instead of touching a destroyed value.
#pragma once

#include "base/failure.hpp"

namespace ostrel {

inline constexpr const char* kTlsDestroyed =
    "cannot access a Thread Local Storage value during or after destruction: AccessError";

enum class HolderState : unsigned char { Unused = 0, Alive = 1, TornDown = 2 };

template <class T>
struct ThreadHolder {
  // The state outlives the value (it is trivially destructible), so a late use can be refused.
  static inline thread_local HolderState state = HolderState::Unused;

  struct Box {
    T value{};
    ~Box() { state = HolderState::TornDown; }
  };

  static T& get() {
    if (state == HolderState::TornDown) [[unlikely]]
      orlix::invariant_failure(kTlsDestroyed);
    static thread_local Box box;
    state = HolderState::Alive;
    return box.value;
  }
};

template <class T>
T& thread_holder() {
  return ThreadHolder<T>::get();
}

}  // namespace ostrel
