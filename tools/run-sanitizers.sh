#!/usr/bin/env bash
# Builds the unit tests and the Qt tests (offscreen and on an Xvfb) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them; any report fails the run. Only the
# programs of those labels are built (and the deliverables, which their checks read).
# The tests' own sources are built without UndefinedBehaviorSanitizer (the
# system's code keeps both): it nearly doubles their compile, the larger
# part of this build.
#   tools/run-sanitizers.sh [build-folder]
# TQ_STEPS=build or TQ_STEPS=run does only that half (CI builds beside the
# other stages and runs the tests later).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build-asan}")
jobs=$(nproc)
labels="unit;offscreen;xvfb"
. "$here/tools/stages.sh"
tq_stages_begin "run-sanitizers"

build_labels() {
  cmake -S "$here" -B "$build" -G Ninja -DTQ_BUILD_TESTS=ON -DTQ_SANITIZE=ON \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
        -DTQ_SYSROOT="$build/stage" -DTQ_TEST_LABELS="$labels" \
        -DTQ_TEST_SOURCE_OPTIONS="-O0;-g1;-fno-sanitize=undefined"
  cmake --build "$build" -j "$jobs"
}
steps=",${TQ_STEPS:-build,run},"
if [[ $steps == *,build,* ]]; then
  tq_stage sanitizers/build build_labels
fi
[[ $steps == *,run,* ]] || exit 0
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Qt on an X server loads Mesa's GLX, whose software driver leaks at exit
# from a library it has unloaded (so no suppression can name it); the
# windows under test draw without OpenGL.
export QT_XCB_GL_INTEGRATION=none
if [ -f "$here/tools/lsan.supp" ]; then
  export LSAN_OPTIONS="suppressions=$here/tools/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
fi
tq_stage sanitizers/tests ctest --test-dir "$build" -L "^(${labels//;/|})\$" -j "$jobs" \
    --output-on-failure --timeout 600
