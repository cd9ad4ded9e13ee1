# Cross-compiles for another Linux CPU with Debian's cross compilers (g++-TARGET). Included by
# the toolchain file of each CPU (linux-i686.cmake, linux-aarch64.cmake, linux-s390x.cmake),
# which sets linux_target (the GNU triplet), linux_processor and, for a CPU this machine
# cannot run, linux_emulator (the qemu-user program that runs it: Debian's qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${linux_processor})

set(CMAKE_C_COMPILER ${linux_target}-gcc)
set(CMAKE_CXX_COMPILER ${linux_target}-g++)

# charweld is static by itself (CHARWELD_STATIC, a static PIE where the target's C library has
# one); the tests are linked statically too (tests/CMakeLists.txt): this machine has no C
# library of the target for the dynamic loader, and an emulator needs none either.

# Headers, libraries and packages come from the target's tree (/usr/TARGET, where Debian's
# cross packages put them), never from the build machine's: find_package(GTest) must not find
# the build machine's GoogleTest. Programs run on the build machine, so they come from its PATH.
set(CMAKE_FIND_ROOT_PATH /usr/${linux_target})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CMake puts the emulator before each program of the target it runs: test discovery at build
# time and the tests. A CPU this machine runs itself (i686 on x86-64) needs none.
if(linux_emulator)
  find_program(linux_emulator_path ${linux_emulator} NO_CACHE REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${linux_emulator_path})
endif()
