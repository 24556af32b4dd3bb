#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demonstration need.
# Safe to run again: packages already present are left alone and apt is only
# refreshed when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config binutils procps file iproute2
  # libraries the system links
  libmbedtls-dev libssl-dev openssl
  libpcsclite-dev pcscd
  libusb-1.0-0-dev
  libjsoncpp-dev
  uuid-dev
  libtinyxml-dev
  libsimpleini-dev libicu-dev
  libp11-kit-dev  # the PKCS#11 header of the provider, nothing linked
  qtbase5-dev qtbase5-dev-tools qttools5-dev qttools5-dev-tools libqt5svg5
  libgtk-3-dev
  # test and benchmark tools
  libgtest-dev libgmock-dev libbenchmark-dev xxd valgrind
  opensc gnutls-bin libnss3-tools pcsc-tools vsmartcard-vpcd softhsm2
  python3-pykcs11 libengine-pkcs11-openssl  # PKCS#11 hosts that load the provider
  xvfb xauth xdotool fonts-noto-cjk
  openbox x11-utils  # a window manager for the key manager's windows, and xprop
  chromium  # the bank pages' browser, headless, for the bank interface's tests
  # GTK 3 hosts of the button-wait windows: a Qt program with the GTK 3 theme, a Python one
  qt5-gtk-platformtheme python3-gi gir1.2-gtk-3.0
  clang libclang-rt-14-dev clang-format
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
