// Ending the process at once, for states the process must not run on in (heap corruption, a double free).
#pragma once

namespace orlix::platform {

// Ends the whole process immediately: nothing is written, no destructor, handler or exit hook runs, nothing
// unwinds. The process is killed with SIGKILL, which no handler can catch; if even that is refused (a
// process that is the init of its namespace ignores its own SIGKILL) it exits through exit_group with status
// 134, which also runs nothing in user space.
[[noreturn]] void fail_fast() noexcept;

}  // namespace orlix::platform
