#!/usr/bin/env bash
# Installs what is missing, builds, stages and runs every test label, printing
# the time of each stage.
#   tools/run-tests.sh [build-folder]
# TQ_SKIP_INSTALL=1 leaves the package check to the caller (CI did it).
# TQ_STEPS=build or TQ_STEPS=tests does only that half.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build}")
jobs=$(nproc)
. "$here/tools/stages.sh"
tq_stages_begin "run-tests"

if [ "${TQ_SKIP_INSTALL:-0}" != 1 ]; then
  tq_stage install bash "$here/tools/install-deps.sh"
fi
build_all() {
  # Line tables only: full debug information took a third of the compile time.
  cmake -S "$here" -B "$build" -G Ninja -DTQ_BUILD_TESTS=ON -DTQ_SYSROOT="$build/stage" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  cmake --build "$build" -j "$jobs"
}
steps=",${TQ_STEPS:-build,tests},"
if [[ $steps == *,build,* ]]; then
  tq_stage build build_all
fi
[[ $steps == *,tests,* ]] || exit 0
# The staged install is a CTest fixture, so ctest alone stages before the
# stage, gui and e2e labels run. Run as root, each test on the stage's shared
# things has a view of its own of them (tools/test-private.sh); anyone else
# keeps those tests apart by the build's resource groups.
spec=()
if [ "$(id -u)" -ne 0 ]; then
  spec=(--resource-spec-file "$build/test-locks.json")
fi
rm -f "$build/test-shm-left.txt"
tq_stage tests ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "${spec[@]}"
