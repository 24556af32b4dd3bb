#!/usr/bin/env bash
# Builds the unit tests and the Qt tests (offscreen and on an Xvfb) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them; any report fails the run.
#   tools/run-sanitizers.sh [build-folder]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-asan}
jobs=$(nproc)

cmake -S "$here" -B "$build" -G Ninja -DTQ_BUILD_TESTS=ON -DTQ_SANITIZE=ON \
      -DCMAKE_BUILD_TYPE=Debug -DTQ_SYSROOT="$build/stage"
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
if [ -f "$here/tools/lsan.supp" ]; then
  export LSAN_OPTIONS="suppressions=$here/tools/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi
ctest --test-dir "$build" -L '^(unit|offscreen|xvfb)$' -j "$jobs" --output-on-failure --timeout 600
