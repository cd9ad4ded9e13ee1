# charweld is hardened as Debian hardens its own programs, so that a fault that a hostile name
# or font might reach ends the run instead of taking it over:
#   -fstack-protector-strong   a canary in every function that has an array or an address taken
#   -D_FORTIFY_SOURCE=3        the C library's checked calls, with sizes known at run time too
#   -fstack-clash-protection   the stack grown a page at a time, never past its guard page
#   -Wl,-z,relro,-z,now        every relocation made at the start, and its table read-only
#   PIE                        loaded at a random address: static-pie for the static binary
# All of them in the optimised builds; _FORTIFY_SOURCE needs the optimiser, and the Debug build
# (which the sanitizer and fuzz builds are) stays as the debugger and the sanitizers want it.
# Each is used only where the compiler and the linker take it: docs/building.md says which of
# them a toolchain lacks (Debian's s390x cross C library has no static-pie: static it is).
# The PIE is linking.cmake's, with the rest of how charweld is linked.
option(CHARWELD_HARDENING "Harden the optimised builds: stack protector, fortified calls, stack-clash protection, full RELRO, PIE" ON)
if(NOT CHARWELD_HARDENING)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

set(optimised $<NOT:$<CONFIG:Debug>>)
set(protections -fstack-protector-strong)
# Windows probes the stack itself (a frame larger than a page calls ___chkstk_ms), and the
# option makes mingw-w64's GCC 12 fail (an internal error in seh_emit_stackalloc).
if(NOT WIN32)
  list(APPEND protections -fstack-clash-protection)
endif()
foreach(flag IN LISTS protections)
  string(MAKE_C_IDENTIFIER "charweld_takes${flag}" result)
  check_cxx_compiler_flag(${flag} ${result})
  if(${result})
    target_compile_options(charweld_core PRIVATE $<${optimised}:${flag}>)
    target_compile_options(charweld PRIVATE $<${optimised}:${flag}>)
  endif()
endforeach()
# Given to the link of every program with the program's code in it (charweld, the tests), so
# that the compiler driver links what the protector calls where the C library lacks it
# (mingw-w64: libssp, which -static links in).
if(charweld_takes_fstack_protector_strong)
  target_link_options(charweld_core INTERFACE $<${optimised}:-fstack-protector-strong>)
endif()
# Undefined first: a compiler that defines a level of its own would otherwise warn.
set(fortify $<${optimised}:-U_FORTIFY_SOURCE> $<${optimised}:-D_FORTIFY_SOURCE=3>)
target_compile_options(charweld_core PRIVATE ${fortify})
target_compile_options(charweld PRIVATE ${fortify})

if(NOT WIN32 AND NOT APPLE)
  # The options each object was compiled with, in a section that stripping keeps: CI reads the
  # protections of the shipped binaries from it (packaging/check-hardening.sh).
  check_cxx_compiler_flag(-frecord-gcc-switches charweld_takes_record_switches)
  if(charweld_takes_record_switches)
    target_compile_options(charweld_core PRIVATE $<${optimised}:-frecord-gcc-switches>)
    target_compile_options(charweld PRIVATE $<${optimised}:-frecord-gcc-switches>)
  endif()
  check_linker_flag(CXX "-Wl,-z,relro,-z,now" charweld_takes_relro_now)
  if(charweld_takes_relro_now)
    target_link_options(charweld PRIVATE $<${optimised}:-Wl,-z,relro,-z,now>)
  endif()
endif()
