#!/usr/bin/env bash
# Builds the allocator tests with AddressSanitizer and with ThreadSanitizer, each in a build directory of its
# own, and runs them. The stress tests shrink their counts under a sanitizer.
#
#   tests/cpp/alloc/run_sanitizers.sh              both
#   tests/cpp/alloc/run_sanitizers.sh thread       one of: address, thread
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
jobs=${ORLIX_JOBS:-4}
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)

for kind in "${kinds[@]}"; do
  build="$root/build/alloc-$kind"
  echo "== $kind sanitizer ($build)"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLIX_SANITIZE="$kind" \
    -DORLIX_BUILD_PYTHON=OFF >/dev/null
  cmake --build "$build" --target test_alloc -j "$jobs"
  # Death tests fork; under ThreadSanitizer they run in the re-executing style so the child starts clean.
  # halt_on_error makes the first report fail the run.
  case "$kind" in
    thread) export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
            extra=(--gtest_death_test_style=threadsafe) ;;
    address) export ASAN_OPTIONS="halt_on_error=1 detect_leaks=0 ${ASAN_OPTIONS:-}"
             extra=() ;;
    *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
  esac
  "$build/tests/cpp/alloc/test_alloc" "${extra[@]}"
done
