#!/usr/bin/env bash
# Runs the tests of a test build (made by tools/run-tests.sh) that differ for
# a user who is not root once more as such a user, without building again:
# the chain and stage tests (the user's own private PC/SC daemon, key daemon,
# shared memory, pipes and staged tree) and the tests labelled user (their
# checks depend on who runs them). The user runs a copy of the build folder,
# mounted at the build folder's own path, in namespaces of their own: mount,
# IPC, network (the chain tests' fixed ports) and processes (the key daemon
# and the key manager count the programs of their path machine-wide), with a
# /dev/shm of their own. The build's compiled-in paths (its staging root, the
# roots of the tests, its CSP name) stay as they are, so the user's run sees
# the same tree, and root's tests can run in the build itself meanwhile (in
# a process namespace of their own too). Run as root; the user is made when
# missing. Every folder above the build folder must let the user pass.
#   tools/run-as-user.sh [user (tqtest)] [build-folder (build)]
# TQ_STEPS names the steps to take, of left (the check below of what root's
# run left), copy and run; all three by default.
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

steps=",${TQ_STEPS:-left,copy,run},"

# Shared memory and lock files that root's run left under this build's
# names (the build's CSP name, the kernel tests' roots) and that another user
# may not use would fail a user's programs after it: they fail the run here,
# by name. (The lock files stay on purpose, root's, which every user may
# read and so lock; so do the key daemons' records, each of one user's
# name and for others to read only.)
if [[ $steps == *,left,* ]]; then
  hash=$(printf '%s' "$build" | md5sum | cut -c1-10 | tr a-f A-F)
  left=$(find /dev/shm -maxdepth 1 \( -name "*TQTESTCSP$hash*" -o -name "*TQKERNELTEST${hash:0:8}*" \) \
              \( \( -name 'lock.*' -o -name '*KFBDAEMONREC.*' \) ! -perm -0004 -o \
                 ! -name 'lock.*' ! -name '*KFBDAEMONREC.*' ! -perm -0006 \) -print)
  # The tests with a /dev/shm of their own noted theirs (tools/test-private.sh).
  if [ -s "$build/test-shm-left.txt" ]; then
    left+=$'\n'$(cat "$build/test-shm-left.txt")
  fi
  if [ -n "$left" ]; then
    echo "run-as-user: the run before left these, closed to other users:" >&2
    echo "$left" >&2
    exit 1
  fi
fi

# The copy is the user's. The staged private daemon's folder is root's when
# installed as root (the two-user test needs it so); the user's staging
# installs it again as theirs.
view="$build.user"
if [[ $steps == *,copy,* ]]; then
  rm -rf "$view"
  cp -a "$build/." "$view/"
  chown -R "$user": "$view"
fi
[[ $steps == *,run,* ]] || exit 0
if [ ! -f "$view/CTestTestfile.cmake" ]; then
  echo "run-as-user: no copy of $build to run (TQ_STEPS=copy makes it)" >&2
  exit 2
fi
trap 'rm -rf "$view"' EXIT
# bash stays the namespace's first process (it reaps the daemons the tests
# leave to it); the new network namespace's loopback starts down.
unshare --mount --ipc --net --pid --fork --mount-proc --propagation private -- bash -c '
  set -e
  ip link set lo up
  mount --bind "$1" "$2"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
  cd "$2"
  rc=0
  runuser -u "$3" -- env HOME="$4" \
      ctest --test-dir "$2" -L "^(e2e|stage|user)\$" -j "$5" --output-on-failure --timeout 600 \
          --resource-spec-file "$2/test-locks.json" ||
    rc=$?
  exit $rc
' run-as-user "$view" "$build" "$user" "$home" "$jobs"
