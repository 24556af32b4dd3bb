#!/usr/bin/env bash
# Runs one test of the staged tree with a view of its own of what tests
# change there, so that such tests run side by side: in mount, IPC, network
# and process namespaces of its own it gets an empty /tmp and /dev/shm (the
# kernel's segments, the slot table, the named locks), empty folders of its
# own over the stage's tmp folder (the debug logs, the card locks, the key
# daemon's pipe), the private PC/SC daemon's socket folder (so a private
# daemon of its own) and the stage's sys folder (a USB bus a test fakes
# there), and copies of the staged settings, language and etc
# files and of the test root it shares with other tests. Every process it
# leaves ends with it. Namespaces need root; for anyone else the test runs
# as it is.
#   tools/test-private.sh BUILD EMPTY COPIED -- program [args...]
# BUILD: the build folder; EMPTY: the folders that start empty, COPIED: those
# that are copied, each a list separated by ':'.
set -euo pipefail
build=$1
empty_dirs=$2
copied_dirs=$3
[ "$4" = -- ] || { echo "test-private: usage: BUILD EMPTY COPIED -- program..." >&2; exit 2; }
shift 4

# A /tmp of its own: the X servers the tests start take their display number
# by lock files there, and another process namespace's lock looks stale. A
# checkout under /tmp stays where it is.
private_tmp() {
  local tops=() d top
  for d in "$build" "$(dirname "$0")/.."; do
    d=$(realpath "$d")
    case $d in
      /tmp/*)
        top=${d#/tmp/}
        tops+=("${top%%/*}")
        ;;
    esac
  done
  mount -t tmpfs -o mode=755 tmpfs /mnt
  local n=0
  for top in $(printf '%s\n' "${tops[@]}" | sort -u); do
    n=$((n + 1))
    mkdir "/mnt/$n"
    mount --rbind "/tmp/$top" "/mnt/$n"
  done
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
  n=0
  for top in $(printf '%s\n' "${tops[@]}" | sort -u); do
    n=$((n + 1))
    mkdir "/tmp/$top"
    mount --rbind "/mnt/$n" "/tmp/$top"
  done
  umount -l /mnt
}

inside() {
  ip link set lo up
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
  private_tmp
  # Empty folders of the same owner and mode, over the shared ones.
  empty() {
    local dir=$1
    [ -d "$dir" ] || return 0
    local mode owner
    mode=$(stat -c %a "$dir")
    owner=$(stat -c %u:%g "$dir")
    mount -t tmpfs -o "mode=$mode,nosuid,nodev" tmpfs "$dir"
    chown "$owner" "$dir"
  }
  local dir
  while IFS= read -r dir; do
    [ -n "$dir" ] && empty "$dir"
  done < <(tr : '\n' <<< "$empty_dirs")
  # Copies of the folders whose files tests rewrite, made in a folder of
  # this view (the real one stays empty) and bound over them.
  local scratch="$build/test-private"
  mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$scratch"
  local n=0
  while IFS= read -r dir; do
    [ -n "$dir" ] || continue
    n=$((n + 1))
    cp -a "$dir" "$scratch/$n"
    mount --bind "$scratch/$n" "$dir"
  done < <(tr : '\n' <<< "$copied_dirs")
  # bash stays the first process of the namespace: it reaps what the test
  # leaves to it, and a signal it does not handle still ends the test.
  local rc=0
  "$@" || rc=$?
  closed_left "$1"
  return $rc
}

# Shared memory and lock files under the build's names (its CSP name, the
# kernel tests' roots) that another user may not use (a segment that user
# may not write, a lock file or a key daemon's record that user may not
# read): on a machine they would fail that user's programs after this one.
# They are noted for the check of the run as a user who is not root
# (tools/run-as-user.sh).
closed_left() {
  local hash left
  hash=$(printf '%s' "$build" | md5sum | cut -c1-10 | tr a-f A-F)
  left=$(find /dev/shm -maxdepth 1 \( -name "*TQTESTCSP$hash*" -o -name "*TQKERNELTEST${hash:0:8}*" \) \
              \( \( -name 'lock.*' -o -name '*KFBDAEMONREC.*' \) ! -perm -0004 -o \
                 ! -name 'lock.*' ! -name '*KFBDAEMONREC.*' ! -perm -0006 \) -printf "$(basename "$1"): %p\n")
  if [ -n "$left" ]; then
    printf '%s\n' "$left" >> "$build/test-shm-left.txt"
  fi
}

if [ "${TQ_TEST_PRIVATE_INSIDE:-}" = 1 ]; then
  unset TQ_TEST_PRIVATE_INSIDE
  inside "$@"
  exit
fi

if [ "$(id -u)" -eq 0 ]; then
  # Every folder is there even before the staged install (the unit tests
  # that write the stage's log run beside it) or a test that makes it.
  tr : '\n' <<< "$empty_dirs:$copied_dirs" | grep -v '^$' | xargs -d '\n' mkdir -p
  mkdir -p "$build/test-private"
  exec env TQ_TEST_PRIVATE_INSIDE=1 unshare --mount --ipc --net --pid --fork --kill-child \
      --mount-proc --propagation private -- bash "$0" "$build" "$empty_dirs" "$copied_dirs" -- "$@"
fi

# Without namespaces the test sees the shared things: a run as a user who is
# not root keeps such tests apart by CTest's resource groups instead (the
# build's test-locks.json, given by tools/run-tests.sh and run-as-user.sh).
exec "$@"
