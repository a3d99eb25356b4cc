"""Shared by the tests that run a child process under an address-space limit (resource.setrlimit RLIMIT_AS)."""
import os

import pytest

# Under AddressSanitizer (scripts/sanitize.sh preloads its runtime) the limit starves the sanitizer's own
# allocator, its shadow and metadata mappings, which then ends the child whatever the module does: those tests
# show the module's behaviour only in ordinary builds.
needs_plain_allocator = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="an address-space limit starves the address sanitizer's own allocator")
