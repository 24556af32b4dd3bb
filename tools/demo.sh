#!/usr/bin/env bash
# The system's main job on this machine: build (the deliverables, the
# simulated key and the demonstration program), install into the staging tree,
# plug in two simulated keys and run the key stack against them: the utility
# library and configuration, the token kernel started as the key daemon does,
# the software algorithms, and the device library reaching each key through the
# private PC/SC daemon and the reader driver; then a stock PC/SC client
# (pcsc_scan, scriptor) on the same private daemon; last the key daemon, its
# slot table printed as a third key is plugged in and the first one pulled;
# then pkcs11-tool through the PKCS#11 module lists the keys, logs in and signs
# with an RSA and an SM2 key imported into one of them, and OpenSSL verifies
# both signatures; last the bank's pages' door: framed requests through the
# staged kfbhost, as a browser sends them (the keys' serial numbers, the
# certificate OpenSSL issued for the imported RSA key written beside it, the
# key's certificate list, a detached PKCS#7 signature over the demo's data),
# and `openssl cms -verify` checks the signature.
#   tools/demo.sh [build-folder]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The staging root is built into the binaries: it must be an absolute path.
build=$(realpath -m "${1:-$here/build}")
jobs=$(nproc)

bash "$here/tools/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DTQ_BUILD_TESTS=ON -DTQ_SYSROOT="$build/stage" >/dev/null
# What the demonstration runs, not the tests.
cmake --build "$build" -j "$jobs" --target deliverables keysim keysim_usb tq_demo tq_slot_table \
    tq_bank_demo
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

plug() {  # unit device [keysim options]: a simulated key on the stand-in's bus
  "$build/keysim/bin/keysim" --socket "$sims/$1.sock" --unit "$1" --device "$2" "${@:3}" \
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
# Its user PIN set and changed: PKCS#11 logs in with it below.
pin=24681357
plug 0003 dev03 --user-pin "$pin" --pin-changed
"$build/tools/demo/tq_slot_table" 3
echo "== the first key pulled"
kill "${sim_pids[0]}"
"$build/tools/demo/tq_slot_table" 2

echo "== PKCS#11: pkcs11-tool over the simulated keys, OpenSSL checking the signatures"
module="$stage/opt/apps/org.vokt.tessmark/Librarys/libTQPKCS11.so"
p11() { timeout 120 pkcs11-tool --module "$module" "$@"; }
p11 --list-token-slots
# The third key's slot, found by its serial number.
slot=$(p11 --list-token-slots 2>/dev/null |
       awk '/^Slot /{id=$3; gsub(/[():]/, "", id)} /serial num *: KSIM0003/{print id; exit}')
# Debian's python3, where python3-pykcs11 is.
timeout 120 /usr/bin/python3 "$here/tools/demo/p11_demo_keys.py" "$module" "$((slot))" "$pin" \
    "$work"
p11 --slot "$slot" --login --pin "$pin" --list-objects --type privkey
head -c 1000 /dev/urandom > "$work/message"
p11 --slot "$slot" --login --pin "$pin" --sign --mechanism SHA256-RSA-PKCS \
    --id "$(cat "$work/rsa.id")" --input-file "$work/message" --output-file "$work/rsa.sig"
openssl dgst -sha256 -verify "$work/rsa.pub.pem" -signature "$work/rsa.sig" "$work/message"
# CKM_SM2_SIGN: SM3 over Z (the default user id) and the message, signed on
# the key.
p11 --slot "$slot" --login --pin "$pin" --sign --mechanism 0x00010002 \
    --id "$(cat "$work/sm2.id")" --input-file "$work/message" --output-file "$work/sm2.sig"
openssl pkeyutl -verify -pubin -inkey "$work/sm2.pub.pem" -rawin -digest sm3 \
    -pkeyopt distid:1234567812345678 -in "$work/message" -sigfile "$work/sm2.sig"
echo "== the bank's pages: framed requests through kfbhost, as a browser sends them"
# A CA of the demo's own issues a certificate for the RSA key imported above;
# the bank writes it beside its key pair, lists the key's certificates and
# signs the demo's data with it as detached PKCS#7. The PIN is cached for the
# key's slot (tq_bank_demo), so no request needs the PIN dialog.
bank="$work/bank"
mkdir -p "$bank"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$bank/ca.key" -out "$bank/ca.pem" -days 2 \
    -subj "/C=CN/O=Demo Bank/CN=Demo Bank CA" 2>/dev/null
printf 'keyUsage = critical, digitalSignature, nonRepudiation\n' > "$bank/holder.ext"
openssl x509 -new -force_pubkey "$work/rsa.pub.pem" -subj "/C=CN/O=Demo Bank/CN=Demo Holder" \
    -CA "$bank/ca.pem" -CAkey "$bank/ca.key" -set_serial 63 -days 2 -sha256 \
    -extfile "$bank/holder.ext" -out "$bank/holder.pem"
openssl x509 -in "$bank/holder.pem" -noout -subject -issuer
openssl crl2pkcs7 -nocrl -certfile "$bank/holder.pem" -outform DER -out "$bank/holder.p7b"
# The third key's serial number, as the bank's pages name it.
serial=$(p11 --list-token-slots 2>/dev/null | sed -n 's/^ *serial num *: \(KSIM0003[0-9]*\).*/\1/p' |
         head -n 1)
dn="C=CN, O=Demo Bank, CN=Demo Holder"
tab=$'\t'
{
  echo "getMediaID"
  echo "WritePKCS7${tab}$(openssl base64 -A -in "$bank/holder.p7b")${tab}${tab}$serial"
  echo "GetAllCertDN${tab}${tab}$serial"
  echo "GMDetachedSign${tab}$(openssl base64 -A -in "$work/message")${tab}$dn${tab}SHA256${tab}${tab}1"
} > "$bank/requests"
"$build/tools/demo/tq_bank_demo" "$serial" "$pin" "$bank/requests" "$bank"
openssl base64 -d -A -in "$bank/4.data" -out "$bank/signed.p7"
openssl cms -verify -binary -inform DER -in "$bank/signed.p7" -content "$work/message" \
    -CAfile "$bank/ca.pem" -purpose any -out /dev/null
kill -INT "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
echo "== the key daemon ended on SIGINT with status $status"
cat "$work/kfbdaemon.log"
