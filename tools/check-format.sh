#!/usr/bin/env bash
# Fails when a tracked C/C++ file differs from what clang-format makes of it
# (the repository's .clang-format). Files go to clang-format in batches, one
# batch per core: starting it once per file took minutes on two cores.
#   tools/check-format.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
  xargs -0 -n 32 -P "$(nproc)" clang-format --dry-run -Werror 2>&1 >/dev/null) || true
bad=$(printf '%s\n' "$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' | sort -u)
if [ -n "$bad" ] || printf '%s\n' "$out" | grep -q .; then
  for f in $bad; do
    echo "not formatted: $f (clang-format -i $f)"
  done
  [ -n "$bad" ] || printf '%s\n' "$out"
  exit 1
fi
