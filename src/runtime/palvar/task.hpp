// The unit of work of the executor: a fixed-size task record moved by value.
//
// A `Task` is sixteen 64-bit words on one pair of cache lines: fourteen payload words that belong to the task,
// then the run function and the drop function. The runtime never allocates per task: submission copies the
// record into a worker's one-task slot or admission ring, and the worker moves it on into its deques.
//
// For every task it accepts or refuses, the runtime calls exactly one of the two functions:
//   - `run(task, worker_index)` when the task is executed; it takes over the payload and releases it, and
//     returns true when the task came to its normal end (false: its own machinery failed);
//   - `drop(task)` when the task is discarded unrun (refused at submission, or still queued when its queue is
//     destroyed); it releases the payload.
// A task that carries an obligation (a parallel-for part counts its latch down) discharges it in both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace palvar {

struct Task;
using TaskRunFn = bool (*)(Task* task, std::size_t worker_index);
using TaskDropFn = void (*)(Task* task);

struct alignas(64) Task {
  static constexpr std::size_t kPayloadWords = 14;

  std::uint64_t payload[kPayloadWords];
  TaskRunFn run;
  TaskDropFn drop;

  // Stores a trivially copyable payload record in the first payload words.
  template <class P>
  static Task make(const P& p, TaskRunFn run, TaskDropFn drop) noexcept {
    static_assert(std::is_trivially_copyable_v<P> && sizeof(P) <= sizeof(std::uint64_t) * kPayloadWords);
    Task t{};
    std::memcpy(t.payload, &p, sizeof(P));
    t.run = run;
    t.drop = drop;
    return t;
  }

  template <class P>
  P payload_as() const noexcept {
    static_assert(std::is_trivially_copyable_v<P> && sizeof(P) <= sizeof(std::uint64_t) * kPayloadWords);
    P p;
    std::memcpy(&p, payload, sizeof(P));
    return p;
  }
};

static_assert(sizeof(Task) == 128 && alignof(Task) == 64);
static_assert(std::is_trivially_copyable_v<Task>);

// A drop function that does nothing: a running task's drop is replaced by it, so the payload is released once.
inline void task_drop_nothing(Task*) noexcept {}

}  // namespace palvar
