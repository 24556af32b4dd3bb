# Where the simulated key's pieces land in the build tree and which USB ids it
# presents. The top-level list includes it once, before every folder.

set(KEYSIM_USB_VID "0x1209" CACHE STRING "USB vendor id of the simulated key")
set(KEYSIM_USB_PID "0x000B" CACHE STRING "USB product id of the simulated key")

set(KEYSIM_BUILD_DIR   "${CMAKE_BINARY_DIR}/keysim")
set(KEYSIM_PROGRAM     "${KEYSIM_BUILD_DIR}/bin/keysim")
# The libusb stand-in, under the file name the dynamic loader looks for.
set(KEYSIM_LIBUSB_DIR  "${KEYSIM_BUILD_DIR}/libusb")
set(KEYSIM_LIBUSB_FILE "${KEYSIM_LIBUSB_DIR}/libusb-1.0.so.0")

# Test PKI made at build time.
set(KEYSIM_PKI_DIR     "${KEYSIM_BUILD_DIR}/pki")
# Trusted CA certificates in the order the kernel chains them: issuing CA 1,
# root 1, root 2, issuing CA 2.
set(KEYSIM_PKI_TRUSTED_NAMES ca1 root1 root2 ca2)
set(KEYSIM_PKI_TRUSTED_DER "")
foreach(_ks_ca IN LISTS KEYSIM_PKI_TRUSTED_NAMES)
  list(APPEND KEYSIM_PKI_TRUSTED_DER "${KEYSIM_PKI_DIR}/trusted/${_ks_ca}.der")
endforeach()
set(KEYSIM_PKI_TRUSTED_PEM "${KEYSIM_PKI_DIR}/trusted/trusted.pem")
# Device credentials: dev01..dev06 under ca1, dev07 and dev08 under ca2; the
# negative ones: signed by an untrusted CA, expired, and a 2048-bit key.
set(KEYSIM_PKI_DEVICES dev01 dev02 dev03 dev04 dev05 dev06 dev07 dev08)
set(KEYSIM_PKI_NEGATIVE untrusted expired rsa2048)
set(KEYSIM_PKI_DEVICE_DIR "${KEYSIM_PKI_DIR}/devices")
