#!/usr/bin/env bash
# Runs the tests of a test build (made by tools/run-tests.sh) that differ for
# a user who is not root once more as such a user, without building again:
# the chain and stage tests (the user's own private PC/SC daemon, key daemon,
# shared memory, pipes and staged tree) and the tests labelled user (their
# checks depend on who runs them). The build folder is handed to the user for
# the run and given back to its owner after it. The build's own
# paths (its staging root, the roots of the tests, its CSP name) stay as they
# are, so the user's run sees the same tree. Run as root; the user is made
# when missing. Every folder above the build folder must let the user pass.
#   tools/run-as-user.sh [user (tqtest)] [build-folder (build)]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
user=${1:-tqtest}
build=$(realpath "${2:-$here/build}")
jobs=$(nproc)
if [ "$(id -u)" -ne 0 ]; then
  echo "run-as-user: run as root (it becomes $user)" >&2
  exit 2
fi
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "run-as-user: $build is not a test build (tools/run-tests.sh makes one)" >&2
  exit 2
fi
if ! id -u "$user" > /dev/null 2>&1; then
  useradd --create-home --shell /bin/bash "$user"
fi
home=$(getent passwd "$user" | cut -d: -f6)

# Shared memory and semaphores that the root run left under this build's
# names (the build's CSP name, the kernel tests' roots) and that another user
# may not use would fail the user's tests: they fail the run here, by name.
# (The named locks stay on purpose, open to every user.)
hash=$(printf '%s' "$build" | md5sum | cut -c1-10 | tr a-f A-F)
left=$(find /dev/shm -maxdepth 1 \( -name "*TQTESTCSP$hash*" -o -name "*TQKERNELTEST${hash:0:8}*" \) \
            ! -perm -0006 -print)
if [ -n "$left" ]; then
  echo "run-as-user: the run before left these, closed to other users:" >&2
  echo "$left" >&2
  exit 1
fi

# Handed over, and back to its owner whatever the run's result. The staged
# private daemon's folder is root's when installed as root (the two-user test
# needs it so); the user's staging installs it again as theirs.
owner=$(stat -c %u:%g "$build")
give_back() { chown -R "$owner" "$build"; }
trap give_back EXIT
chown -R "$user": "$build"
cd "$build"
runuser -u "$user" -- env HOME="$home" \
    ctest --test-dir "$build" -L '^(e2e|stage|user)$' -j "$jobs" --output-on-failure \
    --timeout 600
