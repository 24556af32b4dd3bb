#!/usr/bin/env bash
# Fails when a tracked C/C++ file differs from what clang-format makes of it
# (the repository's .clang-format).
#   tools/check-format.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bad=0
while IFS= read -r f; do
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f (clang-format -i $f)"
    bad=1
  fi
done < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
exit $bad
