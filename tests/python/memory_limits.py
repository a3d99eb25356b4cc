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

# Under AddressSanitizer (scripts/sanitize.sh preloads its runtime) the limit starves the sanitizer's own
# allocator, its shadow and metadata mappings, which then ends the child whatever the module does: those tests
# show the module's behaviour only in ordinary builds.
needs_plain_allocator = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="an address-space limit starves the address sanitizer's own allocator")
