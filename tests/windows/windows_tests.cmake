# The Windows tests, run under wine through the toolchain's emulator: the unit tests that need
# no POSIX, the end-to-end table (a script that runs charweld.exe on real files) and the console.
if(CMAKE_CROSSCOMPILING)
  # No GoogleTest is installed for the target: it is built from Debian's sources.
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
charweld_timeout(discovery_limit 60)
charweld_timeout(unit_limit 60)
charweld_timeout(end_to_end_limit 300)
charweld_timeout(console_limit 120)
charweld_timeout(fit_limit 180)
set(timeout_factor CHARWELD_TIMEOUT_FACTOR=${CHARWELD_TIMEOUT_FACTOR})

add_executable(charweld_windows_tests
  canonical_name_test.cpp
  fit_rule_test.cpp
  windows/command_line_test.cpp
  windows/error_table_test.cpp
  windows/windows_host_test.cpp)
target_link_libraries(charweld_windows_tests PRIVATE charweld_core charweld_warnings GTest::gtest GTest::gtest_main)
target_compile_options(charweld_windows_tests PRIVATE -Wno-missing-field-initializers)
gtest_discover_tests(charweld_windows_tests DISCOVERY_TIMEOUT ${discovery_limit} PROPERTIES TIMEOUT ${unit_limit})

# Holds a file open from a second process, for the sharing cases of the table.
add_executable(hold_file windows/hold_file.cpp)
target_link_libraries(hold_file PRIVATE charweld_warnings)
target_link_options(hold_file PRIVATE -municode)
# Shows and sets a file's access list, for the same-name cases.
add_executable(access_list windows/access_list.cpp)
target_link_libraries(access_list PRIVATE charweld_warnings)
target_link_options(access_list PRIVATE -municode)

# charweld as it runs on Windows, where an access list is the system's own: for the table's
# rows of what wine otherwise never lets happen. Never installed.
add_executable(charweld_as_windows ${PROJECT_SOURCE_DIR}/src/main.cpp windows/lists_as_windows.cpp)
target_link_libraries(charweld_as_windows PRIVATE charweld_core charweld_warnings)

find_program(BASH bash REQUIRED)
add_test(NAME windows_end_to_end
  COMMAND ${BASH} ${CMAKE_CURRENT_SOURCE_DIR}/windows/end_to_end.sh
          $<TARGET_FILE:charweld> $<TARGET_FILE:charweld_as_windows> $<TARGET_FILE:hold_file>
          $<TARGET_FILE:access_list> ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(windows_end_to_end PROPERTIES TIMEOUT ${end_to_end_limit} ENVIRONMENT ${timeout_factor})

# The console, in a tmux pane.
add_test(NAME windows_console
  COMMAND ${BASH} ${CMAKE_CURRENT_SOURCE_DIR}/windows/console.sh
          $<TARGET_FILE:charweld> ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(windows_console PROPERTIES TIMEOUT ${console_limit} ENVIRONMENT ${timeout_factor})

# The fit rule on the console's screen, in a tmux pane.
add_test(NAME windows_fit_on_screen
  COMMAND ${BASH} ${CMAKE_CURRENT_SOURCE_DIR}/fit_on_screen.sh --windows-console
          $<TARGET_FILE:charweld> ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(windows_fit_on_screen PROPERTIES TIMEOUT ${fit_limit} ENVIRONMENT ${timeout_factor})
