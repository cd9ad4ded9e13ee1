# 32-bit x86 Linux, which an x86-64 machine runs itself (Debian: g++-i686-linux-gnu):
#
#   cmake -S . -B build/linux-i686 --toolchain cmake/linux-i686.cmake
set(linux_target i686-linux-gnu)
set(linux_processor i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
