#!/usr/bin/env bash
# The system's main job on this machine: build (the deliverables, the
# simulated key and the demonstration program), install into the staging tree,
# plug in two simulated keys and run the key stack against them: the utility
# library and configuration, the token kernel started as the key daemon does,
# the software algorithms, and the device library reaching each key through the
# private PC/SC daemon and the reader driver; then a stock PC/SC client
# (pcsc_scan, scriptor) on the same private daemon; last the key daemon, its
# slot table printed as a third key is plugged in and the first one pulled.
#   tools/demo.sh [build-folder]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The staging root is built into the binaries: it must be an absolute path.
build=$(realpath -m "${1:-$here/build}")
jobs=$(nproc)

bash "$here/tools/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DTQ_BUILD_TESTS=ON -DTQ_SYSROOT="$build/stage" >/dev/null
# What the demonstration runs, not the tests.
cmake --build "$build" -j "$jobs" --target deliverables keysim keysim_usb tq_demo tq_slot_table
cmake --install "$build" >/dev/null
stage="$build/stage"
ipc="$stage/usr/local/korvel/pcsc/ipc/pcscd_tq"
work="$build/demo"
sims="$work/sims"
rm -rf "$work"
mkdir -p "$sims"

sim_pids=()
daemon_pid=
# The shared objects named from the stage's CSP name (the key daemon leaves
# them, as it does on a real system).
csp=$(sed -n 's/^CSPName = //p' "$stage/opt/apps/org.vokt.tessmark/ConfigFile/Config.ini" |
      tr -d ' .\r' | tr '[:lower:]' '[:upper:]')
stop_all() {
  # SIGTERM: a background job starts with SIGINT ignored, so a SIGINT sent
  # before the daemon set its handler would be lost.
  if [ -n "$daemon_pid" ]; then kill -TERM "$daemon_pid" 2>/dev/null || true; fi
  # The private daemon, if this run's stack started it, then the keys.
  if [ -f "$ipc/pcscd_tq.pid" ]; then
    pid=$(cat "$ipc/pcscd_tq.pid" 2>/dev/null || true)
    # Only this stage's daemon: pcscd under this stage's launcher.
    parent=$(awk '{print $4}' "/proc/$pid/stat" 2>/dev/null || true)
    if [ -n "$pid" ] && [ -n "$parent" ] &&
       [ "$(readlink "/proc/$parent/exe" 2>/dev/null)" = "$stage/usr/sbin/pcscd_bn" ]; then
      kill "$pid" 2>/dev/null || true
    fi
  fi
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$csp" ]; then rm -f "/dev/shm/$csp"* "/dev/shm/sem.$csp"*; fi
}
trap stop_all EXIT

plug() {  # unit device: a simulated key on the stand-in's bus
  "$build/keysim/bin/keysim" --socket "$sims/$1.sock" --unit "$1" --device "$2" \
      > "$work/keysim-$1.log" 2>&1 &
  sim_pids+=($!)
  for _ in $(seq 100); do [ -S "$sims/$1.sock" ] && break; sleep 0.05; done
  [ -S "$sims/$1.sock" ] || { cat "$work/keysim-$1.log"; exit 1; }
}

echo "== plugging in two simulated keys"
plug 0001 dev01
plug 0002 dev02

# The reader driver, loaded inside the private daemon, reaches the simulated
# keys through the simulator's USB stand-in.
export LD_LIBRARY_PATH="$build/keysim/libusb" KEYSIM_USB_DIR="$sims"
unset PCSCLITE_CSOCK_NAME

"$build/tools/demo/tq_demo"

echo "== a stock PC/SC client on the private daemon"
export PCSCLITE_CSOCK_NAME="$ipc/pcscd_tq.comm"
timeout 10 pcsc_scan -r
reader=$(timeout 10 pcsc_scan -r 2>/dev/null | sed -n 's/^[0-9]*: //p' | head -n 1)
printf '00 F6 03 00 21\n00 84 00 00 08\nexit\n' | timeout 20 scriptor -r "$reader"

echo "== the key daemon: the slot table of the two keys"
unset PCSCLITE_CSOCK_NAME
"$stage/opt/apps/org.vokt.tessmark/bin/kfbdaemon" > "$work/kfbdaemon.log" 2>&1 &
daemon_pid=$!
"$build/tools/demo/tq_slot_table" 2
echo "== a third key plugged in"
plug 0003 dev03
"$build/tools/demo/tq_slot_table" 3
echo "== the first key pulled"
kill "${sim_pids[0]}"
"$build/tools/demo/tq_slot_table" 2
kill -INT "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
echo "== the key daemon ended on SIGINT with status $status"
cat "$work/kfbdaemon.log"
