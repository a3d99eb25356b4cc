#!/usr/bin/env bash
# Builds pyorlix with the sanitizers and runs the tests under them, each sanitizer in a build directory of
# its own so the ordinary builds stay untouched.
#
#   scripts/sanitize.sh                  address+undefined (every C++ test, then the Python tests), thread
#   scripts/sanitize.sh asan             every C++ test under AddressSanitizer and UndefinedBehaviorSanitizer
#   scripts/sanitize.sh python           the Python tests against the module of build/asan (builds it first)
#   scripts/sanitize.sh tsan             platform, base, allocator, runtime, FFT and dist tests under ThreadSanitizer
#   scripts/sanitize.sh fuzz             the surface fuzzer (tests/fuzz/surface.py) against the module of build/asan
#   scripts/sanitize.sh pytsan           the Python thread stress (tests/stress/threads.py) against a module built
#                                        with ThreadSanitizer (build/tsan-python)
#
# Environment: ORLIX_JOBS (default 4) for the build and for CTest; ORLIX_CTEST_ARGS adds CTest arguments
# (e.g. "-R Palvar"); PYTHON picks the interpreter; ORLIX_ASAN_KINDS (default address,undefined) the
# sanitizers of build/asan ("address" alone builds several times faster). The fuzz step reads ORLIX_FUZZ_DURATION
# (default 10m; 60, 30m, 8h...), ORLIX_FUZZ_SEED (default 1), ORLIX_FUZZ_JOBS (default: half the cores) and
# ORLIX_FUZZ_REPORTS (default build/asan/fuzz-reports); the thread stress reads ORLIX_STRESS_DURATION (default 60). The first report of a sanitizer
# fails the test that produced it, and the script exits non-zero if any step failed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${ORLIX_JOBS:-4}
asan_kinds=${ORLIX_ASAN_KINDS:-address,undefined}
python=${PYTHON:-python3}
read -r -a ctest_extra <<<"${ORLIX_CTEST_ARGS:-}"
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(asan python tsan)

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

# Tests that use threads or the allocator through the runtime run under ThreadSanitizer; the numeric
# libraries above them add only single-threaded work or the same runtime paths again; the FFT library shares its
# plans and tables between threads and runs its large passes on the runtime; the collectives run ranks, reactor,
# timer and transfer threads against each other.
tsan_targets=(test_platform test_base test_alloc test_cadrix test_runtime test_fft test_dist)

failed=()
log() { printf '\n== %s\n' "$*"; }

configure() {  # <build dir> <sanitizer> [cmake args...]
  local build=$1 kind=$2
  shift 2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLIX_SANITIZE="$kind" \
    -DPython3_EXECUTABLE="$(command -v "$python")" "$@" >/dev/null
}

# Reports stop the run at the first error and carry a stack; leak checking stays off because the runtime's
# worker threads and the allocator's pools live for the whole process on purpose.
asan_env() {
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=0:strict_string_checks=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
}

run_asan() {
  local build=$root/build/asan
  log "AddressSanitizer + UndefinedBehaviorSanitizer: build ($build)"
  configure "$build" "$asan_kinds" || { failed+=("asan configure"); return; }
  cmake --build "$build" -j "$jobs" || { failed+=("asan build"); return; }
  log "AddressSanitizer + UndefinedBehaviorSanitizer: C++ tests"
  (asan_env; ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 "${ctest_extra[@]}") \
    || failed+=("asan C++ tests")
}

run_python() {
  local build=$root/build/asan
  log "AddressSanitizer: Python tests against $build/python"
  if [ ! -f "$build/build.ninja" ]; then
    configure "$build" "$asan_kinds" || { failed+=("asan configure"); return; }
  fi
  cmake --build "$build" --target pyorlix -j "$jobs" || { failed+=("asan module build"); return; }
  # The interpreter itself is not instrumented, so the sanitizer runtime must be loaded before it. The C++
  # library goes with it: the runtime's exception interceptor must find the real __cxa_throw at start-up,
  # and the interpreter alone does not load libstdc++.
  local libasan libstdcxx
  libasan=$("${CXX:-c++}" -print-file-name=libasan.so)
  libstdcxx=$("${CXX:-c++}" -print-file-name=libstdc++.so)
  [ -f "$libasan" ] || { echo "libasan.so not found" >&2; failed+=("asan python"); return; }
  (asan_env
   export LD_PRELOAD="$libasan:$libstdcxx${LD_PRELOAD:+:$LD_PRELOAD}"
   export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
   # Python's own allocator hides heap errors from the sanitizer; malloc lets it see every object.
   export PYTHONMALLOC=malloc
   "$python" -m pytest -q -p no:cacheprovider "$root/tests/python") || failed+=("asan python tests")
}

