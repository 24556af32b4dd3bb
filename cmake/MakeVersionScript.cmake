cmake_minimum_required(VERSION 3.25)
# Turns an export list (one symbol per line, '#' comments) into a linker
# version script that keeps every other symbol local.
file(STRINGS "${IN}" lines)
set(body "")
foreach(l IN LISTS lines)
  string(REGEX REPLACE "#.*$" "" l "${l}")
  string(STRIP "${l}" l)
  if(NOT l STREQUAL "")
    string(APPEND body "    ${l};\n")
  endif()
endforeach()
file(WRITE "${OUT}.tmp" "{\n  global:\n${body}  local:\n    *;\n};\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
