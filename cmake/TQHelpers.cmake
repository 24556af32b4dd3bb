# Helpers that give every deliverable the system's build and link rules.

set(TQ_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")
# The shared header set (byte order, two-call answer, wipe, secrets, export
# guard) is seen by every target of the tree.
set(TQ_COMMON_INCLUDE_DIR "${CMAKE_SOURCE_DIR}/CommonFile/common")
set_property(GLOBAL PROPERTY TQ_DELIVERABLES "")
set_property(GLOBAL PROPERTY TQ_INSTALL_NEEDS "")
# Test locks on things of the stage that tools/test-private.sh gives every
# test a copy of: the log folders, the private PC/SC daemon's socket folder,
# the kernel's segments, the slot table and the named locks (shared memory),
# the staged settings, language and etc files.
set(TQ_TEST_PRIVATE_LOCKS stage_log_dir stage_p11_log_dir private_pcscd tq_staged_kernel_segments
    tq_staged_slot_table tq_list_locks tq_staged_config tq_staged_language_ini stage_etc_issue)

# Targets besides the deliverables that the install step needs built (target
# "deliverables" builds them all).
function(tq_install_needs)
  set_property(GLOBAL APPEND PROPERTY TQ_INSTALL_NEEDS ${ARGN})
endfunction()

# Common-runtime and crypto pieces: static, position-independent, hidden.
function(tq_static_library target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                             ${CMAKE_SOURCE_DIR}/include ${TQ_COMMON_INCLUDE_DIR} ${A_INCLUDES})
  target_link_libraries(${target} PUBLIC tq_paths_header ${A_LIBS})
endfunction()

function(_tq_register_deliverable target)
  set_property(GLOBAL APPEND PROPERTY TQ_DELIVERABLES ${target})
endfunction()

# A shared library of the system: unversioned file name, exactly the names of
# its export list visible, bound to itself, no undefined symbol left. A
# deliverable's target is its file name without "lib" and ".so", and its
# export list is <target>.exports beside its list file.
#   tq_shared_library(TQUtil OUTPUT libTQUtil.so EXPORTS TQUtil.exports
#                     SOURCES ... LIBS ... [DESTINATION dir] [NO_INSTALL] [FIXTURE])
# FIXTURE: a test library built by the same rules, not a deliverable.
function(tq_shared_library target)
  cmake_parse_arguments(A "NO_INSTALL;FIXTURE" "OUTPUT;EXPORTS;DESTINATION" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  string(REGEX REPLACE "^lib" "" base "${A_OUTPUT}")
  string(REGEX REPLACE "\\.so$" "" base "${base}")
  if(NOT A_FIXTURE AND NOT (base STREQUAL target AND A_EXPORTS STREQUAL "${target}.exports"))
    message(FATAL_ERROR "${A_OUTPUT}: the target is named ${base}, its export list ${base}.exports")
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${base}" PREFIX "lib" SUFFIX ".so"
                        NO_SONAME OFF)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                             ${CMAKE_SOURCE_DIR}/include ${TQ_COMMON_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE tq_paths_header ${A_LIBS})

  get_filename_component(exports "${A_EXPORTS}" ABSOLUTE)
  set(vscript "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  add_custom_command(OUTPUT "${vscript}"
    COMMAND ${CMAKE_COMMAND} -DIN=${exports} -DOUT=${vscript}
            -P ${TQ_CMAKE_DIR}/MakeVersionScript.cmake
    DEPENDS "${exports}" ${TQ_CMAKE_DIR}/MakeVersionScript.cmake
    COMMENT "Version script for ${A_OUTPUT}")
  add_custom_target(${target}_map DEPENDS "${vscript}")
  add_dependencies(${target} ${target}_map)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${vscript}")
  target_link_options(${target} PRIVATE
    "LINKER:-Bsymbolic" "LINKER:--exclude-libs,ALL" "LINKER:-z,defs"
    "LINKER:--version-script=${vscript}")
  set_target_properties(${target} PROPERTIES TQ_EXPORTS "${exports}")
  if(NOT A_FIXTURE)
    _tq_register_deliverable(${target})
  endif()

  if(NOT A_NO_INSTALL AND NOT A_FIXTURE)
    if(NOT A_DESTINATION)
      set(A_DESTINATION "${TQ_LIB_DIR}")
    endif()
    install(TARGETS ${target} LIBRARY DESTINATION "${A_DESTINATION}")
  endif()

  if(TQ_BUILD_TESTS)
    add_test(NAME exports.${A_OUTPUT}
             COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${target}> -DEXPORTS=${exports}
                     -P ${TQ_CMAKE_DIR}/CheckExports.cmake)
    set_tests_properties(exports.${A_OUTPUT} PROPERTIES LABELS unit TIMEOUT 60)
  endif()
endfunction()

# A program of the system.
function(tq_program target)
  cmake_parse_arguments(A "NO_INSTALL" "DESTINATION" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                             ${CMAKE_SOURCE_DIR}/include ${TQ_COMMON_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE tq_paths_header ${A_LIBS})
  _tq_register_deliverable(${target})
  if(NOT A_NO_INSTALL)
    if(NOT A_DESTINATION)
      set(A_DESTINATION "${TQ_BIN_DIR}")
    endif()
    install(TARGETS ${target} RUNTIME DESTINATION "${A_DESTINATION}")
  endif()
endfunction()

# Tests whose checks, or the code they run, depend on the user running them
# (file modes, owners, the user's own processes): with the e2e and stage
# tests they run again as a user who is not root (tools/run-as-user.sh).
# Call it in the folder that added the tests.
function(tq_user_tests)
  foreach(t IN LISTS ARGN)
    if(TEST ${t})
      set_property(TEST ${t} APPEND PROPERTY LABELS user)
    endif()
  endforeach()
endfunction()

# A GoogleTest program run by CTest.
#   tq_add_test(name SOURCES ... [LIBS ...] [LABELS unit|stage|gui|e2e] [TIMEOUT s]
#               [ENVIRONMENT ...] [RESOURCE_LOCK ...] [DEPENDS ...] [STAGE_LOG] [BUILD_FLAGS]
#               [ROOT folder|root-target [ROOT_LIBRARIES targets...]])
# Tests labelled stage, gui or e2e run after the staged install. STAGE_LOG: a
# unit test whose code (or a library of the build it loads) writes the stage's
# debug log whenever that folder exists.
# ROOT: the test runs against a staging root: a folder of its own (made here
# as tq_test_root <name>_root, with ROOT_LIBRARIES placed at its library path)
# or a root that several tests share (a tq_test_root target). The test links
# the root's paths and sees the root's tq_paths.h first; TQ_TEST_ROOT names the
# folder. The system's code it runs there comes in LIBS, compiled once for
# every root (tq_rooted_library).
function(tq_add_test name)
  if(NOT TQ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "STAGE_LOG;BUILD_FLAGS" "TIMEOUT;ROOT"
                        "SOURCES;LIBS;LABELS;ENVIRONMENT;RESOURCE_LOCK;DEPENDS;ROOT_LIBRARIES"
                        ${ARGN})
  if(A_ROOT AND NOT TARGET "${A_ROOT}")
    if(NOT IS_ABSOLUTE "${A_ROOT}")
      message(FATAL_ERROR "${name}: ROOT is a folder (absolute) or a tq_test_root target")
    endif()
    tq_test_root(${name}_root ROOT "${A_ROOT}" LIBRARIES ${A_ROOT_LIBRARIES} OWN)
    set(A_ROOT ${name}_root)
  elseif(A_ROOT_LIBRARIES)
    message(FATAL_ERROR "${name}: ROOT_LIBRARIES belong to a root of the test's own")
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(exclude "")
  if(TQ_TEST_LABELS)
    set(exclude EXCLUDE_FROM_ALL)
    foreach(l IN LISTS A_LABELS)
      if(l IN_LIST TQ_TEST_LABELS)
        set(exclude "")
      endif()
    endforeach()
  endif()
  add_executable(${name} ${exclude} ${A_SOURCES})
  # The test's own sources (not the system's that it compiles in) are built
  # for a quick compile: there are many of them and each runs once.
  # BUILD_FLAGS keeps the build's flags for them (a test that looks at its
  # own stack frames).
  # Those of them that use GoogleTest, compiled so, share a precompiled
  # header of it (tq_finish_tests); every other source of the test is
  # compiled without it.
  set(any_pch OFF)
  foreach(src IN LISTS A_SOURCES)
    set(pch OFF)
    # By where it lies: a system source that a test compiles in ("../x.cpp")
    # is not the test's own.
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${path}")
    if(NOT A_BUILD_FLAGS AND relative MATCHES "(^|/)tests/")
      get_source_file_property(opts "${src}" COMPILE_OPTIONS)
      if(NOT opts)
        set_source_files_properties("${src}" PROPERTIES
                                    COMPILE_OPTIONS "${TQ_TEST_SOURCE_OPTIONS}")
        set(opts "${TQ_TEST_SOURCE_OPTIONS}")
      endif()
      if(TQ_TEST_PCH AND opts STREQUAL "${TQ_TEST_SOURCE_OPTIONS}" AND path MATCHES "\\.(cpp|cc)$"
         AND EXISTS "${path}")
        file(STRINGS "${path}" uses REGEX "^#include <gtest/gtest\\.h>" LIMIT_COUNT 1)
        if(uses)
          set(pch ON)
          set(any_pch ON)
        endif()
      endif()
    endif()
    if(NOT pch)
      set_source_files_properties("${src}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(any_pch)
    set_property(GLOBAL APPEND PROPERTY TQ_PCH_TESTS ${name})
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                             ${CMAKE_SOURCE_DIR}/include ${TQ_COMMON_INCLUDE_DIR}
                             ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE tq_paths_header ${A_ROOT} ${A_LIBS} GTest::gtest_main)
  # gold links a test program in about a third of ld.bfd's time; the system's
  # own libraries and programs keep the default linker.
  if(TQ_TEST_LINK_GOLD)
    target_link_options(${name} PRIVATE -fuse-ld=gold)
  endif()
  if(A_ROOT)
    get_target_property(paths ${A_ROOT} TQ_TEST_PATHS)
    get_target_property(root ${A_ROOT} TQ_TEST_ROOT)
    if(NOT paths)
      message(FATAL_ERROR "${name}: ${A_ROOT} is not a test root (tq_test_root)")
    endif()
    target_include_directories(${name} BEFORE PRIVATE "${paths}")
    target_compile_definitions(${name} PRIVATE TQ_TEST_ROOT="${root}")
  endif()
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  foreach(l stage gui e2e)
    if(l IN_LIST A_LABELS)
      set(A_STAGE_LOG ON)
    endif()
  endforeach()
  # The staged system writes its debug log whenever the stage's log folder
  # exists, and the chain tests make, read and remove that folder: every test
  # of the stage, and every unit test that writes that log, needs that folder
  # to itself.
  if(A_STAGE_LOG AND NOT stage_log_dir IN_LIST A_RESOURCE_LOCK)
    list(APPEND A_RESOURCE_LOCK stage_log_dir)
  endif()
  # Run as root, a test on such shared things of the stage gets a view of its
  # own of all of them (tools/test-private.sh), and of the test root it
  # shares with others, and runs beside the others; their locks hold only
  # where that view cannot be made. Other locks stay CTest's.
  set(private_locks "")
  set(kept_locks "")
  set(copied "${TQ_CONFIG_DIR}:${TQ_LANGUAGE_DIR}:${TQ_ETC_DIR}")
  foreach(lock IN LISTS A_RESOURCE_LOCK)
    get_property(root GLOBAL PROPERTY TQ_TEST_ROOT_OF_${lock})
    if(lock IN_LIST TQ_TEST_PRIVATE_LOCKS)
      list(APPEND private_locks ${lock})
    elseif(root)
      # A test root that several tests share: a copy of it too.
      list(APPEND private_locks ${lock})
      string(APPEND copied ":${root}")
    else()
      list(APPEND kept_locks ${lock})
    endif()
  endforeach()
  if(private_locks AND NOT TQ_SYSROOT STREQUAL "")
    # The stage's sys folder is where the PC/SC launcher looks for a USB bus;
    # a test that fakes one there must not take other tests' readers away.
    add_test(NAME ${name}
             COMMAND bash ${CMAKE_SOURCE_DIR}/tools/test-private.sh ${CMAKE_BINARY_DIR}
                     "${TQ_TMP_DIR}:${TQ_PCSC_IPC_DIR}:${TQ_SYSROOT}/sys" "${copied}"
                     -- $<TARGET_FILE:${name}>)
    set(A_RESOURCE_LOCK "${kept_locks}")
    # Without that view (a user who is not root), CTest keeps them apart by
    # resource groups of one slot each (test-locks.json).
    list(TRANSFORM private_locks APPEND ":1")
    string(REPLACE ";" "," groups "${private_locks}")
    set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "${groups}")
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  # Without the times of a run before (a fresh build), the tests of the
  # longest time-outs, the long chain tests among them, start first.
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
                       COST ${A_TIMEOUT})
  if(A_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  foreach(l stage gui e2e)
    if(l IN_LIST A_LABELS)
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED tq_stage)
    endif()
  endforeach()
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
endfunction()

