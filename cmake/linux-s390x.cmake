# 64-bit IBM Z Linux, big-endian, run under qemu (Debian: g++-s390x-linux-gnu,
# qemu-user-static):
#
#   cmake -S . -B build/linux-s390x --toolchain cmake/linux-s390x.cmake
set(linux_target s390x-linux-gnu)
set(linux_processor s390x)
set(linux_emulator qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
