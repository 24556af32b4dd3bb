cmake_minimum_required(VERSION 3.25)
# The translation check on a copy of the sources with one key added and one
# removed, and on translation files with one entry left unfinished: it must
# fail and name all three.
set(tree "${WORK_DIR}/tree")
set(ts "${WORK_DIR}/ts")
file(REMOVE_RECURSE "${WORK_DIR}")
foreach(dir ui uiflows manager)
  if(EXISTS "${SOURCE_DIR}/${dir}")
    file(COPY "${SOURCE_DIR}/${dir}" DESTINATION "${tree}" PATTERN tests EXCLUDE)
  endif()
endforeach()
set(keys "${tree}/ui/lang/QObjectKeys.cpp")
file(READ "${keys}" text)
string(REPLACE "QT_TRANSLATE_NOOP(\"QObject\", \"SetPin_Failed\")," "" text "${text}")
string(REPLACE "QT_TRANSLATE_NOOP(\"QObject\", \"Ok\"),"
       "QT_TRANSLATE_NOOP(\"QObject\", \"Ok\"), QT_TRANSLATE_NOOP(\"QObject\", \"Drift_New_Key\"),"
       text "${text}")
file(WRITE "${keys}" "${text}")

file(COPY "${SOURCE_DIR}/Languages/2052.ts" "${SOURCE_DIR}/Languages/1028.ts"
     "${SOURCE_DIR}/Languages/1033.ts" DESTINATION "${ts}")
file(READ "${ts}/1033.ts" text)
string(REGEX REPLACE "(<source>Cancel</source>[^<]*<translation)>" "\\1 type=\"unfinished\">"
       text "${text}")
file(WRITE "${ts}/1033.ts" "${text}")

execute_process(COMMAND ${CMAKE_COMMAND} -DMODE=check -DSOURCE_DIR=${tree} -DTS_DIR=${ts}
                        -DWORK_DIR=${WORK_DIR}/out -DLUPDATE=${LUPDATE} -DLRELEASE=${LRELEASE}
                        -P ${CHECKER}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed sources and files that drifted:\n${report}")
endif()
foreach(want "2052.ts: unfinished \"Drift_New_Key\"" "1028.ts: unfinished \"Drift_New_Key\""
             "1033.ts: unfinished \"Drift_New_Key\"" "2052.ts: vanished \"SetPin_Failed\""
             "1033.ts: unfinished \"Cancel\"")
  string(FIND "${report}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not report ${want}:\n${report}")
  endif()
endforeach()
message(STATUS "the check reports the new, the vanished and the unfinished entry")
