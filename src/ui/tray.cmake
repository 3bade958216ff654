# The tray. vq_traymenu holds what it shows and what its items do, with no
# toolkit; vq_tray adds the notification-area backend: on Linux an ayatana
# app indicator run by GTK, on Windows Shell_NotifyIconW, elsewhere none.
option(VELLOQUIN_TRAY "Build the Linux tray (needs libayatana-appindicator3-dev)" ON)
set(vq_linux_tray OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND VELLOQUIN_TRAY)
  set(vq_linux_tray ON)
endif()

set(vq_traymenu_sources tray_menu.cpp)
if(vq_linux_tray)
  list(APPEND vq_traymenu_sources tray_iconfile_linux.cpp)
endif()
add_library(vq_traymenu STATIC ${vq_traymenu_sources})
target_link_libraries(vq_traymenu PUBLIC vq_engine vq_settings vq_icon vq_platform vq_util)

if(vq_linux_tray)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VQ_AYATANA REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1 x11)
  add_library(vq_tray STATIC tray_linux.cpp tray_xembed_linux.cpp)
  target_link_libraries(vq_tray PUBLIC vq_traymenu PRIVATE PkgConfig::VQ_AYATANA)
elseif(WIN32)
  add_library(vq_tray STATIC tray_windows.cpp tray_windows_menu.cpp)
  target_link_libraries(vq_tray PUBLIC vq_traymenu PRIVATE shell32 user32)
  target_compile_definitions(vq_tray PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                                             _WIN32_WINNT=0x0A00)
else()
  add_library(vq_tray STATIC tray_none.cpp)
  target_link_libraries(vq_tray PUBLIC vq_traymenu)
endif()

set(vq_tray_tests tray_menu_test.cpp)
if(vq_linux_tray)
  list(APPEND vq_tray_tests tray_iconfile_test.cpp)
endif()
if(WIN32)
  list(APPEND vq_tray_tests tray_windows_test.cpp)
endif()
vq_test(tray_test SOURCES ${vq_tray_tests} LIBS vq_traymenu)
if(WIN32 AND TARGET tray_test)
  target_link_libraries(tray_test PRIVATE vq_tray)
endif()

# The real tray on a desktop of its own: an Xvfb display, a private session
# bus and a small StatusNotifierWatcher; the script reads and clicks the menu
# over D-Bus, of tray_testapp and of the window mode (velloquin gui). Not under ThreadSanitizer: GTK, GLib and D-Bus are not
# instrumented, so it reports their threads' own work as races (the tray's
# own threads are covered there by tray_test). Under AddressSanitizer
# without the leak check: GTK keeps allocations until the process ends.
if(vq_linux_tray AND VELLOQUIN_TESTS AND NOT VELLOQUIN_SANITIZE STREQUAL "thread")
  add_executable(tray_testapp tray_testapp.cpp)
  target_link_libraries(tray_testapp PRIVATE vq_tray)
  # Debian's own Python: python3-gi is installed for it, not for others on PATH.
  find_program(VQ_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  add_test(NAME tray_dbus
           COMMAND dbus-run-session -- ${VQ_SYSTEM_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tray_dbus_test.py
                   $<TARGET_FILE:tray_testapp> $<TARGET_FILE:velloquin>)
  set_tests_properties(tray_dbus PROPERTIES TIMEOUT 400 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

# The Windows tray needs a desktop with a notification area, which Wine has
# only with a display: those cases run again on an Xvfb display, in a Wine
# desktop of their own ("explorer /desktop"), so that the other tests'
# display-less use of the same Wine prefix cannot take the display away.
# Wine's explorer does not pass the exit status on; gtest's summary says
# whether the cases passed.
if(WIN32 AND CMAKE_CROSSCOMPILING AND TARGET tray_test)
  vq_wine_skip(tray_test "TrayWindowsDesktop.*"
               "needs a desktop with a notification area: the test tray_windows_desktop runs them")
  add_test(NAME tray_windows_desktop
           COMMAND xvfb-run -a -s "-screen 0 800x600x24" ${VQ_WINE} explorer
                   /desktop=velloquin-tray-test,800x600 $<TARGET_FILE:tray_test>
                   --gtest_filter=TrayWindowsDesktop.*)
  set_tests_properties(
    tray_windows_desktop
    PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300
               ENVIRONMENT "WINEPREFIX=${VQ_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml="
               PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ test"
               FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
endif()