# The compile options a target has of its own (its property OWN) and those
# it gets from the libraries it links (its property LINKS): their usage
# requirements and those of what they link (Qt's -fPIC among them).
function(_tq_options_through_links target own links out)
  get_target_property(result ${target} ${own})
  if(NOT result)
    set(result "")
  endif()
  get_target_property(libs ${target} ${links})
  foreach(lib IN LISTS libs)
    # $<LINK_ONLY:...> passes no compile options on.
    if(NOT lib MATCHES "\\$<" AND TARGET "${lib}")
      _tq_usage_options("${lib}" more)
      list(APPEND result ${more})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# A library's usage requirements, its libraries' included (once per library).
function(_tq_usage_options target out)
  get_property(done GLOBAL PROPERTY TQ_USAGE_OPTIONS_${target} SET)
  if(done)
    get_property(result GLOBAL PROPERTY TQ_USAGE_OPTIONS_${target})
    set(${out} "${result}" PARENT_SCOPE)
    return()
  endif()
  # Static libraries may link one another in a circle.
  set_property(GLOBAL PROPERTY TQ_USAGE_OPTIONS_${target} "")
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    _tq_usage_options(${aliased} result)
  else()
    _tq_options_through_links(${target} INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_LIBRARIES result)
  endif()
  set_property(GLOBAL PROPERTY TQ_USAGE_OPTIONS_${target} "${result}")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level list: the tests' own sources that
