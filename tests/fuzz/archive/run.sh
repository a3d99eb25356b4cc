#!/usr/bin/env bash
# Builds the archive reader's fuzz target under AddressSanitizer and UndefinedBehaviorSanitizer (in build/fuzz,
# apart from every other build) and runs it over the committed corpus.
#
#   tests/fuzz/archive/run.sh [runs] [driver arguments...]     default 1000000 executions, seed 1
#
# The driver (driver.cpp) is coverage-guided through the compiler's basic-block callbacks, so the usual compiler
# suffices; fuzz_archive.cpp is the entry in libFuzzer's form. New inputs that find coverage go to a scratch
# folder (`-out=DIR` keeps them); the committed corpus is read, never rewritten.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
runs=${1:-1000000}
shift || true
build=$root/build/fuzz
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLIX_SANITIZE=address,undefined \
  -DORLIX_BUILD_FUZZ=ON -DORLIX_BUILD_TESTS=OFF -DORLIX_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" --target fuzz_archive -j "${ORLIX_JOBS:-4}"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=0"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
"$build/tests/fuzz/archive/fuzz_archive" -runs="$runs" "$@" "$root/tests/fuzz/archive/corpus"
