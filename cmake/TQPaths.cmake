# Fixed locations of the system, each behind TQ_SYSROOT. The C++ side gets the
# same values from the generated tq_paths.h.
set(TQ_INSTALL_ROOT   "${TQ_SYSROOT}/opt/apps/org.vokt.tessmark")
set(TQ_BIN_DIR        "${TQ_INSTALL_ROOT}/bin")
set(TQ_LIB_DIR        "${TQ_INSTALL_ROOT}/Librarys")
set(TQ_CONFIG_DIR     "${TQ_INSTALL_ROOT}/ConfigFile")
set(TQ_LANGUAGE_DIR   "${TQ_INSTALL_ROOT}/Languages")
set(TQ_RESOURCE_DIR   "${TQ_INSTALL_ROOT}/Resources")
set(TQ_BANK_LIB_DIR   "${TQ_SYSROOT}/usr/lib")
set(TQ_IFD_DRIVERS_DIR "${TQ_SYSROOT}/usr/lib/brennic/lib/pcsc_bn/drivers")
set(TQ_IFD_BUNDLE_DIR "${TQ_IFD_DRIVERS_DIR}/BN-QDL.bundle")
set(TQ_PCSCD_DIR      "${TQ_SYSROOT}/usr/sbin")
set(TQ_PCSC_IPC_DIR   "${TQ_SYSROOT}/usr/local/korvel/pcsc/ipc/pcscd_tq")
set(TQ_SKB_RESOURCE_DIR "${TQ_SYSROOT}/opt/apps/org.vokt.pelloria/files/Resources")
set(TQ_ETC_DIR        "${TQ_SYSROOT}/etc")
set(TQ_TMP_DIR        "${TQ_SYSROOT}/tmp")
set(TQ_TMPFILES_DIR   "${TQ_SYSROOT}/usr/lib/tmpfiles.d")

# The CSP name is the base of every shared-memory and lock-file name: a test
# build gets one of its own so that it never meets an installed system or
# another build.
if(TQ_BUILD_TESTS)
  string(MD5 _tq_build_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${_tq_build_hash}" 0 10 _tq_build_hash)
  set(TQ_CONFIG_CSP_NAME "TQ Test CSP ${_tq_build_hash}")
else()
  set(TQ_CONFIG_CSP_NAME "Korvel Base CSP v1.0")
endif()

configure_file("${CMAKE_SOURCE_DIR}/cmake/paths.h.in"
               "${CMAKE_BINARY_DIR}/generated/tq_paths.h" @ONLY)
add_library(tq_paths_header INTERFACE)
target_include_directories(tq_paths_header INTERFACE "${CMAKE_BINARY_DIR}/generated")
