// Operating-system threads: named, with a chosen stack reservation, joinable or detached; the calling
// thread's id and name; yielding and sleeping; per-thread values with a destructor that runs at thread exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/os_error.hpp"

namespace orlix::platform {

// Stack reservation of every thread the runtime and the allocator spawn: the decimal byte count in the
// environment variable "PALVAR_MIN_STACK", read once per process; 2,097,152 when it is unset or not a number.
std::size_t min_stack_size();

// The parsing rule of `min_stack_size`, exposed for tests: an optional '+' and one or more decimal digits that
// fit in 64 bits; anything else (null, empty, blanks, signs, other characters, overflow) gives 2,097,152.
std::size_t parse_min_stack(const char* text) noexcept;

inline constexpr std::size_t kDefaultMinStack = 2'097'152;

// Linux keeps at most this many bytes of a thread name; the full name stays readable through
// `current_thread_name`.
inline constexpr std::size_t kOsThreadNameMax = 15;

// A joinable thread. Dropping a handle that was not joined detaches the thread.
class JoinHandle {
 public:
  JoinHandle() noexcept = default;
  JoinHandle(JoinHandle&& other) noexcept;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  bool joinable() const noexcept { return joinable_; }
  // Waits for the thread to end. Precondition: joinable(), and not called from the thread itself.
  void join() noexcept;
  // Lets the thread run on without a handle. Precondition: joinable().
  void detach() noexcept;

 private:
  friend Expected<JoinHandle, OsError> spawn_thread(std::string, std::size_t, std::function<void()>);
  unsigned long native_ = 0;  // pthread_t
  bool joinable_ = false;
};

// Starts `body` on a new thread named `name` with a stack reservation of `stack_size` bytes (0 means
// `min_stack_size()`). The size is rounded up to whole pages and to the system's minimum. The operating system
// sees the first 15 bytes of the name; `current_thread_name()` on the new thread returns all of it.
// `body` must not let an exception escape: one that does ends the process (std::terminate), as any failure
// that escapes every handler does.
// Errors: the errno of the failed creation (EAGAIN when the system has no room for another thread).
//
// Before its first thread starts, the library caps the C library's malloc arenas at one for the process
// (`share_c_allocator_arena`).
Expected<JoinHandle, OsError> spawn_thread(std::string name, std::size_t stack_size, std::function<void()> body);

// The same, without a handle: the thread is detached at creation.
Expected<void, OsError> spawn_detached_thread(std::string name, std::size_t stack_size,
                                              std::function<void()> body);

// The first use of this library's thread-local variables on a thread allocates their block through the C
// library's malloc, and glibc's malloc gives each thread that first calls it an arena of its own, a reservation of
// 64 MiB of address space: eight workers took half a gigabyte for blocks of a few kilobytes. This caps the arenas
// of the process at one (mallopt M_ARENA_MAX), so that threads started later share the main arena; the native
// layers allocate their buffers from dwellmire, not malloc. Runs its cap once per process, and not at all when
// the environment chose a cap (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES). The threads that
// `spawn_thread` and `spawn_detached_thread` start call it first.
void share_c_allocator_arena() noexcept;

// Names the calling thread: the operating system gets the first 15 bytes, `current_thread_name` all of it.
void set_current_thread_name(std::string_view name);

// The full name given at spawn or by `set_current_thread_name`; otherwise the name the operating system holds
// for the thread (empty if it cannot be read).
std::string current_thread_name();

// Operating-system id of the calling thread (the kernel's thread id); never 0. The allocator uses it as the
// owner key of its segments.
std::uint64_t current_thread_id() noexcept;

// Offers the processor to another ready thread.
void yield_now() noexcept;

// Sleeps at least `ns` nanoseconds (resumes after signals until the time has passed).
void sleep_for_ns(std::uint64_t ns) noexcept;

// A per-thread pointer slot whose destructor runs when a thread that stored a non-null value exits.
// Keys are few and live for the process; creating one fails only when the system runs out of keys.
class ThreadExitKey {
 public:
  using Destructor = void (*)(void*);
  // Errors: EAGAIN (no keys left), ENOMEM.
  static Expected<ThreadExitKey, OsError> create(Destructor destructor) noexcept;

  void set(void* value) const noexcept;
  void* get() const noexcept;

 private:
  explicit ThreadExitKey(unsigned int key) noexcept : key_(key) {}
  unsigned int key_;
};

}  // namespace orlix::platform
