# The host on a POSIX system, Linux first: its files, and what its build needs. Included from
# the top CMakeLists.txt where CHARWELD_HOST is "posix"; the names are from the top of the tree.
set(charweld_host_sources
  src/os/posix/attributes.cpp
  src/os/posix/errors.cpp
  src/os/posix/posix_host.cpp
  src/os/posix/same_name.cpp
  src/os/posix/signals.cpp
  src/os/posix/system.cpp
  src/os/posix/tail_copy.cpp
  src/os/posix/terminal.cpp)

# charweld_host_setup(TARGET): what the host's code needs of the library built from it.
function(charweld_host_setup target)
  # 64-bit file sizes and times on a 32-bit CPU too: without them a file past 2 GiB, or dated
  # after 2038-01-19, cannot even be looked at (EOVERFLOW).
  target_compile_definitions(${target} PUBLIC _GNU_SOURCE _FILE_OFFSET_BITS=64 _TIME_BITS=64)
  include(${PROJECT_SOURCE_DIR}/cmake/features.cmake)
endfunction()