# use GoogleTest (tq_add_test) include it and the standard headers most of
# them take from a precompiled header: parsing those was about half of a
# small test's compile. A header is valid only for the compile options it
# was made with, so there is one for each set of options among the tests.
# -Winvalid-pch (CMake's) warns of a test that cannot use its header.
function(tq_finish_tests)
  get_property(tests GLOBAL PROPERTY TQ_PCH_TESTS)
  set(keys "")
  set(source "${CMAKE_BINARY_DIR}/tq_test_pch.cpp")
  if(tests AND NOT EXISTS "${source}")
    file(WRITE "${source}" "// Holds the tests' precompiled header.\n")
  endif()
  foreach(t IN LISTS tests)
    _tq_options_through_links(${t} COMPILE_OPTIONS LINK_LIBRARIES options)
    # Warning options do not change the header; nor does the order of these.
    list(FILTER options EXCLUDE REGEX "^-W")
    list(SORT options)
    string(MD5 key "${options}")
    list(FIND keys "${key}" index)
    if(index LESS 0)
      list(LENGTH keys index)
      list(APPEND keys "${key}")
      set(holder tq_test_pch_${index})
      add_executable(${holder} EXCLUDE_FROM_ALL "${source}")
      set_property(TARGET ${holder} PROPERTY COMPILE_OPTIONS ${options} ${TQ_TEST_SOURCE_OPTIONS})
      target_link_libraries(${holder} PRIVATE GTest::gtest_main)
      target_precompile_headers(${holder} PRIVATE
        <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <fstream>
        <functional> <map> <memory> <set> <sstream> <string> <thread> <vector>
        <gtest/gtest.h>)
    endif()
    target_precompile_headers(${t} REUSE_FROM tq_test_pch_${index})
  endforeach()
