# How charweld is linked, in one place. Most of a small mend is process start-up, and a static
# binary starts in a fraction of the time (no dynamic loader, no libstdc++ to map): it is static
# wherever static programs can be linked (not on macOS), with the sections no code reaches left
# out. Hardened (cmake/hardening.cmake), it is a PIE: a static PIE where the toolchain links
# one (Debian's s390x cross C library does not: static it is), else a dynamic PIE.
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

if(NOT DEFINED CACHE{CHARWELD_STATIC})
  set(CMAKE_REQUIRED_LINK_OPTIONS -static)
  check_cxx_source_compiles("int main() { return 0; }" CHARWELD_CAN_LINK_STATIC)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()
option(CHARWELD_STATIC "Link charweld statically" ${CHARWELD_CAN_LINK_STATIC})

if(CHARWELD_STATIC AND CHARWELD_HARDENING AND NOT WIN32)
  if(NOT DEFINED CACHE{CHARWELD_STATIC_PIE})
    set(CMAKE_REQUIRED_FLAGS -fPIE)
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
    check_cxx_source_compiles("int main() { return 0; }" CHARWELD_CAN_LINK_STATIC_PIE)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
  endif()
  option(CHARWELD_STATIC_PIE "Link the static charweld as a static PIE" ${CHARWELD_CAN_LINK_STATIC_PIE})
endif()

if(CHARWELD_STATIC)
  target_compile_options(charweld_core PRIVATE -ffunction-sections -fdata-sections)
  target_link_options(charweld PRIVATE -Wl,--gc-sections)
endif()
if(CHARWELD_STATIC AND CHARWELD_HARDENING AND CHARWELD_STATIC_PIE)
  target_compile_options(charweld_core PRIVATE -fPIE)
  target_compile_options(charweld PRIVATE -fPIE)
  target_link_options(charweld PRIVATE -static-pie)
elseif(CHARWELD_STATIC)
  target_link_options(charweld PRIVATE -static)
elseif(CHARWELD_HARDENING)
  check_pie_supported()
  set_target_properties(charweld_core charweld PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
