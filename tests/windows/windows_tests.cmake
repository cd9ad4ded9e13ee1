# The Windows tests, run under wine through the toolchain's emulator: the unit tests that need
# no POSIX.
if(CMAKE_CROSSCOMPILING)
  # No GoogleTest is installed for the target: it is built from Debian's sources.
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

add_executable(charweld_windows_tests
  canonical_name_test.cpp
  windows/command_line_test.cpp
  windows/error_table_test.cpp
  windows/fit_rule_test.cpp)
target_link_libraries(charweld_windows_tests PRIVATE charweld_core charweld_warnings GTest::gtest GTest::gtest_main)
target_compile_options(charweld_windows_tests PRIVATE -Wno-missing-field-initializers)
gtest_discover_tests(charweld_windows_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
