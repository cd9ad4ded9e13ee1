# Cross-compiles for 64-bit Windows with mingw-w64, and runs what the build and CTest run under
# wine through wine-run.sh beside this file:
#
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64.cmake
#
# Debian: g++-mingw-w64-x86-64, wine and wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_target x86_64-w64-mingw32)

# The posix thread model: GCC 12's win32 model has no std::thread nor std::mutex. Its threads
# come from winpthreads, which -static links in as well.
set(CMAKE_C_COMPILER ${mingw_target}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_target}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_target}-windres)

# Every program, the tests too, is linked statically, so that it needs no DLL but Windows' own
# (KERNEL32 and msvcrt): wine finds no libstdc++-6.dll or libwinpthread-1.dll next to a test.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Headers, libraries and packages come from the toolchain's own tree (PREFIX/TARGET beside the
# compiler's PREFIX/bin), never from the build machine's: find_package(GTest) must not find the
# Linux build of GoogleTest. Programs run on the build machine, so they come from its PATH.
find_program(mingw_compiler ${CMAKE_CXX_COMPILER} NO_CACHE REQUIRED)
get_filename_component(mingw_prefix "${mingw_compiler}" DIRECTORY)
get_filename_component(mingw_prefix "${mingw_prefix}" DIRECTORY)
set(CMAKE_FIND_ROOT_PATH "${mingw_prefix}/${mingw_target}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CMake puts the emulator before each program it runs: test discovery at build time, the tests
# and the custom commands. The wine prefix lives in the build tree, so that a build never uses
# or changes the developer's own, and removing the build tree removes it too.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wine-prefix")
