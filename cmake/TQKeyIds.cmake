# The key's USB ids and reader name, shared by the reader driver's bundle and
# the private daemon's launcher. A test build takes the simulated key's ids.
if(TQ_BUILD_TESTS)
  set(_tq_vid_default "${KEYSIM_USB_VID}")
  set(_tq_pid_default "${KEYSIM_USB_PID}")
else()
  set(_tq_vid_default "0x1209")
  set(_tq_pid_default "0x000B")
endif()
set(TQ_KEY_USB_VID "${_tq_vid_default}" CACHE STRING "USB vendor id of the key")
set(TQ_KEY_USB_PID "${_tq_pid_default}" CACHE STRING "USB product id of the key")
set(TQ_KEY_READER_NAME "BN QDL USB Key" CACHE STRING "Reader name of the key")
set(TQ_KEY_MANUFACTURER "Korvel" CACHE STRING "Manufacturer text of the reader driver")
set(TQ_KEY_COPYRIGHT "This driver is part of the key's middleware." CACHE STRING
    "Copyright text of the reader driver's bundle")
if(NOT TQ_KEY_USB_VID MATCHES "^0x[0-9a-fA-F]+$" OR NOT TQ_KEY_USB_PID MATCHES "^0x[0-9a-fA-F]+$")
  message(FATAL_ERROR "TQ_KEY_USB_VID and TQ_KEY_USB_PID must be hexadecimal (0x...)")
endif()
if(TQ_BUILD_TESTS AND NOT (TQ_KEY_USB_VID STREQUAL KEYSIM_USB_VID AND
                           TQ_KEY_USB_PID STREQUAL KEYSIM_USB_PID))
  message(WARNING "The key's USB ids differ from the simulated key's: e2e tests will find no key")
endif()