asan_module() {
  local build=$root/build/asan
  if [ ! -f "$build/build.ninja" ]; then
    configure "$build" "$asan_kinds" || return 1
  fi
  cmake --build "$build" --target pyorlix -j "$jobs"
}

# The interpreter itself is not instrumented, so the sanitizer runtime must be loaded before it. The C++ library
# goes with it: the runtime's exception interceptor must find the real __cxa_throw at start-up, and the interpreter
# alone does not load libstdc++.
preload() {  # <sanitizer runtime name, e.g. libasan.so>
  local lib libstdcxx
  lib=$("${CXX:-c++}" -print-file-name="$1")
  libstdcxx=$("${CXX:-c++}" -print-file-name=libstdc++.so)
  [ -f "$lib" ] || { echo "$1 not found" >&2; return 1; }
  echo "$lib:$libstdcxx${LD_PRELOAD:+:$LD_PRELOAD}"
}

run_fuzz() {
  local build=$root/build/asan
  log "AddressSanitizer: surface fuzz against $build/python"
  asan_module || { failed+=("asan module build"); return; }
  local pre
  pre=$(preload libasan.so) || { failed+=("asan fuzz"); return; }
  (asan_env
   # A refused huge request is an ordinary failure here, not a report.
   export ASAN_OPTIONS="$ASAN_OPTIONS:allocator_may_return_null=1"
   export LD_PRELOAD="$pre"
   export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
   export PYTHONMALLOC=malloc
   "$python" "$root/tests/fuzz/surface.py" --duration "${ORLIX_FUZZ_DURATION:-10m}" --seed "${ORLIX_FUZZ_SEED:-1}" \
     --jobs "${ORLIX_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}" --case-timeout 300 --progress 300 \
     --reports "${ORLIX_FUZZ_REPORTS:-$build/fuzz-reports}") || failed+=("asan fuzz")
}

run_pytsan() {
  local build=$root/build/tsan-python
  log "ThreadSanitizer: Python thread stress against $build/python"
  if [ ! -f "$build/build.ninja" ]; then
    configure "$build" thread || { failed+=("tsan module configure"); return; }
  fi
  cmake --build "$build" --target pyorlix -j "$jobs" || { failed+=("tsan module build"); return; }
  local pre
  pre=$(preload libtsan.so) || { failed+=("tsan thread stress"); return; }
  (export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/stress/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
   export LD_PRELOAD="$pre"
   export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
   export PYTHONMALLOC=malloc
   "$python" "$root/tests/stress/threads.py" --duration "${ORLIX_STRESS_DURATION:-60}") || failed+=("tsan thread stress")
}

run_tsan() {
  local build=$root/build/tsan
  log "ThreadSanitizer: build ($build)"
  configure "$build" thread -DORLIX_BUILD_PYTHON=OFF || { failed+=("tsan configure"); return; }
  cmake --build "$build" --target "${tsan_targets[@]}" -j "$jobs" || { failed+=("tsan build"); return; }
  log "ThreadSanitizer: tests"
  (export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
   export GTEST_DEATH_TEST_STYLE=threadsafe
   rc=0
   for t in "${tsan_targets[@]}"; do
     bin=$(find "$build/tests/cpp" -name "$t" -type f -perm -u+x | head -1)
     [ -n "$bin" ] || { echo "missing $t" >&2; rc=1; continue; }
     echo "-- $t"
     "$bin" --gtest_brief=1 || { echo "-- $t FAILED" >&2; rc=1; }
   done
   exit $rc) || failed+=("tsan tests")
}

for step in "${steps[@]}"; do
  case "$step" in
    asan) run_asan ;;
    python) run_python ;;
    tsan) run_tsan ;;
    fuzz) run_fuzz ;;
    pytsan) run_pytsan ;;
    *) echo "unknown step: $step (asan, python, tsan, fuzz, pytsan)" >&2; exit 2 ;;
  esac
done

if ((${#failed[@]})); then
  log "failed: ${failed[*]}"
  exit 1
fi
log "all sanitizer runs passed"
