#!/usr/bin/env bash
# Builds pyorlix and runs every test: the C++ unit tests through CTest, the Python tests through pytest, and a
# `pip install .` into a fresh virtual environment followed by an import.
# On a fresh machine it first installs what is missing (Debian packages with apt-get, Python packages with pip).
#
#   scripts/test.sh            everything
#   ORLIX_SKIP_PIP=1 scripts/test.sh    without the virtual-environment install check
#   ORLIX_FUZZ_DURATION=0 scripts/test.sh   without the surface fuzz (default: one minute, seed ORLIX_FUZZ_SEED=1)
#
# The C++ and Python suites run first under the widest instruction set this machine has, then once under each
# narrower one (AVX2 with FMA, then the SSE2 baseline), forced through ORLIX_TEST_ISA, which the C++ test binaries
# and the Python module read: results whose order of addition depends on the set's lane count are checked under
# every set, not only under the one of the machine where a test was written.
#
# After the unit tests come the reliability runs, under the machine's own set: a one-minute fuzz of the whole
# Python surface (tests/fuzz/surface.py) and the memory soak (tests/soak/soak.py, 10^5 training steps).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${ORLIX_BUILD_DIR:-$root/build/ci}
jobs=${ORLIX_JOBS:-$(nproc)}
python=${PYTHON:-python3}

log() { printf '\n== %s  [%s]\n' "$*" "$(date +%T)"; }

# --- what the build and the tests need -------------------------------------------------------------------
need_apt=()
for pkg in g++ libgtest-dev ninja-build ccache libbenchmark-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt+=("$pkg")
done
if ((${#need_apt[@]})); then
  log "installing Debian packages: ${need_apt[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}"
fi
need_pip=()
"$python" -c 'import pytest' 2>/dev/null || need_pip+=(pytest)
"$python" -c 'import numpy' 2>/dev/null || need_pip+=(numpy)
"$python" -c 'import scikit_build_core' 2>/dev/null || need_pip+=(scikit-build-core)
command -v cmake >/dev/null || need_pip+=(cmake)
if ((${#need_pip[@]})); then
  log "installing Python packages: ${need_pip[*]}"
  "$python" -m pip install -q "${need_pip[@]}"
fi

# The compiler cache is shared by every clone on this machine: paths below the checkout are hashed relative
# to it, so a fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}

# --- build -------------------------------------------------------------------------------------------------
log "configure ($build)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython3_EXECUTABLE="$(command -v "$python")" >/dev/null
log "build"
cmake --build "$build" -j "$jobs"

# An unoptimised build must compile too: intrinsics whose immediates only fold when optimised fail there. The
# files that include the x86 vector headers (read from the Release build's dependency log) are compiled at -O0,
# without debug information; nothing is linked or run.
log "unoptimised compile of the vector code"
debug=${ORLIX_DEBUG_CHECK_DIR:-$root/build/debug-check}
cmake -S "$root" -B "$debug" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DPython3_EXECUTABLE="$(command -v "$python")" >/dev/null
mapfile -t vector_objs < <(ninja -C "$build" -t deps |
  awk '/^[^ ].*\.o: #deps/ {obj = substr($1, 1, length($1) - 1)}
       /\/(imm|emm|xmm|pmm|x86)intrin\.h$/ {print obj}' | sort -u)
((${#vector_objs[@]})) || { echo "no vector code found in the dependency log of $build" >&2; exit 1; }
ninja -C "$debug" -j "$jobs" "${vector_objs[@]}"

# --- tests -------------------------------------------------------------------------------------------------
# The sets the kernels can run here, widest first: the machine's own (as tests/python/isa.py reads it), then each
# narrower one.
read -r -a sets <<<"$(cd "$root/tests/python" && "$python" -c 'import isa; print(*isa.sets_here())')"
unset ORLIX_TEST_ISA

suites() {  # <set>: the C++ and Python suites under that set, forced unless it is the machine's own
  local isa=$1 forced=() what="instruction set $1 (this machine's)"
  if [ "$isa" != "${sets[0]}" ]; then
    forced=(ORLIX_TEST_ISA="$isa")
    what="instruction set $isa (forced)"
  fi
  log "C++ tests, $what"
  env "${forced[@]}" ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
  log "Python tests, $what"
  env "${forced[@]}" PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" \
    "$python" -m pytest -q -p no:cacheprovider "$root/tests/python"
}
for isa in "${sets[@]}"; do suites "$isa"; done

fuzz_duration=${ORLIX_FUZZ_DURATION:-60}
if [ "$fuzz_duration" != 0 ]; then
  log "surface fuzz ($fuzz_duration s)"
  PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" "$python" "$root/tests/fuzz/surface.py" \
    --duration "$fuzz_duration" --seed "${ORLIX_FUZZ_SEED:-1}" --jobs "$(( jobs < 4 ? jobs : 4 ))" \
    --reports "$build/fuzz-reports"
fi

log "memory soak"
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" "$python" "$root/tests/soak/soak.py" --steps 100000

if [ "${ORLIX_SKIP_PIP:-0}" != 1 ]; then
  log "pip install . into a fresh virtual environment"
  venv="$root/build/venv"
  rm -rf "$venv"
  "$python" -m venv "$venv"
  # The install reuses the build tree above, so it only links and copies the module.
  "$venv/bin/python" -m pip install -q -C build-dir="$build" -C cmake.define.ORLIX_BUILD_TESTS=ON "$root"
  (cd /tmp && "$venv/bin/python" -c 'import pyorlix; print("import pyorlix: ok", pyorlix.__file__)')
fi
log "all tests passed"
