# The host on Windows: its files, and what its build needs. Included from the top
# CMakeLists.txt where CHARWELD_HOST is "windows"; the names are from the top of the tree.
set(charweld_host_sources
  src/os/windows/access_lists.cpp
  src/os/windows/console.cpp
  src/os/windows/devices.cpp
  src/os/windows/errors.cpp
  src/os/windows/names.cpp
  src/os/windows/same_name.cpp
  src/os/windows/text.cpp
  src/os/windows/windows_host.cpp
  src/os/windows/wine.cpp)

# charweld_host_setup(TARGET): what the host's code needs of the library built from it.
function(charweld_host_setup target)
  # The wide (UTF-16) Win32 calls; those of Windows 8 are declared, and used where present.
  target_compile_definitions(${target} PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0602)
endfunction()
