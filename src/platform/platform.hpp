// The platform layer: every operating-system call of pyorlix is made below this directory and nowhere else.
//
//   futex.hpp     waits on 32-bit words with single and all wake-ups
//   thread.hpp    named threads with a stack size, thread ids and names, yield, sleep, thread-exit hooks
//   vmem.hpp      reserving, decommitting and releasing large regions
//   clock.hpp     monotonic and wall clocks
//   random.hpp    random bytes from the kernel
//   env.hpp       environment lookup without allocation
//   cpu.hpp       CPU features (with a test override) and the spin-wait hint
//   topology.hpp  processor count, current processor and node, sysfs NUMA and cache readers
//   failfast.hpp  ending the process at once
//   socket.hpp    socket addresses, name resolution, non-blocking TCP sockets
//   poller.hpp    one-shot readiness polling (epoll) and its wake-up descriptor
//   os_error.hpp  the error numbers the calls above report; expected.hpp the result type they return
#pragma once

#include "platform/clock.hpp"
#include "platform/cpu.hpp"
#include "platform/env.hpp"
#include "platform/expected.hpp"
#include "platform/failfast.hpp"
#include "platform/futex.hpp"
#include "platform/os_error.hpp"
#include "platform/poller.hpp"
#include "platform/random.hpp"
#include "platform/socket.hpp"
#include "platform/thread.hpp"
#include "platform/topology.hpp"
#include "platform/vmem.hpp"
