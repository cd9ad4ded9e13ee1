# 64-bit ARM Linux, run under qemu (Debian: g++-aarch64-linux-gnu, qemu-user-static):
#
#   cmake -S . -B build/linux-aarch64 --toolchain cmake/linux-aarch64.cmake
set(linux_target aarch64-linux-gnu)
set(linux_processor aarch64)
set(linux_emulator qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
