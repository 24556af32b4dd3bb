# The Debian packages the system builds against (tools/install-deps.sh installs
# them), each checked for the line it was written for.
find_package(PkgConfig REQUIRED)

function(tq_pkg name module minver maxver)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  if(${name}_VERSION VERSION_LESS ${minver} OR NOT ${name}_VERSION VERSION_LESS ${maxver})
    message(FATAL_ERROR "${module} ${${name}_VERSION} found; ${minver} up to below ${maxver} needed")
  endif()
endfunction()

tq_pkg(TQDEP_OPENSSL   libcrypto     3.0   4.0)
tq_pkg(TQDEP_PCSC      libpcsclite   1.9.9 1.10)
tq_pkg(TQDEP_USB       libusb-1.0    1.0.26 1.1)
tq_pkg(TQDEP_JSONCPP   jsoncpp       1.9.5 1.10)
tq_pkg(TQDEP_UUID      uuid          2.30  3.0)
tq_pkg(TQDEP_TINYXML   tinyxml       2.6   2.7)
tq_pkg(TQDEP_SIMPLEINI simpleini     4.19  4.20)
tq_pkg(TQDEP_ICU       icu-uc        60    100)
tq_pkg(TQDEP_GTK3      gtk+-3.0      3.24  3.25)

# The PKCS#11 provider takes its types from p11-kit's header and links
# nothing of p11-kit: the include folder only.
tq_pkg(TQDEP_P11KIT    p11-kit-1     0.24  0.25)
find_path(TQDEP_PKCS11_INCLUDE p11-kit/pkcs11.h HINTS ${TQDEP_P11KIT_INCLUDE_DIRS} REQUIRED
          NO_DEFAULT_PATH)
add_library(tqdep::pkcs11_header INTERFACE IMPORTED GLOBAL)
set_target_properties(tqdep::pkcs11_header PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES "${TQDEP_PKCS11_INCLUDE}")

# mbed TLS 2.28 ships no pkg-config file.
find_path(TQDEP_MBEDTLS_INCLUDE mbedtls/version.h REQUIRED)
file(STRINGS "${TQDEP_MBEDTLS_INCLUDE}/mbedtls/version.h" _mbed_ver
     REGEX "#define MBEDTLS_VERSION_STRING +\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" TQDEP_MBEDTLS_VERSION "${_mbed_ver}")
if(TQDEP_MBEDTLS_VERSION VERSION_LESS 2.28 OR NOT TQDEP_MBEDTLS_VERSION VERSION_LESS 2.29)
  message(FATAL_ERROR "mbed TLS ${TQDEP_MBEDTLS_VERSION} found; 2.28 needed")
endif()
foreach(lib mbedtls mbedx509 mbedcrypto)
  find_library(TQDEP_LIB_${lib} ${lib} REQUIRED)
  add_library(tqdep::${lib} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(tqdep::${lib} PROPERTIES IMPORTED_LOCATION "${TQDEP_LIB_${lib}}"
                        INTERFACE_INCLUDE_DIRECTORIES "${TQDEP_MBEDTLS_INCLUDE}")
endforeach()
add_library(tqdep::mbedtls_all INTERFACE IMPORTED GLOBAL)
set_target_properties(tqdep::mbedtls_all PROPERTIES
                      INTERFACE_LINK_LIBRARIES "tqdep::mbedtls;tqdep::mbedx509;tqdep::mbedcrypto")

find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets Test LinguistTools)
find_package(Threads REQUIRED)
foreach(tool lupdate lrelease)
  if(NOT TARGET Qt5::${tool})
    message(FATAL_ERROR "Qt's ${tool} (qttools5-dev-tools) not found")
  endif()
endforeach()

# What the dialog tests need: an X server of their own, X input from outside,
# a font with the Chinese characters, and ICU's script transliterators.
if(TQ_BUILD_TESTS)
  tq_pkg(TQDEP_ICU_I18N icu-i18n 60 100)
  find_program(TQDEP_XVFB Xvfb REQUIRED)
  find_program(TQDEP_XDOTOOL xdotool REQUIRED)
  # The key manager's windows under a window manager, and what the server says of them.
  find_program(TQDEP_OPENBOX openbox REQUIRED)
  find_program(TQDEP_XPROP xprop REQUIRED)
  find_file(TQDEP_NOTO_CJK NotoSansCJK-Regular.ttc
            PATHS /usr/share/fonts/opentype/noto NO_DEFAULT_PATH REQUIRED)
  # The hosts the GTK windows load into in their tests: a Qt program with
  # Qt's GTK 3 platform theme, and a Python program with its GTK 3 binding.
  find_file(TQDEP_QT_GTK3_THEME libqgtk3.so PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}
            PATH_SUFFIXES qt5/plugins/platformthemes NO_DEFAULT_PATH REQUIRED)
  find_program(TQDEP_PYTHON3_GI python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  execute_process(COMMAND ${TQDEP_PYTHON3_GI} -c
                  "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"
                  RESULT_VARIABLE _gi_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT _gi_result EQUAL 0)
    message(FATAL_ERROR "${TQDEP_PYTHON3_GI} cannot import GTK 3 (python3-gi, gir1.2-gtk-3.0)")
  endif()
endif()
