# The key's USB ids and reader name, shared by the reader driver's bundle and
# the private daemon's launcher. A test build takes the simulated key's ids.
include_guard(GLOBAL)
# The simulator's ids are read from its settings file rather than included:
# that file guards itself globally, and an early include would hide its other
# values from keysim/ itself.
set(_tq_vid_default "0x1209")
set(_tq_pid_default "0x000B")
set(_tq_keysim_paths "${CMAKE_SOURCE_DIR}/keysim/KeysimPaths.cmake")
if(TQ_BUILD_TESTS AND EXISTS "${_tq_keysim_paths}")
  file(STRINGS "${_tq_keysim_paths}" _tq_lines REGEX "^set\\(KEYSIM_USB_(VID|PID) ")
  foreach(_tq_line IN LISTS _tq_lines)
    if(_tq_line MATCHES "^set\\(KEYSIM_USB_VID \"([^\"]+)\"")
      set(_tq_vid_default "${CMAKE_MATCH_1}")
    elseif(_tq_line MATCHES "^set\\(KEYSIM_USB_PID \"([^\"]+)\"")
      set(_tq_pid_default "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(DEFINED CACHE{KEYSIM_USB_VID})
    set(_tq_vid_default "${KEYSIM_USB_VID}")
    set(_tq_pid_default "${KEYSIM_USB_PID}")
  endif()
  set(_tq_check_keysim ON)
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
if(_tq_check_keysim AND NOT (TQ_KEY_USB_VID STREQUAL _tq_vid_default AND
                             TQ_KEY_USB_PID STREQUAL _tq_pid_default))
  message(WARNING "The key's USB ids differ from the simulated key's: e2e tests will find no key")
endif()
