#!/usr/bin/env bash
# The system's main job on this machine: build, install into the staging
# tree and run the key stack there.
#   tools/demo.sh [build-folder]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
jobs=$(nproc)

bash "$here/tools/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DTQ_BUILD_TESTS=ON -DTQ_SYSROOT="$build/stage" >/dev/null
cmake --build "$build" -j "$jobs"
cmake --install "$build" >/dev/null
stage="$build/stage"

echo "== staged install under $stage"
(cd "$stage" && find . -type f | sort | sed 's/^\./  /')

echo "== common runtime checks"
ctest --test-dir "$build" -L unit -R '^commonfile_' -j "$jobs"
