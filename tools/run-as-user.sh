#!/usr/bin/env bash
# Runs the test command as a user who is not root: from a copy of the
# committed tree that the user owns, in a build folder of that user (made with
# tools/run-tests.sh). Run as root; the user is made when missing.
#   tools/run-as-user.sh [user (tqtest)] [copy-folder (the user's ~/tree)]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
user=${1:-tqtest}
if [ "$(id -u)" -ne 0 ]; then
  echo "run-as-user: run as root (it becomes $user)" >&2
  exit 2
fi
if ! id -u "$user" > /dev/null 2>&1; then
  useradd --create-home --shell /bin/bash "$user"
fi
home=$(getent passwd "$user" | cut -d: -f6)
tree=${2:-$home/tree}
rm -rf "$tree"
git clone -q --no-hardlinks "$here" "$tree"
chown -R "$user": "$tree"
cd "$tree"
runuser -u "$user" -- env HOME="$home" bash tools/run-tests.sh "$tree/build"
