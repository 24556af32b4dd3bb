cmake_minimum_required(VERSION 3.25)
# Keeps the translation files in step with the Qt sources of the system.
#
#   cmake -DMODE=update -DSOURCE_DIR=<tree> [-DLUPDATE=lupdate] -P Languages/Translations.cmake
#     lupdate over the sources into Languages/<code>.ts: keys that are new in
#     the sources arrive unfinished and wait for their texts.
#   cmake -DMODE=check -DSOURCE_DIR=<tree> -DWORK_DIR=<dir> -DLUPDATE=... -DLRELEASE=...
#         -P Languages/Translations.cmake
#     lupdate into copies of the files: fails on any new, unfinished, vanished
#     or obsolete entry; then lrelease must build every copy completely.
#   TS_DIR: the folder of the .ts files (default: this file's folder).
#
# Scanned: the Qt deliverables' sources and forms, not their tests.
set(TQ_TRANSLATED_DIRS ui uiflows manager)
set(TQ_LANGUAGES 2052 1028 1033)
set(TQ_LOCALE_2052 zh_CN)
set(TQ_LOCALE_1028 zh_TW)
set(TQ_LOCALE_1033 en_US)

# A relative tree (-DSOURCE_DIR=.) would find no sources at all.
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
if(NOT LUPDATE)
  set(LUPDATE lupdate)
endif()
if(NOT LRELEASE)
  set(LRELEASE lrelease)
endif()
if(NOT WORK_DIR)
  set(WORK_DIR "${SOURCE_DIR}/build/translations")
endif()
if(NOT TS_DIR)
  set(TS_DIR "${CMAKE_CURRENT_LIST_DIR}")
endif()

set(sources "")
foreach(dir IN LISTS TQ_TRANSLATED_DIRS)
  file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${dir}/*.cpp"
       "${SOURCE_DIR}/${dir}/*.h" "${SOURCE_DIR}/${dir}/*.ui")
  foreach(f IN LISTS found)
    if(NOT f MATCHES "(^|/)tests/")
      list(APPEND sources "${SOURCE_DIR}/${f}")
    endif()
  endforeach()
endforeach()
list(SORT sources)
file(MAKE_DIRECTORY "${WORK_DIR}")
string(REPLACE ";" "\n" listing "${sources}")
file(WRITE "${WORK_DIR}/sources.lst" "${listing}\n")

function(run_lupdate ts code)
  execute_process(COMMAND ${LUPDATE} -silent -locations none -no-ui-lines
                          -target-language ${TQ_LOCALE_${code}} "@${WORK_DIR}/sources.lst"
                          -ts "${ts}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lupdate failed on ${ts}:\n${out}${err}")
  endif()
endfunction()

if(MODE STREQUAL "update")
  foreach(code IN LISTS TQ_LANGUAGES)
    run_lupdate("${TS_DIR}/${code}.ts" ${code})
    message(STATUS "updated Languages/${code}.ts")
  endforeach()
  return()
endif()

if(NOT MODE STREQUAL "check")
  message(FATAL_ERROR "MODE must be update or check")
endif()

set(faults "")
foreach(code IN LISTS TQ_LANGUAGES)
  set(copy "${WORK_DIR}/${code}.ts")
  file(COPY_FILE "${TS_DIR}/${code}.ts" "${copy}")
  run_lupdate("${copy}" ${code})
  file(READ "${copy}" text)
  # One message per match: <message> ... </message>.
  string(REGEX MATCHALL "<message>[^<]*<source>[^<]*</source>[^<]*<translation[^>]*>" messages
         "${text}")
  list(LENGTH messages count)
  foreach(m IN LISTS messages)
    if(m MATCHES "type=\"(unfinished|vanished|obsolete)\"")
      set(kind "${CMAKE_MATCH_1}")
      string(REGEX REPLACE ".*<source>([^<]*)</source>.*" "\\1" key "${m}")
      list(APPEND faults "${code}.ts: ${kind} \"${key}\"")
    endif()
  endforeach()
  execute_process(COMMAND ${LRELEASE} "${copy}" -qm "${WORK_DIR}/${code}.qm"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "Generated ${count} translation\\(s\\) \\(${count} finished and 0 unfinished\\)"
     OR out MATCHES "Ignored")
    list(APPEND faults "${code}.ts: lrelease did not build all ${count} entries:\n${out}${err}")
  endif()
  message(STATUS "${code}.ts: ${count} entries, lupdate and lrelease in step")
endforeach()
if(faults)
  string(REPLACE ";" "\n  " faults "${faults}")
  message(FATAL_ERROR "translation files out of step with the sources "
                      "(cmake -DMODE=update -DSOURCE_DIR=. -P Languages/Translations.cmake, "
                      "then write the texts):\n  ${faults}")
endif()
