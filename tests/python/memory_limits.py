"""Shared by the tests of memory that cannot be had: requests beyond the machine, and child processes run under an
address-space limit (resource.setrlimit RLIMIT_AS)."""
import os

import pytest


def _overcommit_policy():
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 0


# A request of terabytes is refused unless the system grants every request.
needs_refused_requests = pytest.mark.skipif(
    _overcommit_policy() == 1, reason="the system grants every request (overcommit policy 1)")

_SANITIZER_RUNTIMES = ("libasan", "libtsan", "libubsan", "libhwasan", "liblsan", "libmsan")


def sanitizer_runtime():
    """The sanitizer runtime this process runs under, or None: preloaded (scripts/sanitize.sh preloads the address
    and thread sanitizers' runtimes before the interpreter) or already loaded into the process."""
    preload = os.environ.get("LD_PRELOAD", "")
    try:
        with open("/proc/self/maps") as f:
            loaded = f.read()
    except OSError:
        loaded = ""
    return next((name for name in _SANITIZER_RUNTIMES if name in preload or name + "." in loaded), None)


# Under a sanitizer an address-space limit starves the sanitizer's own allocator, its shadow and metadata mappings
# (ThreadSanitizer's shadow alone is a multiple of the application's memory), and measures of resident memory
# count those too: the child then ends, or the bound fails, whatever the module does. Those tests show the
# module's behaviour only in ordinary builds.
needs_plain_allocator = pytest.mark.skipif(
    sanitizer_runtime() is not None,
    reason=f"{sanitizer_runtime()} keeps mappings of its own that an address-space limit starves")
