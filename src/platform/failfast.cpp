#include "platform/failfast.hpp"

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace orlix::platform {

void fail_fast() noexcept {
  syscall(SYS_kill, static_cast<long>(syscall(SYS_getpid)), SIGKILL);
  syscall(SYS_exit_group, 134);
  __builtin_trap();
}

}  // namespace orlix::platform
