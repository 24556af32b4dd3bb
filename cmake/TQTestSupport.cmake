# What tests build around the system's code: the name lists of the interface
# headers, stand-ins made from them, and the system's code built once more for
# a staging root of a test's own.

# The names of one X-macro list of an interface header (TQUTIL_LOADER_NAMES
# and the like), in order.
function(tq_interface_names header macro outvar)
  file(READ "${CMAKE_SOURCE_DIR}/include/${header}" text)
  string(REGEX MATCH "#define ${macro}\\([^)]*\\)([^\n]*\\\\\n)*[^\n]*" block "${text}")
  if(block STREQUAL "")
    message(FATAL_ERROR "${macro} not found in ${header}")
  endif()
  string(REGEX REPLACE "^#define ${macro}\\([^)]*\\)" "" block "${block}")
  string(REGEX MATCHALL "\\([A-Za-z_][A-Za-z0-9_]*\\)" items "${block}")
  set(names "")
  foreach(item IN LISTS items)
    string(REGEX REPLACE "[()]" "" item "${item}")
    list(APPEND names "${item}")
  endforeach()
  set(${outvar} "${names}" PARENT_SCOPE)
endfunction()

# A stand-in of one of the system's libraries: every name of a list but the
# omitted ones (each answers 0), a start and an end function that count their
# calls, and probes the tests call: TQStub_SetStartResult, TQStub_Starts,
# TQStub_Ends, TQStub_LastArg, TQStub_Variant. Built as DIR/FILE.
#   tq_stub_library(target FILE libTQUtil.so HEADER TQUtilApi.h MACRO TQUTIL_LOADER_NAMES
#                   DIR folder [VARIANT name] [OMIT names...] [START name] [END name]
#                   [START_RESULT n])
function(tq_stub_library target)
  cmake_parse_arguments(A "" "FILE;HEADER;MACRO;DIR;VARIANT;START;END;START_RESULT" "OMIT"
                        ${ARGN})
  tq_interface_names(${A_HEADER} ${A_MACRO} names)
  if(A_OMIT)
    list(REMOVE_ITEM names ${A_OMIT})
  endif()
  if(NOT DEFINED A_START_RESULT)
    set(A_START_RESULT 0)
  endif()
  if(NOT A_VARIANT)
    set(A_VARIANT "${target}")
  endif()
  set(body "")
  foreach(n IN LISTS names)
    if(n STREQUAL A_START)
      string(APPEND body "STUB unsigned long ${n}(unsigned long a)\n"
             "{\n    ++g_starts;\n    g_lastArg = a;\n    return g_startResult;\n}\n")
    elseif(n STREQUAL A_END)
      string(APPEND body "STUB unsigned long ${n}(unsigned long a)\n"
             "{\n    ++g_ends;\n    g_lastArg = a;\n    return 1;\n}\n")
    else()
      string(APPEND body "STUB unsigned long ${n}(void) { return 0; }\n")
    endif()
  endforeach()
  set(STUB_BODY "${body}")
  set(STUB_VARIANT "${A_VARIANT}")
  set(STUB_START_RESULT "${A_START_RESULT}")
  set(src "${CMAKE_CURRENT_BINARY_DIR}/stub-src/${target}.c")
  configure_file("${TQ_CMAKE_DIR}/stub.c.in" "${src}" @ONLY)
  add_library(${target} SHARED "${src}")
  string(REGEX REPLACE "^lib(.*)\\.so$" "\\1" base "${A_FILE}")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${base}" PREFIX "lib" SUFFIX ".so"
                        LIBRARY_OUTPUT_DIRECTORY "${A_DIR}")
endfunction()

# The system's code built for a staging root of a test's own: the same
# sources, compiled with a tq_paths.h generated with ROOT as TQ_SYSROOT, so
# that every fixed path of the system lies inside the root. The root's paths
# come before the build's own for the library and for what links it; a test
# program that includes tq_paths.h itself names the library with
# tq_add_test's ROOT.
#   tq_test_build(target ROOT folder [OBJECT] SOURCES ... [DEFINES ...] [INCLUDES ...]
#                 [LIBS ...])
function(tq_test_build target)
  cmake_parse_arguments(A "OBJECT" "ROOT" "SOURCES;DEFINES;INCLUDES;LIBS" ${ARGN})
  set(TQ_SYSROOT "${A_ROOT}")
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/${target}-paths")
  configure_file("${TQ_CMAKE_DIR}/paths.h.in" "${gen}/tq_paths.h" @ONLY)
  if(A_OBJECT)
    add_library(${target} OBJECT ${A_SOURCES})
  else()
    add_library(${target} STATIC ${A_SOURCES})
  endif()
  target_include_directories(${target} BEFORE PUBLIC "${gen}")
  target_include_directories(${target} PUBLIC ${A_INCLUDES} ${CMAKE_SOURCE_DIR}/include
                             ${TQ_COMMON_INCLUDE_DIR})
  if(A_DEFINES)
    target_compile_definitions(${target} PUBLIC ${A_DEFINES})
  endif()
  target_link_libraries(${target} PUBLIC ${A_LIBS})
  set_target_properties(${target} PROPERTIES TQ_TEST_ROOT "${A_ROOT}" TQ_TEST_PATHS "${gen}")
endfunction()

# The system's libraries placed at a test root's library path (and the root's
# settings and /tmp folders made), by a target of that name.
#   tq_test_root_libraries(name ROOT folder LIBS targets...)
function(tq_test_root_libraries name)
  cmake_parse_arguments(A "" "ROOT" "LIBS" ${ARGN})
  set(libdir "${A_ROOT}/opt/apps/org.vokt.tessmark/Librarys")
  set(files "")
  foreach(t IN LISTS A_LIBS)
    list(APPEND files "$<TARGET_FILE:${t}>")
  endforeach()
  add_custom_target(${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${libdir}" "${A_ROOT}/tmp"
            "${A_ROOT}/opt/apps/org.vokt.tessmark/ConfigFile"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${files} "${libdir}/"
    DEPENDS ${A_LIBS}
    COMMENT "Libraries of the system into ${A_ROOT}")
endfunction()
