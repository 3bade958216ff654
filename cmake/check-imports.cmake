# Checks that a Windows program needs no DLL beside it: every DLL it imports
# comes with Windows. The MinGW runtime's own DLLs (libwinpthread-1.dll,
# libstdc++-6.dll, libgcc_s_seh-1.dll) and any other library built as a DLL
# are named lib*.dll; a static build imports none of them.
#   cmake -DOBJDUMP=<objdump> -DEXE=<program.exe> -P check-imports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed: ${status}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "${EXE}: no imported DLLs found in the objdump output")
endif()
set(foreign "")
foreach(line IN LISTS lines)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  message(STATUS "imports ${dll}")
  if(lower MATCHES "^lib")
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${EXE} needs DLLs that Windows does not have: ${foreign}")
endif()