endfunction()

# Called once at the end of the top-level list: the target "deliverables"
# (what the install step takes), the staging step and the check that no
# deliverable names one of the system's own libraries as NEEDED.
function(tq_finish_deliverables)
  get_property(dels GLOBAL PROPERTY TQ_DELIVERABLES)
  get_property(needs GLOBAL PROPERTY TQ_INSTALL_NEEDS)
  add_custom_target(deliverables)
  if(dels OR needs)
    add_dependencies(deliverables ${dels} ${needs})
  endif()
  set(files "")
  set(names "libkfbsVOKT93.so")
  foreach(t IN LISTS dels)
    list(APPEND files "$<TARGET_FILE:${t}>")
    list(APPEND names "$<TARGET_FILE_NAME:${t}>")
  endforeach()
  string(REPLACE ";" "\n" files_text "${files}")
  string(REPLACE ";" "\n" names_text "${names}")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/deliverables.txt" CONTENT "${files_text}\n")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/own-libraries.txt" CONTENT "${names_text}\n")

  if(TQ_BUILD_TESTS)
    # One slot of each shared thing of the stage, for a run of the tests that
    # cannot give each its own view (ctest --resource-spec-file).
    set(slots "")
    get_property(root_locks GLOBAL PROPERTY TQ_TEST_ROOT_LOCKS)
    foreach(lock IN LISTS TQ_TEST_PRIVATE_LOCKS root_locks)
      list(APPEND slots "\"${lock}\": [{\"id\": \"0\", \"slots\": 1}]")
    endforeach()
    string(REPLACE ";" ",\n      " slots "${slots}")
    file(WRITE "${CMAKE_BINARY_DIR}/test-locks.json"
         "{\n  \"version\": {\"major\": 1, \"minor\": 0},\n  \"local\": [\n    {\n      ${slots}\n    }\n  ]\n}\n")
    add_test(NAME needed.no_own_libraries
             COMMAND ${CMAKE_COMMAND} -DFILES=${CMAKE_BINARY_DIR}/deliverables.txt
                     -DOWN=${CMAKE_BINARY_DIR}/own-libraries.txt
                     -P ${TQ_CMAKE_DIR}/CheckNeeded.cmake)
    set_tests_properties(needed.no_own_libraries PROPERTIES LABELS unit TIMEOUT 60)

    # Staging installs everything under TQ_SYSROOT, never into the real tree.
    if(NOT TQ_SYSROOT STREQUAL "")
      add_test(NAME stage.install COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR})
      set_tests_properties(stage.install PROPERTIES LABELS "stage;gui;e2e" TIMEOUT 300
                           FIXTURES_SETUP tq_stage)
      add_custom_target(stage COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR}
                        COMMENT "Installing into ${TQ_SYSROOT}")
    endif()
  endif()
endfunction()
