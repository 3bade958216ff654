# The unit tests of a Windows cross build run under Wine. ctest starts every
# test program through wine-run (CMAKE_CROSSCOMPILING_EMULATOR), which uses a
# Wine prefix of this build folder; the test wine_prefix makes it first.
find_program(VQ_WINE wine)
if(NOT VQ_WINE)
  message(WARNING "wine is not installed: the Windows tests cannot run (scripts/setup installs it)")
  set(VQ_WINE wine)
endif()
set(VQ_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/wine-run CONTENT [=[#!/bin/sh
# Runs a Windows program of this build under Wine: wine-run prog.exe args...
# "wine-run --init" makes the Wine prefix if it is missing. The program
# gets no display (the tests and the command-line programs need none), unless
# --display comes first: "wine-run --display velloquin.exe" opens the window
# on this one.
export WINEPREFIX='@VQ_WINEPREFIX@'
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml='
if [ "$1" = --display ]; then
  shift
else
  unset DISPLAY WAYLAND_DISPLAY
fi
if [ "$1" = --init ]; then
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init || exit 1
  fi
  exec wineserver -w
fi
exec '@VQ_WINE@' "$@"
]=] @ONLY)
file(CHMOD ${CMAKE_BINARY_DIR}/wine-run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
# Wine shows the host's root folder as drive Z:, where test programs find
# the files of this build.
set(VQ_EMULATED_ROOT Z:)

add_test(NAME wine_prefix COMMAND ${CMAKE_BINARY_DIR}/wine-run --init)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)

# One test per test program (see vq_test): all its cases in one process.
function(vq_emulated_test name)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600 ${ARGN})
endfunction()
