cmake_minimum_required(VERSION 3.25)
# Fails when a library of LIBS registers a destructor that runs at the
# process's exit (it imports __cxa_atexit): a host may finalise the provider
# from its exit handler or another library's destructor, and the provider's
# C_Finalize reaches the kernel, the device library and the utility library.
# Their static objects are made TQLasting (CommonFile/common/TQLasting.h).
set(found "")
foreach(lib IN LISTS LIBS)
  execute_process(COMMAND nm -D --undefined-only --format=posix "${lib}"
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${lib}")
  endif()
  if(out MATCHES "(^|\n)__cxa_atexit[@ ]")
    list(APPEND found "${lib}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "exit-time destructors registered by: ${found}")
endif()
