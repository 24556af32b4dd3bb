#!/usr/bin/env bash
# Installs what is missing, builds, stages and runs every test label.
#   tools/run-tests.sh [build-folder]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
jobs=$(nproc)

bash "$here/tools/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DTQ_BUILD_TESTS=ON -DTQ_SYSROOT="$build/stage"
cmake --build "$build" -j "$jobs"
# The staged install is a CTest fixture, so ctest alone stages before the
# stage, gui and e2e labels run.
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
